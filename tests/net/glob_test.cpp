/*
 * Checks that a glob pattern is matched against the whole of a text, with '*' and '?' as
 * wildcards. A table of pattern, text and expected verdict builds a new Glob per row, and two more
 * tests cover an embedded NUL and the copying and moving of a Glob. The tests share no state, so a
 * new case is normally just another row.
 */
#include "net/glob.hpp"

#include <gtest/gtest.h>

#include <string>

namespace telvar::net {
namespace {

struct Row {
    const char* pattern;
    const char* text;
    bool matches;
};

TEST(Glob, MatchTable) {
    const Row rows[] = {
        // '*' runs across '/', and may be empty.
        {"https://*", "https://chat.telvar.app/a/b?c#d", true},
        {"https://*", "https://", true},
        {"a*b", "a/x/y/b", true},
        {"a*b", "ab", true},
        // The whole text must match, not a part of it.
        {"https://*", "xhttps://h/", false},
        {"main", "main2", false},
        {"main", "the main", false},
        {"http://*", "https://h/", false},
        // Case counts.
        {"main", "Main", false},
        {"mailto:*", "MAILTO:a@b", false},
        {"https://*", "HTTPS://h/", false},
        // '?' is exactly one character, also a multi-byte one.
        {"ma?n", "main", true},
        {"ma?n", "man", false},
        {"ma?n", "ma\xC3\xAFn", true},
        // The opener patterns and the window pattern.
        {"mailto:*", "mailto:someone@example.org", true},
        {"mailto:*", "mailto:", true},
        {"mailto:*", " mailto:x", false},
        {"tel:*", "tel:+1-555-0100", true},
        {"tel:*", "telvar://a/b", false},
        {"http://*", "http://127.0.0.1:8080/x", true},
        {"https://*", "https://example.org/", true},
        {"https://*", "file:///etc/passwd", false},
        {"main", "main", true},
        {"main", "", false},
        {"", "", true},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Glob(row.pattern).matches(row.text), row.matches) << row.pattern << " vs " << row.text;
    }
}

TEST(Glob, EmbeddedNulNeverMatches) {
    EXPECT_FALSE(Glob("https://*").matches(std::string("https://a\0b", 11)));
}

TEST(Glob, CopiesAndMovesKeepThePattern) {
    Glob original("tel:*");
    Glob copy = original;
    // Starts with another pattern, so an assignment that kept the old one would fail below.
    Glob assigned("x");
    assigned = original;
    Glob moved = std::move(original);
    // The original is left out because it has been moved from.
    for (const Glob* g : {&copy, &assigned, &moved}) {
        EXPECT_EQ(g->pattern(), "tel:*");
        EXPECT_TRUE(g->matches("tel:1"));
        EXPECT_FALSE(g->matches("mailto:1"));
    }
}

}  // namespace
}  // namespace telvar::net
