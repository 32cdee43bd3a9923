/*
 * Reads version text into a Version, writes it back and puts two versions in order. Parsing moves
 * one shrinking view from left to right: take_number consumes the three numbers, take_identifiers
 * splits the pre-release and build parts, and the first problem ends the parse with a message
 * naming it. Comparison descends from whole versions to identifier lists to single identifiers,
 * which stay text throughout, so their length has no numeric limit. A leading 'v' makes the parse
 * fail, so callers that accept one have to strip it beforehand.
 */
#include "net/semver.hpp"

#include <algorithm>

namespace telvar::net {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

bool is_numeric(std::string_view id) {
    // std::all_of is true for an empty range, so without the first test an empty identifier would
    // count as numeric.
    return !id.empty() && std::all_of(id.begin(), id.end(), is_digit);
}

std::string describe(char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Control and non-ASCII bytes are shown in hex to keep messages printable; a multi-byte UTF-8
    // character is named by its first byte, "é" as byte 0xC3.
    if (byte < 0x20 || byte >= 0x7F) {
        static constexpr char hex[] = "0123456789ABCDEF";
        return std::string("byte 0x") + hex[byte >> 4] + hex[byte & 0xF];
    }
    return std::string("'") + c + "'";
}

// SemVer 2.0.0 section 2: a non-negative integer without leading zeros.
// Consumes the digits at the front of `rest`.
Result<std::uint64_t> take_number(std::string_view& rest, const char* what) {
    std::size_t n = 0;
    while (n < rest.size() && is_digit(rest[n])) ++n;
    if (n == 0) {
        if (rest.empty()) return Failure{std::string("missing ") + what};
        return Failure{"unexpected " + describe(rest[0]) + " in " + what};
    }
    if (n > 1 && rest[0] == '0') return Failure{std::string("leading zero in ") + what};
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto digit = static_cast<std::uint64_t>(rest[i] - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently. With value
        // 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX and passes, while 6
        // lowers the limit to 1844674407370955160 and fails.
        if (value > (UINT64_MAX - digit) / 10) return Failure{std::string(what) + " is too large"};
        value = value * 10 + digit;
    }
    // `rest` advances only on success; after a failure it still starts at the rejected text.
    rest.remove_prefix(n);
    return value;
}

// SemVer 2.0.0 sections 9 and 10: dot-separated, non-empty identifiers of
// [0-9A-Za-z-]; numeric pre-release identifiers carry no leading zeros.
Result<std::vector<std::string>> take_identifiers(std::string_view text, bool pre) {
    const char* what = pre ? "pre-release" : "build metadata";
    std::vector<std::string> ids;
    std::size_t start = 0;
    while (true) {
        // std::min turns npos into the end of the text, which marks the last identifier. After a
        // trailing dot, as in "a.", start equals the size, substr gives an empty view and the next
        // check rejects it.
        const std::size_t dot = std::min(text.find('.', start), text.size());
        const std::string_view id = text.substr(start, dot - start);
        if (id.empty()) return Failure{std::string("empty identifier in ") + what};
        for (char c : id) {
            if (!is_identifier_char(c)) return Failure{"unexpected " + describe(c) + " in " + what};
        }
        // "0" and "0a" pass, "01" does not. Build metadata may hold "01", which is why
        // compare_identifier has a tie-break on length.
        if (pre && is_numeric(id) && id.size() > 1 && id[0] == '0') {
            return Failure{"leading zero in pre-release identifier \"" + std::string(id) + "\""};
        }
        ids.emplace_back(id);
        if (dot == text.size()) return ids;
        start = dot + 1;
    }
}

// Numeric identifiers may be longer than any machine integer; compare them
// by value through their digits. Leading zeros are ignored here.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
    const auto skip = [](std::string_view s) {
        const std::size_t first = s.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view() : s.substr(first);
    };
    const std::string_view va = skip(a);
    const std::string_view vb = skip(b);
    // With the zeros gone, more digits means a larger value ("10" over "9"), and at equal length
    // text order is numeric order. "0" and "00" both become empty and tie.
    if (va.size() != vb.size()) return va.size() <=> vb.size();
    return va.compare(vb) <=> 0;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    const bool na = is_numeric(a);
    const bool nb = is_numeric(b);
    if (na && nb) {
        const auto by_value = compare_numeric(a, b);
        // Only build metadata can differ in leading zeros: at equal value
        // the shorter text sorts first (0 < 00 < 1 < 01).
        return by_value != 0 ? by_value : a.size() <=> b.size();
    }
    if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (const auto c = compare_identifier(a[i], b[i]); c != 0) return c;
    }
    return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) {
        // A non-empty `out` stands for "not the first item", which holds because parsed
        // identifiers are never empty.
        if (!out.empty()) out += '.';
        out += id;
    }
    return out;
}

}  // namespace

Result<Version> Version::parse(std::string_view text) {
    if (text.empty()) return Failure{std::string("empty version")};
    Version v;
    std::string_view rest = text;

    auto major = take_number(rest, "major version number");
    if (!major) return Failure{std::move(major).error()};
    v.major = *major;
    // The pairs hold pointers into `v`, so the loop writes each parsed number straight to its
    // field.
    for (auto [field, what] : {std::pair{&v.minor, "minor version number"},
                               std::pair{&v.patch, "patch version number"}}) {
        if (rest.empty() || rest[0] != '.') {
            if (rest.empty()) return Failure{std::string("missing ") + what};
            return Failure{"unexpected " + describe(rest[0]) + " after a version number"};
        }
        rest.remove_prefix(1);
        auto number = take_number(rest, what);
        if (!number) return Failure{std::move(number).error()};
        *field = *number;
    }

    const std::size_t plus = rest.find('+');
    if (!rest.empty() && rest[0] == '-') {
        // For "-rc.1+7" plus is 5, so four characters, "rc.1", are taken; without a '+', npos runs
        // to the end. A '-' after the '+' belongs to the build metadata, because this branch needs
        // '-' in front.
        const std::string_view pre = rest.substr(1, plus == std::string_view::npos ? plus : plus - 1);
        auto ids = take_identifiers(pre, true);
        if (!ids) return Failure{std::move(ids).error()};
        v.pre = std::move(*ids);
        rest.remove_prefix(1 + pre.size());
    }
    if (!rest.empty() && rest[0] == '+') {
        // Takes everything left, so a second '+' is refused there as an invalid identifier
        // character.
        auto ids = take_identifiers(rest.substr(1), false);
        if (!ids) return Failure{std::move(ids).error()};
        v.build = std::move(*ids);
        rest = {};
    }
    if (!rest.empty()) return Failure{"unexpected " + describe(rest[0]) + " after the patch version number"};
    return v;
}

std::string Version::to_string() const {
    std::string out = std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
    if (!pre.empty()) out += '-' + join(pre);
    if (!build.empty()) out += '+' + join(build);
    return out;
}

std::strong_ordering compare(const Version& a, const Version& b) {
    // SemVer 2.0.0 section 11: numbers, then pre-release, where having none
    // ranks above having any.
    if (a.major != b.major) return a.major <=> b.major;
    if (a.minor != b.minor) return a.minor <=> b.minor;
    if (a.patch != b.patch) return a.patch <=> b.patch;
    // Needs its own step because compare_lists ranks an empty list lowest, which would put 1.0.0
    // before 1.0.0-rc.
    if (a.pre.empty() != b.pre.empty()) {
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    if (const auto c = compare_lists(a.pre, b.pre); c != 0) return c;
    // Build metadata takes part as well, so that a rebuild is an update;
    // having none ranks below having any.
    if (a.build.empty() != b.build.empty()) {
        return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    // Equality here means identical identifiers, so 1.0.0+1 and 1.0.0+01 differ under operator==
    // too.
    return compare_lists(a.build, b.build);
}

// The result is a view into the caller's text and lives no longer than it. Text made up only of
// 'v' gives an empty view.
std::string_view strip_v_prefix(std::string_view text) {
    const std::size_t first = text.find_first_not_of('v');
    return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

std::string encode_version_for_url(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Where char is signed, bytes above 0x7F are negative; the cast keeps the range tests and
        // the hex table indexes correct.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x1F || byte >= 0x7F || c == '+') {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace telvar::net
