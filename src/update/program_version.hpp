// The version of this program, as its packaging recorded it. The build
// writes the project's version into a marked field of the program's
// constant data; tools/package may stamp another one into a packaged copy
// (tools/lib/version_stamp.py), and tools/release reads it back to refuse
// a package whose program is not of the release's version.
#pragma once

#include <cstddef>
#include <string_view>

namespace telvar::update {

// The fixed 24-byte prefix the tools find the field by, and the room for
// the version text after it (the text ends at the first NUL).
inline constexpr std::string_view kVersionStampPrefix = "TELVAR_PROGRAM_VERSION__";
inline constexpr std::size_t kVersionStampCapacity = 64;

// The text in the field right now, read once; the caller parses it.
std::string_view program_version();

}  // namespace telvar::update
