// The options record of the pages' notifications and the Notify call made
// from it.
#include <gtest/gtest.h>

#include "desktop/notifications.hpp"
#include "embedded_scripts.hpp"

namespace telvar::desktop {
namespace {

using nlohmann::json;

// Known members are checked by type, and null passes for title and body as if they were absent.
// Unknown members such as "whatever" are accepted with any value. The message names the member,
// the expected type and the one found: 3 is "an integer" but 1.5 is "a number".
TEST(NotificationOptions, KnownMembersMustHaveTheirTypes) {
    struct Case {
        json options;
        std::string error;  // empty: accepted
    };
    // nlohmann::json turns a braced list into an object when each element is a pair starting with
    // a string, and into an array otherwise. So {"x"} under inboxLines is an array of one string,
    // while {{"k", 1}} under extra is an object.
    const std::vector<Case> cases = {
        {json::object(), ""},
        {{{"title", "t"}, {"body", "b"}, {"icon", "i"}, {"sound", "s"}}, ""},
        {{{"id", 7}, {"channelId", "c"}, {"schedule", json::object()}, {"largeBody", "l"}, {"summary", "s"},
          {"actionTypeId", "a"}, {"group", "g"}, {"groupSummary", true}, {"inboxLines", {"x"}},
          {"largeIcon", "li"}, {"iconColor", "#fff"}, {"attachments", json::array()}, {"extra", {{"k", 1}}},
          {"ongoing", false}, {"autoCancel", true}, {"silent", true}},
         ""},
        {{{"title", nullptr}, {"body", nullptr}}, ""},
        {{{"tag", "chat-1"}, {"data", {{"any", "thing"}}}}, ""},
        {{{"tag", 3}}, "invalid args `tag` for command `notify`: expected a string, found an integer"},
        {{{"whatever", 5}, {"requireInteraction", "yes"}}, ""},
        {{{"title", 5}}, "invalid args `title` for command `notify`: expected a string, found an integer"},
        {{{"body", json::array()}}, "invalid args `body` for command `notify`: expected a string, found an array"},
        {{{"silent", "yes"}}, "invalid args `silent` for command `notify`: expected a boolean, found a string"},
        {{{"id", 1.5}}, "invalid args `id` for command `notify`: expected an integer, found a number"},
        {{{"extra", "x"}}, "invalid args `extra` for command `notify`: expected an object, found a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.dump());
        auto read = read_notification_options(c.options);
        // An empty expected error means the record must be accepted. In the other branch
        // "(accepted)" stands in for the message, so a record that wrongly passes shows up as a
        // readable mismatch and error() is not called on a success.
        if (c.error.empty())
            EXPECT_TRUE(read) << read.error();
        else
            EXPECT_EQ(read ? std::string("(accepted)") : read.error(), c.error);
    }
}

TEST(NotifyCall, FallsBackToTheProductAndTheInstalledIcon) {
    // With nothing filled in, the summary falls back to the first name, "TELVAR", and the icon to
    // the last argument, which is also the desktop entry. The body stays empty and no sound is
    // named.
    auto bare = build_notify_call(DesktopNotification{}, "TELVAR", "telvar", "com.telvar.app");
    EXPECT_EQ(bare.app_name, "telvar");
    EXPECT_EQ(bare.replaces_id, 0u);
    EXPECT_EQ(bare.app_icon, "com.telvar.app") << "the icon name the packages install";
    EXPECT_EQ(bare.desktop_entry, "com.telvar.app");
    EXPECT_EQ(bare.actions, (std::vector<std::pair<std::string, std::string>>{{"default", "Open"}}));
    EXPECT_EQ(bare.summary, "TELVAR");
    EXPECT_EQ(bare.body, "");
    EXPECT_FALSE(bare.sound_name);
    // In the notification protocol -1 leaves the time on screen to the server.
    EXPECT_EQ(bare.expire_timeout, -1);

    // The options take precedence over the fallbacks for summary and icon, but app_name still
    // comes from the arguments.
    auto full = build_notify_call(*read_notification_options(
                                      {{"title", "Alice"}, {"body", "hi"}, {"icon", "/x.png"}, {"sound", "bell"}}),
                                  "TELVAR", "telvar", "com.telvar.app");
    EXPECT_EQ(full.summary, "Alice");
    EXPECT_EQ(full.body, "hi");
    EXPECT_EQ(full.app_icon, "/x.png");
    EXPECT_EQ(full.app_name, "telvar");
    EXPECT_EQ(full.sound_name, "bell");
}

TEST(NotificationShim, ThePlaceholderBecomesFalseEverywhere) {
    // The last two placeholders touch, so four underscores meet in the middle. Both must still be
    // found, giving "falsefalse".
    EXPECT_EQ(prepare_notification_shim("a(__TELVAR_IS_WINDOWS__) b __TELVAR_IS_WINDOWS____TELVAR_IS_WINDOWS__"),
              "a(false) b falsefalse");
    auto shim = scripts::embedded("notification-shim.js");
    ASSERT_TRUE(shim) << shim.error();
    // The embedded script must contain the placeholder to begin with; otherwise the check after
    // the replacement would pass without showing anything.
    ASSERT_NE(shim->find(kWindowsPlaceholder), std::string_view::npos);
    EXPECT_EQ(prepare_notification_shim(shim.value()).find(kWindowsPlaceholder), std::string::npos);
}

}  // namespace
}  // namespace telvar::desktop
