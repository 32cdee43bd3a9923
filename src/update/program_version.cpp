#include "update/program_version.hpp"

#include <array>

namespace telvar::update {
namespace {

// Read through volatile so the compiler cannot fold the text that a
// packaging step may rewrite in the built file. One byte more than the
// prefix and the text keeps a NUL at the end whatever is written there.
extern "C" {
[[gnu::used]] const volatile char telvar_program_version_stamp[kVersionStampPrefix.size() + kVersionStampCapacity + 1] =
    "TELVAR_PROGRAM_VERSION__" TELVAR_VERSION_TEXT;
}
static_assert(sizeof("TELVAR_PROGRAM_VERSION__") - 1 == kVersionStampPrefix.size());
static_assert(sizeof(TELVAR_VERSION_TEXT) - 1 <= kVersionStampCapacity, "the project version does not fit the stamp");

struct StampCopy {
    std::array<char, kVersionStampCapacity> bytes{};
    std::size_t length = 0;
};

StampCopy read_stamp() {
    StampCopy copy;
    for (std::size_t i = 0; i < kVersionStampCapacity; ++i) {
        const char c = telvar_program_version_stamp[kVersionStampPrefix.size() + i];
        if (c == '\0') break;
        copy.bytes[i] = c;
        copy.length = i + 1;
    }
    return copy;
}

}  // namespace

std::string_view program_version() {
    static const StampCopy copy = read_stamp();
    return {copy.bytes.data(), copy.length};
}

}  // namespace telvar::update
