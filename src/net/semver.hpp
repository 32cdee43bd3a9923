// Semantic versions after SemVer 2.0.0 (https://semver.org/), parsed strictly.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace telvar::net {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // dot-separated pre-release identifiers
    std::vector<std::string> build;  // dot-separated build-metadata identifiers

    // Strict: no surrounding white space, no leading zeros in numeric parts,
    // all three numbers present. Errors name the problem.
    static Result<Version> parse(std::string_view text);

    // Canonical text: "1.2.3-rc.1+7".
    std::string to_string() const;
};

// Total order used for updates: SemVer precedence, and then build metadata
// also counts (none < any; numeric ids by value then by text length,
// 0 < 00 < 1 < 01 < 2 < 10; numeric < alphanumeric; ASCII order; fewer
// identifiers lower when all compared ones are equal).
std::strong_ordering compare(const Version& a, const Version& b);
inline bool operator==(const Version& a, const Version& b) { return compare(a, b) == 0; }
inline std::strong_ordering operator<=>(const Version& a, const Version& b) { return compare(a, b); }

// Removes every leading letter 'v' ("vv1.2.3" -> "1.2.3").
std::string_view strip_v_prefix(std::string_view text);

// Percent-encodes C0 controls, DEL, '+' and bytes above 0x7F, as a version
// is written into an endpoint address ("1.0.0+5" -> "1.0.0%2B5").
std::string encode_version_for_url(std::string_view text);

}  // namespace telvar::net
