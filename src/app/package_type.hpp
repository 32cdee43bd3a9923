// How the program was packaged, as the packaging step recorded it by
// rewriting the last three bytes of a marker in the built file.
#pragma once

#include <string_view>

#include "update/package_type.hpp"

namespace telvar::app {

// The fixed 24-byte prefix; the packaging step finds the marker by it.
inline constexpr std::string_view kPackageMarkerPrefix = "TELVAR_PKG_TYPE_MARKER__";
inline constexpr std::size_t kPackageMarkerLength = 27;

// The marker as it is in this program's constant data right now.
std::string_view package_type_marker();

// Decodes a marker text: exactly 27 bytes, the prefix and one of the codes
// DEB, RPM, APP, MSI, NSS; anything else is Unknown.
update::PackageType package_type_from_marker(std::string_view marker);

update::PackageType package_type();

}  // namespace telvar::app
