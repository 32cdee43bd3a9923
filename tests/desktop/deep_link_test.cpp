/*
 * Tests how a deep link travels from the command line to the page. The configured schemes are read
 * from the settings, a start link is accepted from the arguments only if its scheme is listed, the
 * current link is kept in a shared state, and an announcement is encoded for the page. The state
 * is written and read from different threads without outside locking, so it has to keep each read
 * whole.
 */
#include "desktop/deep_link.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using telvar::desktop::DeepLinkState;
using telvar::desktop::intake_start_link;

const std::vector<std::string> kSchemes = {"telvar"};

TEST(DeepLinkIntake, TakesOnlyASoleLinkOfTheOwnScheme) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"own scheme", {"/usr/bin/telvar", "telvar://a/b"}, "telvar://a/b"},
        {"scheme lower-cased by the parser", {"/usr/bin/telvar", "TELVAR://a/b"}, "telvar://a/b"},
        {"serialised, not raw", {"/usr/bin/telvar", "telvar://Host/a b?q#f"}, "telvar://Host/a%20b?q#f"},
        {"no authority", {"/usr/bin/telvar", "telvar:join?id=7"}, "telvar:join?id=7"},
        {"second argument", {"/usr/bin/telvar", "telvar://a/b", "--x"}, std::nullopt},
        {"link second", {"/usr/bin/telvar", "--x", "telvar://a/b"}, std::nullopt},
        {"https address", {"/usr/bin/telvar", "https://chat.telvar.app/"}, std::nullopt},
        {"plain file name", {"/usr/bin/telvar", "notes.txt"}, std::nullopt},
        {"absolute path", {"/usr/bin/telvar", "/home/u/telvar:x"}, std::nullopt},
        {"scheme as prefix only", {"/usr/bin/telvar", "telvarx://a"}, std::nullopt},
        {"not a URL", {"/usr/bin/telvar", "telvar://a:99999/"}, std::nullopt},
        {"empty argument", {"/usr/bin/telvar", ""}, std::nullopt},
        {"no argument", {"/usr/bin/telvar"}, std::nullopt},
        {"empty vector", {}, std::nullopt},
        {"not UTF-8", {"/usr/bin/telvar", "telvar://a/\xff"}, std::nullopt},
        {"not UTF-8 beside a link", {"/usr/bin/telvar", "telvar://a/b", "\xff"}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(intake_start_link(c.argv, kSchemes), c.expected) << c.name;
    }
}

TEST(DeepLinkIntake, SchemeMatchIsExactAgainstTheList) {
    const std::vector<std::string> argv = {"p", "telvar://a/b"};
    // With no schemes configured, no link is accepted.
    EXPECT_EQ(intake_start_link(argv, {}), std::nullopt);
    // The parser lower-cases the URL's scheme; the list entry is not.
    EXPECT_EQ(intake_start_link(argv, {"TELVAR"}), std::nullopt);
    EXPECT_EQ(intake_start_link(argv, {"other", "telvar"}), "telvar://a/b");
}

TEST(DeepLinkSettings, SchemesComeFromTheFacilitySettings) {
    using nlohmann::json;
    EXPECT_EQ(telvar::desktop::deep_link_schemes(json::parse(R"({"desktop":{"schemes":["telvar"]}})")),
              std::vector<std::string>{"telvar"});
    // Entries that are not strings are skipped, and the strings around them keep their order.
    EXPECT_EQ(telvar::desktop::deep_link_schemes(json::parse(R"({"desktop":{"schemes":["a",1,"b"]}})")),
              (std::vector<std::string>{"a", "b"}));
    // Settings of the wrong shape give an empty list instead of an exception, and schemes listed
    // under "mobile" are not used.
    for (const char* text : {"null", "[]", R"({"desktop":null})", R"({"desktop":{"schemes":"telvar"}})",
                             R"({"mobile":{"schemes":["telvar"]}})"}) {
        EXPECT_TRUE(telvar::desktop::deep_link_schemes(json::parse(text)).empty()) << text;
    }
}

TEST(DeepLinkState, CurrentIsNullUntilALinkIsSetAndACopyAfterwards) {
    DeepLinkState state;
    EXPECT_TRUE(state.current().is_null());
    state.set_single("telvar://a/b");
    const nlohmann::json first = state.current();
    EXPECT_EQ(first, nlohmann::json::array({"telvar://a/b"}));
    // Reading does not consume.
    EXPECT_EQ(state.current(), first);
    // A new link replaces the previous one instead of being appended. The value read earlier keeps
    // the old link, which shows that readers hold their own copy.
    state.set_single("telvar://c");
    EXPECT_EQ(state.current(), nlohmann::json::array({"telvar://c"}));
    EXPECT_EQ(first, nlohmann::json::array({"telvar://a/b"}));
}

// One thread keeps replacing the link while this one reads it 20000 times. Every read must yield
// either null or a complete array with one full link.
TEST(DeepLinkState, ReadersNeverSeeAPartialValue) {
    DeepLinkState state;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) state.set_single("telvar://link/" + std::to_string(i % 1000));
    });
    for (int i = 0; i < 20000; ++i) {
        const nlohmann::json value = state.current();
        // The reader may run before the writer has stored its first link.
        if (value.is_null()) continue;
        ASSERT_TRUE(value.is_array());
        ASSERT_EQ(value.size(), 1u);
        // A search backwards from position 0 can match only at the start, so the result 0 means
        // that the text begins with this prefix.
        ASSERT_EQ(value[0].get<std::string>().rfind("telvar://link/", 0), 0u);
    }
    stop = true;
    writer.join();
}

TEST(DeepLinkPayloads, PageEventCarriesTheAnnouncementAsAString) {
    const std::string announcement = telvar::desktop::announcement_payload("telvar://x");
    EXPECT_EQ(announcement, R"(["telvar://x"])");
    const std::string page = telvar::desktop::page_event_payload(announcement);
    // The announcement is itself JSON text and is encoded a second time as a JSON string, which is
    // why its inner quotes are escaped. A listener therefore has to parse twice to reach the
    // array.
    EXPECT_EQ(page, R"("[\"telvar://x\"]")");
    // What a page listener does: the payload is a string holding JSON.
    const nlohmann::json received = nlohmann::json::parse(page);
    ASSERT_TRUE(received.is_string());
    EXPECT_EQ(nlohmann::json::parse(received.get<std::string>()), nlohmann::json::array({"telvar://x"}));
}

// The announcement is treated as plain text and need not be valid JSON: even an empty one becomes
// a valid JSON string.
TEST(DeepLinkPayloads, AnyAnnouncementTextIsRelayedWithoutFailing) {
    EXPECT_EQ(telvar::desktop::page_event_payload(""), R"("")");
    EXPECT_EQ(telvar::desktop::page_event_payload("{\"a\":1}"), R"("{\"a\":1}")");
    // Bytes that are not UTF-8 cannot go into a JSON string as they are.
    EXPECT_EQ(telvar::desktop::page_event_payload("x\xffy"), "\"x\xEF\xBF\xBDy\"");
}

}  // namespace
