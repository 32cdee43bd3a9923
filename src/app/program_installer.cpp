/*
 * Wraps package installation in a callable that looks up this program's package kind each time it
 * is called.
 */
#include "app/program_installer.hpp"

#include "app/package_type.hpp"
#include "update/install.hpp"

namespace telvar::app {

update::Installer program_installer() {
    return [](std::span<const std::uint8_t> bytes, const update::AvailableUpdate& update) {
        return update::install_update_package(update, bytes, package_type());
    };
}

}  // namespace telvar::app
