// The strict Base64 decoder: results and the exact error texts.
#include <gtest/gtest.h>

#include <string>

#include "update/base64.hpp"

namespace telvar::update {
namespace {

struct Case {
    std::string input;
    std::string expected;  // decoded text, or the error message
    bool ok;
};

// Decisions where more than one error applies:
// - a 4k+1 input ending in a byte outside the alphabet names that last byte
//   first, even when an earlier byte is bad too ("!m9v\n");
// - "=" anywhere before the final group is an invalid symbol;
// - a symbol after "=" in the final group names the first "=";
// - a missing or short padding is "Invalid padding", a lone final symbol
//   "Invalid input length", both before any stray-bit check.
const Case kCases[] = {
    {"", "", true},
    {"Zg==", "f", true},
    {"Zm8=", "fo", true},
    {"Zm9v", "foo", true},
    {"Zm9vYmFy", "foobar", true},
    {"+/+/", "\xfb\xff\xbf", true},
    {"Zg", "Invalid padding", false},
    {"Zg=", "Invalid padding", false},
    {"Zm8", "Invalid padding", false},
    {"Zm9vYg", "Invalid padding", false},
    {"Z", "Invalid input length: 1", false},
    {"Zm9vY", "Invalid input length: 5", false},
    {"Zm9v\n", "Invalid symbol 10, offset 4.", false},
    {"!m9v\n", "Invalid symbol 10, offset 4.", false},
    {"Zg==\n", "Invalid symbol 10, offset 4.", false},
    {"\xff", "Invalid symbol 255, offset 0.", false},
    // Found by fuzzing: bytes above 0x7F are never symbols.
    {"Zm9vYmFydW50cnV\xd4" "dGVk", "Invalid symbol 212, offset 15.", false},
    {"Zm9v\r\n", "Invalid symbol 13, offset 4.", false},
    {"Zm9v Zm9v", "Invalid symbol 32, offset 4.", false},
    {"Zm-v", "Invalid symbol 45, offset 2.", false},
    {"Zm_v", "Invalid symbol 95, offset 2.", false},
    {"====", "Invalid symbol 61, offset 0.", false},
    {"Z=9v", "Invalid symbol 61, offset 1.", false},
    {"Zm=v", "Invalid symbol 61, offset 2.", false},
    {"Zg=\n", "Invalid symbol 61, offset 2.", false},
    {"Zg===", "Invalid symbol 61, offset 2.", false},
    {"Zg==Zm9v", "Invalid symbol 61, offset 2.", false},
    {"Zm9vZ===", "Invalid symbol 61, offset 5.", false},
    {"Zh==", "Invalid last symbol 104, offset 1.", false},
    {"Zm9=", "Invalid last symbol 57, offset 2.", false},
    {"Zm9vZh==", "Invalid last symbol 104, offset 5.", false},
};

TEST(Base64, DecodesCanonicalInputAndNamesTheFirstFault) {
    for (const auto& c : kCases) {
        const auto result = decode_base64(c.input);
        SCOPED_TRACE("input \"" + c.input + "\"");
        ASSERT_EQ(result.ok(), c.ok) << (result.ok() ? "decoded" : result.error().message());
        if (c.ok) {
            EXPECT_EQ(std::string(result.value().begin(), result.value().end()), c.expected);
        } else {
            EXPECT_EQ(result.error().message(), c.expected);
        }
    }
}

TEST(Base64, ReportsTheOffendingByteAndOffsetAsValues) {
    const auto result = decode_base64("Zm9vYmFyZm9v\x80mFy");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), (Base64Error{Base64Error::Kind::InvalidSymbol, 0x80, 12}));
}

}  // namespace
}  // namespace telvar::update
