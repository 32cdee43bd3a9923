// The program's entry points into the update module (see engine.hpp): the
// module is loaded on the first call, from lib/telvar beside the program,
// as the web-process extension is found.
#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "update/engine.hpp"
#include "update/program_version.hpp"

namespace telvar::update {
namespace {

namespace fs = std::filesystem;

// Outcome of the loading attempt. Once load() has returned, either `engine` is set and `error` is
// empty, or `engine` is null and `error` says why.
struct Loaded {
    const Engine* engine = nullptr;
    std::string error;
};

// Reads the program's real path from /proc/self/exe, so a start through a symbolic link still
// finds the module. For /opt/x/bin/prog it tries /opt/x/bin/lib/telvar, then /opt/x/lib/telvar; an
// empty string means neither holds the file.
std::string find_module() {
    std::error_code error;
    const fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error) return {};
    const fs::path dir = exe.parent_path();
    for (const fs::path& candidate : {dir / "lib/telvar", dir / "../lib/telvar"}) {
        const fs::path file = candidate / kEngineModuleName;
        if (fs::is_regular_file(file, error)) return fs::weakly_canonical(file, error).string();
    }
    return {};
}

// The first caller does the loading while concurrent callers wait in call_once. A failure is kept
// as well: the lambda returns normally, so later calls get the same error without another attempt.
const Loaded& load() {
    static Loaded loaded;
    static std::once_flag once;
    std::call_once(once, [] {
        const std::string path = find_module();
        if (path.empty()) {
            loaded.error = std::string("the update module ") + kEngineModuleName + " was not found beside the program";
            return;
        }
        // Kept for the whole run: its code runs on the task pool's threads.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        // RTLD_NOW resolves the module's functions during dlopen, so an unresolved one is reported
        // here and not in the middle of a later call.
        if (handle == nullptr) {
            const char* why = dlerror();
            loaded.error = "the update module could not be loaded: " + std::string(why ? why : path);
            return;
        }
        // The symbol is the table object itself, not a function returning it. The cast is
        // unchecked, so program and module must agree on the layout of Engine.
        const auto* engine = static_cast<const Engine*>(dlsym(handle, kEngineSymbol));
        if (engine == nullptr) {
            loaded.error = "the update module " + path + " has no " + kEngineSymbol;
            return;
        }
        // Must come before `engine` is published: the module builds its User-Agent text once, from
        // the version it holds at that moment.
        engine->set_program_version(program_version());
        loaded.engine = engine;
    });
    return loaded;
}

// Meaningful only after load() gave no engine; otherwise the stored text is empty.
UpdateError module_error() { return UpdateError::other(load().error); }

}  // namespace

// Like the forwarders below, turns a missing module into an ordinary failed result, so callers
// need no separate check.
Result<UpdateChecker, UpdateError> make_update_checker(const nlohmann::json& settings,
                                                       const net::Version& current_version, PackageType package_type,
                                                       const InstalledFileSource& installed_file) {
    if (const Engine* e = load().engine) return e->make_update_checker(settings, current_version, package_type,
                                                                       installed_file);
    return Failure{module_error()};
}

Result<std::optional<AvailableUpdate>, UpdateError> check_for_update(const UpdateChecker& checker) {
    if (const Engine* e = load().engine) return e->check_for_update(checker);
    return Failure{module_error()};
}

// Without the module neither callback is called; the returned failure is the only signal.
Result<PackageBytes, UpdateError> download_and_verify(const AvailableUpdate& update, const PieceCallback& on_piece,
                                                      const FinishCallback& on_finish) {
    if (const Engine* e = load().engine) return e->download_and_verify(update, on_piece, on_finish);
    return Failure{module_error()};
}

Status<UpdateError> fetch_and_install_update(const AvailableUpdate& update, const PieceCallback& on_piece,
                                             const FinishCallback& on_finish, const Installer& installer) {
    if (const Engine* e = load().engine) return e->fetch_and_install_update(update, on_piece, on_finish, installer);
    return Failure{module_error()};
}

Status<UpdateError> install_update_package(const AvailableUpdate& update, std::span<const std::uint8_t> bytes,
                                           PackageType kind, const InstallOptions& options) {
    if (const Engine* e = load().engine) return e->install_update_package(update, bytes, kind, options);
    return Failure{module_error()};
}

// Without the module the answer is the same as for an absent header.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
    if (const Engine* e = load().engine) return e->find_header(headers, name);
    return std::nullopt;
}

// A returned string means the header is refused, so without the module every header is refused,
// with the loading error as the reason.
std::optional<std::string> header_error(std::string_view name, std::string_view value) {
    if (const Engine* e = load().engine) return e->header_error(name, value);
    return load().error;
}

// The fallback is the moment of the call, so repeated calls without the module give different
// times.
std::chrono::system_clock::time_point process_start_time() {
    if (const Engine* e = load().engine) return e->process_start_time();
    return std::chrono::system_clock::now();
}

// Without the module no installation of this program ever ran that could
// have left files behind.
std::vector<std::filesystem::path> remove_install_leftovers(const std::filesystem::path& installed_file,
                                                            std::chrono::system_clock::time_point started) {
    if (const Engine* e = load().engine) return e->remove_install_leftovers(installed_file, started);
    return {};
}

}  // namespace telvar::update
