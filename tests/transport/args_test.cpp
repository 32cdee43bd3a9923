// The argument text of a page call: what parses, and the texts of what does not.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "shell/bridge_transport.hpp"

namespace telvar::shell {
namespace {

// nested(3) gives "[[[]]]". With an object opening, the innermost level lacks a value, so that
// text is not valid JSON at any depth above zero.
std::string nested(int depth, const std::string& open = "[", const std::string& close = "]") {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
}

struct Good {
    std::string text;
    nlohmann::json expected;
};

// Parsed values are compared, not texts: the surrogate pair must come out as one four-byte UTF-8
// character. The 1000 brackets in a string go well past the 128 levels named in the refusals, so
// only structural brackets may count.
TEST(ParseCallArgs, AcceptsAnyJsonValueWithinTheLimits) {
    const Good cases[] = {
        {"{}", nlohmann::json::object()},
        {R"({"a": [1, 2.5, "x", null, true]})", {{"a", {1, 2.5, "x", nullptr, true}}}},
        {"[1]", {1}},
        {"\"text\"", "text"},
        {"null", nullptr},
        {"  42  ", 42},
        {R"({"s": "\ud83d\ude00"})", {{"s", "\xF0\x9F\x98\x80"}}},
        // Brackets inside strings do not nest.
        {"{\"s\": \"" + std::string(1000, '[') + "\"}", {{"s", std::string(1000, '[')}}},
        {"[\"\\\"[[[\", 1]", {"\"[[[", 1}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_call_args(c.text);
        // Stops here on failure, as value() below needs a parsed result. The cut to 80 characters
        // keeps long texts out of the output.
        ASSERT_TRUE(parsed.ok()) << c.text.substr(0, 80) << ": " << parsed.error();
        EXPECT_EQ(parsed.value(), c.expected) << c.text.substr(0, 80);
    }
    // The limit is inclusive: exactly kMaxArgsDepth levels pass, one more is refused in the next
    // test.
    auto deepest = parse_call_args(nested(kMaxArgsDepth));
    EXPECT_TRUE(deepest.ok()) << deepest.error();
}

// The name identifies a case in failure output, as some texts are millions of characters long.
// Only the start of the error is fixed, since the parser's details may follow.
struct Bad {
    std::string name;
    std::string text;
    std::string error_start;
};

// The too-deep objects also lack an innermost value, so the depth must be reported before that
// parse error.
TEST(ParseCallArgs, RefusesWithAClearText) {
    const Bad cases[] = {
        {"empty", "", "invalid arguments: the call carries no argument text"},
        {"too deep, arrays", nested(kMaxArgsDepth + 1), "invalid arguments: nested deeper than 128 levels"},
        {"too deep, objects", nested(kMaxArgsDepth + 1, "{\"a\":", "}"),
         "invalid arguments: nested deeper than 128 levels"},
        {"far too deep", nested(1'000'000), "invalid arguments: nested deeper than 128 levels"},
        {"not JSON", "{\"a\":", "invalid arguments: parse error"},
        {"trailing text", "{} {}", "invalid arguments: parse error"},
        {"lone surrogate escape", R"({"s": "\ud800"})", "invalid arguments: parse error"},
        {"invalid UTF-8", "\"\xC3\x28\"", "invalid arguments: parse error"},
        {"too large", std::string(kMaxArgsBytes + 1, ' '), "invalid arguments: larger than 64 MiB"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_call_args(c.text);
        ASSERT_FALSE(parsed.ok()) << c.name;
        EXPECT_EQ(parsed.error().substr(0, c.error_start.size()), c.error_start) << c.name << ": " << parsed.error();
        // The library's own error-class prefix never reaches the page.
        EXPECT_EQ(parsed.error().find("[json.exception"), std::string::npos) << parsed.error();
    }
}

// Test programs live two levels below the build directory, like the
// program's own <prefix>/bin beside <prefix>/lib.
TEST(WebExtensionDir, FoundFromTheExecutablesPlace) {
    namespace fs = std::filesystem;
    // canonical throws if the directory does not exist, so the extension directory must have been
    // built.
    const fs::path expected = fs::canonical(fs::path(TELVAR_BINARY_DIR) / "lib/telvar/webext");
    EXPECT_EQ(fs::path(find_web_extension_dir()), expected);
}

}  // namespace
}  // namespace telvar::shell
