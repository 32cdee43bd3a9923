// Desktop notifications on a private session bus: the Notify calls as a
// server receives them, the server's clicks and closing, tags, and a server
// that never answers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include <nlohmann/json.hpp>

#include "desktop/notification_center.hpp"
#include "desktop/notifications.hpp"
#include "harness.hpp"

namespace telvar::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs the default main context (where replies and signals arrive) until
// `done` holds or the deadline passes.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so one that already holds succeeds at once. A
    // condition that never holds turns the call into a wait of fixed length, which the tests use
    // to show that nothing more arrives.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Handles all that is pending without blocking. A blocking iteration could sleep past the
        // deadline when no event comes.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_usleep(2000);
    }
    return true;
}

NotificationListener on_failure(int& failures) {
    NotificationListener listener;
    // The counter is captured by reference and must outlive each NotificationCenter that holds
    // this listener.
    listener.failed = [&failures] { ++failures; };
    return listener;
}

// GoogleTest builds a new fixture for each test, so each has its own dbus-daemon. The session bus
// variable points to that daemon while the test runs and is restored afterwards, or removed if it
// was not set before.
class NotificationBus : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.ok()) << "the private dbus-daemon did not start";
        // The value is copied into a string before setenv, which may invalidate the pointer from
        // getenv.
        if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = address;
        setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    }
    void TearDown() override {
        if (saved_)
            setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
        else
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    std::unique_ptr<test::ChildProcess> server(const std::vector<std::string>& args = {}) const {
        test::SpawnOptions options;
        options.argv = {"/usr/bin/python3", std::string(TELVAR_TEST_SUPPORT_DIR) + "/fake_notifications.py"};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.env = {{"DBUS_SESSION_BUS_ADDRESS", bus_.address()}};
        auto fake = std::make_unique<test::ChildProcess>(options);
        // The script prints "ready" first. Reading that line here keeps a test from sending too
        // early and leaves only the records of calls for next_json.
        EXPECT_EQ(fake->read_line().value_or("<nothing>"), "ready") << fake->describe();
        return fake;
    }
    // Plays the user on the fake server.
    void control(const char* method, GVariant* args) const {
        GError* error = nullptr;
        // Opens a separate connection instead of the shared session one, so these calls come from
        // a client other than the centre under test. The message bus flag makes GLib register with
        // the daemon, which is needed to address the server by its name.
        GDBusConnection* c = g_dbus_connection_new_for_address_sync(
            bus_.address().c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        ASSERT_NE(c, nullptr) << error->message;
        // The call takes over the floating reference of `args`, so callers pass a fresh
        // g_variant_new and do not free it.
        GVariant* reply = g_dbus_connection_call_sync(c, "org.freedesktop.Notifications",
                                                      "/org/freedesktop/Notifications", "org.telvar.TestControl",
                                                      method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                      &error);
        EXPECT_NE(reply, nullptr) << error->message;
        if (reply) g_variant_unref(reply);
        g_object_unref(c);
    }
    static json next_json(test::ChildProcess& fake) {
        auto line = fake.read_line(10s);
        // Exceptions are switched off: a malformed line gives a discarded value and a missing line
        // gives null. Neither passes is_object().
        return line ? json::parse(*line, nullptr, false) : json();
    }
    static NotifyCall call_of(const char* title) {
        DesktopNotification n;
        n.title = title;
        return build_notify_call(n, "TELVAR", "telvar", "com.telvar.app");
    }

    test::PrivateBus bus_;
    std::optional<std::string> saved_;
};

TEST_F(NotificationBus, AClickedNotificationActivatesWithTheServersTokenAndClosing) {
    auto fake = server();
    std::optional<std::string> token;
    NotificationCenter center([&](std::string t) { token = std::move(t); });
    std::optional<std::uint64_t> handle;
    int clicks = 0;
    int closes = 0;
    // Texts from elsewhere in the program need not be UTF-8.
    DesktopNotification n;
    n.title = "Download finished";
    n.body = "report\xff.pdf";
    NotificationListener listener;
    listener.shown = [&](std::uint64_t h) { handle = h; };
    listener.clicked = [&] { ++clicks; };
    listener.closed = [&] { ++closes; };
    ASSERT_TRUE(center.send(build_notify_call(n, "TELVAR", "telvar", "com.telvar.app"), "page", "", listener));
    auto call = next_json(*fake);
    ASSERT_TRUE(call.is_object()) << fake->describe();
    // The byte 0xff cannot occur in UTF-8, which D-Bus requires of its strings. The bytes ef bf bd
    // are U+FFFD, the replacement character.
    EXPECT_EQ(call["body"], "report\xef\xbf\xbd.pdf");
    EXPECT_EQ(call["app_icon"], "com.telvar.app");
    // Two plain strings make a JSON array here, while the nested pair in the hints line below
    // makes an object.
    EXPECT_EQ(call["actions"], json({"default", "Open"}));
    EXPECT_EQ(call["hints"], json({{"desktop-entry", "com.telvar.app"}}));
    // The reply to Notify arrives through the main context, so the handle is not known until the
    // loop has run. The handle is what close() takes; the id names the same notification on the
    // server.
    ASSERT_TRUE(pump_until([&] { return handle.has_value(); }));
    const auto id = call["id"].get<std::uint32_t>();

    control("Click", g_variant_new("(us)", id, "tok-1"));
    ASSERT_TRUE(pump_until([&] { return clicks == 1; }));
    // The token sent with the click has reached the callback given to the centre. The later click
    // carries none, so an empty string is expected instead of "tok-1" again.
    EXPECT_EQ(token, "tok-1");
    // A click on someone else's notification is not ours.
    control("Click", g_variant_new("(us)", id + 100, ""));
    control("Click", g_variant_new("(us)", id, ""));
    ASSERT_TRUE(pump_until([&] { return clicks == 2; }));
    EXPECT_EQ(token, "") << "a token is used once";

    EXPECT_FALSE(center.close(*handle, "other page")) << "a page closes only its own";
    EXPECT_TRUE(center.close(*handle, "page"));
    EXPECT_EQ(next_json(*fake), json({{"closed", id}}));
    ASSERT_TRUE(pump_until([&] { return closes == 1; }));
    control("Click", g_variant_new("(us)", id, ""));
    // Nothing signals that a click was ignored, so the test runs the loop for 300 ms and then
    // checks that the count is still 2.
    pump_until([] { return false; }, 300ms);
    EXPECT_EQ(clicks, 2) << "a closed notification is forgotten";
}

TEST_F(NotificationBus, ATagReplacesTheEarlierNotificationOfTheSameScope) {
    auto fake = server();
    NotificationCenter center;
    int shown = 0;
    int closed_first = 0;
    NotificationListener count;
    count.shown = [&](std::uint64_t) { ++shown; };
    NotificationListener first_listener = count;
    first_listener.closed = [&] { ++closed_first; };
    center.send(call_of("one"), "a", "chat-1", first_listener);
    const auto first = next_json(*fake);
    // The id to replace is assigned by the server and comes back in its reply, so "two" must not
    // be sent before the first notification is reported as shown.
    ASSERT_TRUE(pump_until([&] { return shown == 1; }));
    center.send(call_of("two"), "a", "chat-1", count);
    center.send(call_of("three"), "b", "chat-1", count);
    center.send(call_of("four"), "a", "chat-2", count);
    // The calls are stored by summary so that the checks do not depend on the order in which they
    // arrive. Only "two" shares both the scope "a" and the tag "chat-1" with the first, so it
    // alone carries that id; the others carry 0.
    std::map<std::string, json> calls;
    for (int i = 0; i < 3; i++) {
        auto c = next_json(*fake);
        calls[c.value("summary", "")] = c;
    }
    EXPECT_EQ(calls["two"]["replaces_id"], first["id"]);
    EXPECT_EQ(calls["three"]["replaces_id"], 0) << "another page's tag";
    EXPECT_EQ(calls["four"]["replaces_id"], 0) << "another tag";
    ASSERT_TRUE(pump_until([&] { return shown == 4; }));
    // By the notification protocol a replacement keeps its id, so this dismissal concerns "two".
    // The listener of "one" must stay silent.
    control("Dismiss", g_variant_new("(u)", first["id"].get<std::uint32_t>()));
    pump_until([] { return false; }, 300ms);
    EXPECT_EQ(closed_first, 0) << "the replaced one hears nothing more";
}

TEST_F(NotificationBus, AServerThatNeverAnswersHoldsABoundedNumberOfCallsAndNoThread) {
    auto fake = server({"--hang"});
    NotificationCenter center;
    int failed = 0;
    std::size_t accepted = 0;
    const auto start = std::chrono::steady_clock::now();
    // All 40 calls are sent before the main context runs, so no reply or failure can free a place
    // in between.
    for (int i = 0; i < 40; i++) accepted += center.send(call_of("hung"), "page", "", on_failure(failed)) ? 1 : 0;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "sending waits for nobody";
    EXPECT_EQ(accepted, NotificationCenter::kMaxInFlight);
    EXPECT_EQ(center.in_flight(), NotificationCenter::kMaxInFlight);
    // The refused calls report through `failed` too: 40 sent less 8 failed means a bound of 32.
    // The callbacks are awaited by running the loop.
    ASSERT_TRUE(pump_until([&] { return failed == 8; })) << "the newest are dropped and told so";
    // The fake server numbers the calls it leaves unanswered from 1, so this also checks that
    // every accepted call reached it.
    for (std::size_t i = 1; i <= NotificationCenter::kMaxInFlight; i++)
        EXPECT_EQ(next_json(*fake).value("hung", 0u), i);
    EXPECT_FALSE(fake->read_line(300ms)) << "no call beyond the bound reached the server";
}

TEST_F(NotificationBus, WithoutAServerOrABusTheNotificationFailsQuietly) {
    int failed = 0;
    {
        NotificationCenter center;
        // Sending still returns true, as the lack of a server only shows later. The failure then
        // comes through the listener, and the call must no longer count as in flight.
        EXPECT_TRUE(center.send(call_of("nobody"), "", "", on_failure(failed)));
        ASSERT_TRUE(pump_until([&] { return failed == 1; }));
        EXPECT_EQ(center.in_flight(), 0u);
    }
}

}  // namespace
}  // namespace telvar::desktop
