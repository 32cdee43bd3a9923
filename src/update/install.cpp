/*
 * Checks that a Deb or Rpm payload begins as its format requires, refusing it before anything is
 * written, then passes it to the installer for that kind; the remaining kinds go to the AppImage
 * installer. The descriptor close and the write loop defined first serve those installers and
 * report errno through the same status type.
 */
#include "update/install.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string_view>

#include "update/install_internal.hpp"

namespace telvar::update {
namespace detail {

Status<UpdateError> UniqueFd::close() {
    // The descriptor is given up before close(2), so the destructor cannot close the same number
    // again after another open has reused it. EINTR counts as success because Linux has already
    // freed the descriptor by then.
    const int fd = release();
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return Failure{UpdateError::io(errno)};
    return Ok{};
}

Status<UpdateError> write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return Failure{UpdateError::io(errno)};
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return Ok{};
}

}  // namespace detail

namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() &&
           std::string_view(reinterpret_cast<const char*>(bytes.data()), prefix.size()) == prefix;
}

// An ar archive whose first member is a Debian package's "debian-binary".
bool is_debian_package(std::span<const std::uint8_t> bytes) { return starts_with(bytes, "!<arch>\ndebian-binary"); }

// The RPM lead is 96 bytes and begins with its magic number.
bool is_rpm_package(std::span<const std::uint8_t> bytes) {
    // At least one byte must follow the lead, so a payload of exactly 96 bytes is refused even
    // with the right magic.
    return bytes.size() >= 97 && starts_with(bytes, "\xED\xAB\xEE\xDB");
}

}  // namespace

Status<UpdateError> install_update_package(const AvailableUpdate& update, std::span<const std::uint8_t> bytes,
                                           PackageType kind, const InstallOptions& options) {
    switch (kind) {
        case PackageType::Deb:
            if (!is_debian_package(bytes)) return Failure{UpdateError::invalid_package_format()};
            return detail::install_package_file(update.installed_file_path, bytes, detail::PackageTool::Dpkg);
        case PackageType::Rpm:
            if (!is_rpm_package(bytes)) return Failure{UpdateError::invalid_package_format()};
            return detail::install_package_file(update.installed_file_path, bytes, detail::PackageTool::Rpm);
        // No format check for these here: install_appimage inspects the payload itself.
        case PackageType::AppImage:
        case PackageType::Msi:
        case PackageType::Nsis:
        case PackageType::Unknown:
            break;
    }
    return detail::install_appimage(update, bytes, options);
}

}  // namespace telvar::update
