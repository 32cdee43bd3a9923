#include "app/package_type.hpp"

#include <array>
#include <cstring>

namespace telvar::app {
namespace {

// Kept in the program's read-only data and read through volatile so the
// compiler cannot fold the value the packaging step later rewrites. The
// array is longer than the marker so that reading never runs past it.
extern "C" {
[[gnu::used]] const volatile char telvar_package_type_marker[32] = {
    'T', 'E', 'L', 'V', 'A', 'R', '_', 'P', 'K', 'G', '_', 'T', 'Y', 'P',
    'E', '_', 'M', 'A', 'R', 'K', 'E', 'R', '_', '_', 'A', 'P', 'P', '\0'};
}

struct MarkerCopy {
    std::array<char, sizeof telvar_package_type_marker> bytes{};
    std::size_t length = 0;
};

MarkerCopy read_marker() {
    MarkerCopy copy;
    for (std::size_t i = 0; i < copy.bytes.size(); ++i) {
        char c = telvar_package_type_marker[i];
        if (c == '\0') break;
        copy.bytes[i] = c;
        copy.length = i + 1;
    }
    return copy;
}

}  // namespace

std::string_view package_type_marker() {
    static const MarkerCopy copy = read_marker();
    return {copy.bytes.data(), copy.length};
}

update::PackageType package_type_from_marker(std::string_view marker) {
    using update::PackageType;
    if (marker.size() != kPackageMarkerLength || marker.substr(0, kPackageMarkerPrefix.size()) != kPackageMarkerPrefix)
        return PackageType::Unknown;
    static constexpr std::pair<std::string_view, PackageType> kCodes[] = {
        {"DEB", PackageType::Deb}, {"RPM", PackageType::Rpm},  {"APP", PackageType::AppImage},
        {"MSI", PackageType::Msi}, {"NSS", PackageType::Nsis},
    };
    const std::string_view code = marker.substr(kPackageMarkerPrefix.size());
    for (const auto& [text, type] : kCodes)
        if (code == text) return type;
    return PackageType::Unknown;
}

update::PackageType package_type() { return package_type_from_marker(package_type_marker()); }

}  // namespace telvar::app
