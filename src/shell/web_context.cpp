#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/startup_trace.hpp"
#include "shell/bridge_transport.hpp"
#include "shell/downloads.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/internal.hpp"
#include "shell/sandbox_check.hpp"

namespace telvar::shell {
namespace {

// The AppImage's directory (APPDIR) when this program runs from it. An
// image that carries WebKit starts the web process from inside itself, so
// the sandbox must see the image; an APPDIR inherited from elsewhere names
// no directory of ours and is ignored.
std::string own_image_directory() {
    const char* appdir = std::getenv("APPDIR");
    if (appdir == nullptr || appdir[0] != '/') return {};
    std::error_code error;
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe", error).string();
    if (error) return {};
    const std::string dir = std::filesystem::canonical(appdir, error).string();
    if (error || dir == "/" || exe.rfind(dir + "/", 0) != 0) return {};
    return dir;
}

}  // namespace

Status<> init_web_context(Core& core) {
    // Cookies, local storage and caches of the hosted service persist in
    // the user's data and cache directories, under the identifier.
    GCharPtr data_dir(g_build_filename(g_get_user_data_dir(), core.ctx.identifier.c_str(), "webkit", nullptr));
    GCharPtr cache_dir(g_build_filename(g_get_user_cache_dir(), core.ctx.identifier.c_str(), "webkit", nullptr));
    auto manager = adopt(webkit_website_data_manager_new("base-data-directory", data_dir.get(), "base-cache-directory",
                                                         cache_dir.get(), nullptr));
    core.web_context = webkit_web_context_new_with_website_data_manager(manager.get());
    if (!BridgeTransport::configure_installed(core.web_context, core.invoke_key))
        return Failure{std::string("the page bridge's web-process extension was not found beside the program")};

    handle_downloads(core, core.web_context);

    return Ok{};
}

void complete_web_context(Core& core) {
    if (core.web_context_completed) return;
    core.web_context_completed = true;
    // The pages are remote content: their web processes run in WebKit's
    // bubblewrap sandbox. It must be set before the first web process
    // starts, and only where bubblewrap can run: elsewhere WebKit would end
    // the program, and a window without the sandbox serves the user better.
    if (const auto sandbox = web_sandbox_check(); sandbox.usable) {
        webkit_web_context_set_sandbox_enabled(core.web_context, TRUE);
        if (const std::string image = own_image_directory(); !image.empty())
            webkit_web_context_add_path_to_sandbox(core.web_context, image.c_str(), TRUE);
    } else {
        std::fprintf(stderr, "telvar: the pages run without WebKit's sandbox: %s\n", sandbox.cause.c_str());
    }
    // Telling the network process about the certificate starts it: after
    // the sandbox choice too.
    if (!core.ctx.trusted_cert_path.empty()) {
        GError* raw = nullptr;
        auto cert = adopt(g_tls_certificate_new_from_file(core.ctx.trusted_cert_path.c_str(), &raw));
        GErrorPtr error(raw);
        if (cert) {
            webkit_web_context_allow_tls_certificate_for_host(core.web_context, cert.get(),
                                                              core.ctx.frontend_url.hostname().c_str());
        } else {
            std::fprintf(stderr, "telvar: the development certificate %s could not be read: %s\n",
                         core.ctx.trusted_cert_path.c_str(), error ? error->message : "unknown error");
        }
    }
    startup_trace::mark("web-context-completed");
}

}  // namespace telvar::shell
