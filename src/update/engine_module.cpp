// The table of the update module (see engine.hpp).
#include <mutex>
#include <string>

#include "update/engine.hpp"
#include "update/program_version.hpp"

namespace telvar::update {
namespace {

std::mutex g_version_mutex;
std::string g_program_version;

void set_program_version(std::string_view version) {
    std::lock_guard lock(g_version_mutex);
    g_program_version = std::string(version);
}

}  // namespace

// The module's program_version is the one the program handed over when it
// loaded the module; the program's stamp is the one packaging rewrites.
std::string_view program_version() {
    std::lock_guard lock(g_version_mutex);
    return g_program_version;
}

}  // namespace telvar::update

extern "C" [[gnu::visibility("default")]] const telvar::update::Engine telvar_update_engine{
    .set_program_version = &telvar::update::set_program_version,
    .make_update_checker = &telvar::update::make_update_checker,
    .check_for_update = &telvar::update::check_for_update,
    .download_and_verify = &telvar::update::download_and_verify,
    .fetch_and_install_update = &telvar::update::fetch_and_install_update,
    .install_update_package = &telvar::update::install_update_package,
    .find_header = &telvar::update::find_header,
    .header_error = &telvar::update::header_error,
    .process_start_time = &telvar::update::process_start_time,
    .remove_install_leftovers = &telvar::update::remove_install_leftovers,
};
