#include <cstdio>
#include <string>

#include "base/startup_trace.hpp"
#include "shell/bridge_transport.hpp"
#include "shell/downloads.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/internal.hpp"
#include "shell/sandbox_check.hpp"

namespace telvar::shell {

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
