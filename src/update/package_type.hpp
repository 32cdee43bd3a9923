// How this installation was packaged. The application layer decodes its
// package-type marker into this; the update code takes it as an input.
#pragma once

#include <string_view>

namespace telvar::update {

enum class PackageType { Deb, Rpm, AppImage, Msi, Nsis, Unknown };

// The lower-case name used in endpoint addresses and platform keys.
constexpr std::string_view package_type_name(PackageType type) {
    switch (type) {
        case PackageType::Deb: return "deb";
        case PackageType::Rpm: return "rpm";
        case PackageType::AppImage: return "appimage";
        case PackageType::Msi: return "msi";
        case PackageType::Nsis: return "nsis";
        case PackageType::Unknown: break;
    }
    return "unknown";
}

}  // namespace telvar::update
