/*
 * Pins down how version texts are parsed, refused, ordered, printed and encoded for a URL. The
 * helper v() turns a literal into a Version for the round-trip and ordering tests, while refused
 * texts go straight to Version::parse so that the exact error text can be compared. Refusals and
 * orderings are tables that feed parameterised tests, and the PrintTo overloads make their rows
 * readable in listings. Build metadata takes part in ordering and equality here, which shapes many
 * of the expected results.
 */
#include "net/semver.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace telvar::net {
namespace {

// A text that does not parse is recorded as a failure and replaced by a default Version, so the
// calling test goes on without reading the value of a failed result.
Version v(const char* text) {
    auto parsed = Version::parse(text);
    EXPECT_TRUE(parsed.ok()) << text << ": " << (parsed.ok() ? "" : parsed.error());
    return parsed.ok() ? parsed.value() : Version{};
}

TEST(VersionParse, ReadsAllParts) {
    const Version x = v("10.20.30-rc.1.x-y+build.007");
    EXPECT_EQ(x.major, 10u);
    EXPECT_EQ(x.minor, 20u);
    EXPECT_EQ(x.patch, 30u);
    // Identifiers are split at dots only, so the hyphen in "x-y" belongs to the identifier. The
    // '+' ends the pre-release.
    EXPECT_EQ(x.pre, (std::vector<std::string>{"rc", "1", "x-y"}));
    // Build identifiers stay text and keep their leading zeros, while a pre-release identifier
    // such as "01" is refused.
    EXPECT_EQ(x.build, (std::vector<std::string>{"build", "007"}));
    EXPECT_EQ(x.to_string(), "10.20.30-rc.1.x-y+build.007");
    // The largest number a part can hold. One more, 18446744073709551616, is in the table of
    // refused texts.
    EXPECT_EQ(v("18446744073709551615.0.0").major, UINT64_MAX);
    EXPECT_EQ(v("1.0.0+-").to_string(), "1.0.0+-");
    EXPECT_EQ(v("1.0.0-0").to_string(), "1.0.0-0");
    // Numeric pre-release identifiers are not bounded by a machine integer.
    EXPECT_EQ(v("1.0.0-99999999999999999999999").to_string(), "1.0.0-99999999999999999999999");
}

struct InvalidCase {
    const char* text;
    const char* error;
};

// Readable, stable test names in listings (the default prints pointers).
void PrintTo(const InvalidCase& c, std::ostream* os) {
    *os << '"';
    for (const char* p = c.text; *p != '\0'; ++p) {
        // Where char is signed, a byte such as 0xC3 would be negative and byte >> 4 would index
        // before the digit table. As unsigned it gives 'C' and '3', printed as \xC3.
        const auto byte = static_cast<unsigned char>(*p);
        if (byte < 0x20 || byte >= 0x7F) {
            *os << "\\x" << "0123456789ABCDEF"[byte >> 4] << "0123456789ABCDEF"[byte & 0xF];
        } else {
            *os << *p;
        }
    }
    *os << '"';
}

class VersionInvalid : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(VersionInvalid, IsRefusedWithReason) {
    const auto parsed = Version::parse(GetParam().text);
    // Stops the test here, because a successful parse has no error to compare. The message shows
    // what the text was read as.
    ASSERT_FALSE(parsed.ok()) << GetParam().text << " parsed as " << parsed->to_string();
    EXPECT_EQ(parsed.error(), GetParam().error) << GetParam().text;
}

// The error names the first fault from the left. "1.2." ends where a number must start, so the
// patch is missing, while in "1.2.-3" a character stands there and is reported as unexpected. In
// "1.2.3-+b" the '+' closes the pre-release before it has any character, which makes its
// identifier empty. Bytes outside printable ASCII are named in hex, as 0x0A is for the line feed.
INSTANTIATE_TEST_SUITE_P(
    Table, VersionInvalid,
    ::testing::Values(
        InvalidCase{"", "empty version"},
        InvalidCase{" 1.2.3", "unexpected ' ' in major version number"},
        InvalidCase{"1.2.3 ", "unexpected ' ' after the patch version number"},
        InvalidCase{"1.2.3\n", "unexpected byte 0x0A after the patch version number"},
        InvalidCase{"v1.2.3", "unexpected 'v' in major version number"},
        InvalidCase{"1.02.3", "leading zero in minor version number"},
        InvalidCase{"01.2.3", "leading zero in major version number"},
        InvalidCase{"1.2.03", "leading zero in patch version number"},
        InvalidCase{"1.2", "missing patch version number"},
        InvalidCase{"1", "missing minor version number"},
        InvalidCase{"1.2.", "missing patch version number"},
        InvalidCase{"1..3", "unexpected '.' in minor version number"},
        InvalidCase{"1.2.3.4", "unexpected '.' after the patch version number"},
        InvalidCase{"1.2.3-", "empty identifier in pre-release"},
        InvalidCase{"1.2.3-a..b", "empty identifier in pre-release"},
        InvalidCase{"1.2.3-a.", "empty identifier in pre-release"},
        InvalidCase{"1.2.3-+b", "empty identifier in pre-release"},
        InvalidCase{"1.2.3-01", "leading zero in pre-release identifier \"01\""},
        InvalidCase{"1.2.3-rc.00", "leading zero in pre-release identifier \"00\""},
        InvalidCase{"1.2.3-rc_1", "unexpected '_' in pre-release"},
        InvalidCase{"1.2.3+", "empty identifier in build metadata"},
        InvalidCase{"1.2.3+a..b", "empty identifier in build metadata"},
        InvalidCase{"1.2.3+a+b", "unexpected '+' in build metadata"},
        InvalidCase{"1.2.3+\xC3\xA9", "unexpected byte 0xC3 in build metadata"},
        InvalidCase{"18446744073709551616.0.0", "major version number is too large"},
        InvalidCase{"1.99999999999999999999.0", "minor version number is too large"},
        InvalidCase{"1.2.-3", "unexpected '-' in patch version number"}));

// Each row: a < b.
struct OrderCase {
    const char* older;
    const char* newer;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.older << " < " << c.newer; }

class VersionOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(VersionOrder, OlderSortsBelowNewer) {
    const Version a = v(GetParam().older);
    const Version b = v(GetParam().newer);
    // Both directions are checked, so a compare that answers "less" whichever way round it is
    // called fails. Equality must agree with it, also for rows that differ in build metadata
    // alone.
    EXPECT_TRUE(compare(a, b) < 0) << GetParam().older << " < " << GetParam().newer;
    EXPECT_TRUE(compare(b, a) > 0) << GetParam().newer << " > " << GetParam().older;
    EXPECT_FALSE(a == b);
}

// Numeric build identifiers compare by value first, then fewer leading zeros sort lower: 0 < 00 <
// 1 < 01 < 2 < 10. The pre-release is decided before the build, so 1.0.0-rc.1+9 stays below 1.0.0.
// In "a.b" against "a-b" the first identifiers are "a" and "a-b", and the shorter one, being a
// prefix, sorts lower. The 20- and 21-digit pre-release numbers exceed 64 bits and still have to
// compare by value.
INSTANTIATE_TEST_SUITE_P(
    Table, VersionOrder,
    ::testing::Values(
        // The installed release against what a manifest may announce.
        OrderCase{"0.21.0-rc.1", "0.21.0"}, OrderCase{"0.21.0", "0.21.0+1"},
        OrderCase{"0.21.0", "0.21.1"}, OrderCase{"0.20.9", "0.21.0"},
        // Numbers compare by value, not as text.
        OrderCase{"1.9.0", "1.10.0"}, OrderCase{"2.0.0", "10.0.0"}, OrderCase{"1.0.9", "1.0.10"},
        OrderCase{"1.2.3", "2.0.0"},
        // SemVer 2.0.0 section 11's precedence example, pairwise in order.
        OrderCase{"1.0.0-alpha", "1.0.0-alpha.1"}, OrderCase{"1.0.0-alpha.1", "1.0.0-alpha.beta"},
        OrderCase{"1.0.0-alpha.beta", "1.0.0-beta"}, OrderCase{"1.0.0-beta", "1.0.0-beta.2"},
        OrderCase{"1.0.0-beta.2", "1.0.0-beta.11"}, OrderCase{"1.0.0-beta.11", "1.0.0-rc.1"},
        OrderCase{"1.0.0-rc.1", "1.0.0"},
        // Pre-release details: numeric below alphanumeric, ASCII order.
        OrderCase{"1.0.0-1", "1.0.0-a"}, OrderCase{"1.0.0-999", "1.0.0-1000"},
        OrderCase{"1.0.0-99999999999999999999", "1.0.0-100000000000000000000"},
        OrderCase{"1.0.0-B", "1.0.0-a"}, OrderCase{"1.0.0-a.b", "1.0.0-a-b"},
        // Build metadata counts: none < any, then the identifier order.
        OrderCase{"1.0.0", "1.0.0+0"}, OrderCase{"1.0.0+1", "1.0.0+2"},
        OrderCase{"1.0.0+0", "1.0.0+00"}, OrderCase{"1.0.0+00", "1.0.0+1"},
        OrderCase{"1.0.0+1", "1.0.0+01"}, OrderCase{"1.0.0+01", "1.0.0+2"},
        OrderCase{"1.0.0+2", "1.0.0+10"}, OrderCase{"1.0.0+9", "1.0.0+a"},
        OrderCase{"1.0.0+a", "1.0.0+a.0"}, OrderCase{"1.0.0+a.b", "1.0.0+b"},
        OrderCase{"1.0.0-rc.1+9", "1.0.0"}, OrderCase{"1.0.0+zzz", "1.0.1"}));

TEST(VersionOrder, EqualOnlyWhenIdentical) {
    EXPECT_TRUE(compare(v("0.21.0"), v("0.21.0")) == 0);
    EXPECT_TRUE(v("1.0.0-rc.1+b.01") == v("1.0.0-rc.1+b.01"));
    // Both build identifiers have the value 1, but the spelling differs, so the versions are not
    // equal.
    EXPECT_FALSE(v("1.0.0+1") == v("1.0.0+01"));
}

TEST(VersionText, StripVPrefixRemovesEveryLeadingV) {
    EXPECT_EQ(strip_v_prefix("vv1.2.3"), "1.2.3");
    EXPECT_EQ(strip_v_prefix("v0.22.0"), "0.22.0");
    EXPECT_EQ(strip_v_prefix("1.2.3"), "1.2.3");
    EXPECT_EQ(strip_v_prefix("V1.2.3"), "V1.2.3");
    // The result is not checked for being a version: a text of nothing but 'v' becomes empty. A
    // capital 'V' is left in place.
    EXPECT_EQ(strip_v_prefix("vvv"), "");
    EXPECT_EQ(strip_v_prefix("1.0.0-dev"), "1.0.0-dev");
    // v() needs a NUL-terminated string, so the result is copied into a std::string, which lives
    // until the whole expression is done.
    EXPECT_EQ(v(std::string(strip_v_prefix("v0.22.0")).c_str()).to_string(), "0.22.0");
}

TEST(VersionText, EncodeForUrl) {
    EXPECT_EQ(encode_version_for_url("1.0.0+5"), "1.0.0%2B5");
    EXPECT_EQ(encode_version_for_url("0.21.0-rc.1"), "0.21.0-rc.1");
    // The explicit length carries the NUL into the string; a plain literal would stop after 'a'.
    EXPECT_EQ(encode_version_for_url(std::string("a\0b", 3)), "a%00b");
    // Checks the edges of the encoded ranges: 0x1F and 0x7F are encoded, while their neighbours,
    // space (0x20) and '~' (0x7E), pass unchanged.
    EXPECT_EQ(encode_version_for_url("\x01\x1F \x7E\x7F"), "%01%1F ~%7F");
    EXPECT_EQ(encode_version_for_url("\xC3\xA9\xFF"), "%C3%A9%FF");
    // The percent sign and URL delimiters pass through, so text that is already encoded is not
    // encoded twice.
    EXPECT_EQ(encode_version_for_url("%/?#"), "%/?#");
}

}  // namespace
}  // namespace telvar::net
