// The Notify call on a private session bus, as other parts of the program
// raise it through send_notification, with and without a server.
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "desktop/notifications.hpp"
#include "harness.hpp"

namespace telvar::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class NotificationBus : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.ok()) << "the private dbus-daemon did not start";
        if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = address;
        setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    }
    void TearDown() override {
        if (saved_)
            setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
        else
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    std::unique_ptr<test::ChildProcess> server() const {
        test::SpawnOptions options;
        options.argv = {"/usr/bin/python3", std::string(TELVAR_TEST_SUPPORT_DIR) + "/fake_notifications.py"};
        options.env = {{"DBUS_SESSION_BUS_ADDRESS", bus_.address()}};
        auto fake = std::make_unique<test::ChildProcess>(options);
        EXPECT_EQ(fake->read_line().value_or("<nothing>"), "ready") << fake->describe();
        return fake;
    }

    test::PrivateBus bus_;
    std::optional<std::string> saved_;
};

TEST_F(NotificationBus, OtherPartsOfTheProgramRaiseOneNotifyCall) {
    auto fake = server();
    // Texts from elsewhere in the program need not be UTF-8.
    send_notification({.title = std::string("Download finished"), .body = std::string("report\xff.pdf"),
                       .icon = std::nullopt, .sound = std::string("complete")},
                      "TELVAR");
    auto call = json::parse(fake->read_line().value_or("null"), nullptr, false);
    ASSERT_TRUE(call.is_object()) << fake->describe();
    EXPECT_EQ(call["summary"], "Download finished");
    EXPECT_EQ(call["body"], "report\xef\xbf\xbd.pdf");
    EXPECT_EQ(call["app_name"], executable_file_name());
    EXPECT_EQ(call["app_icon"], executable_file_name());
    EXPECT_EQ(call["hints"], json({{"sound-name", "complete"}}));
    EXPECT_EQ(call["expire_timeout"], -1);
}

TEST_F(NotificationBus, WithoutAServerTheCallFailsAndNothingElseHappens) {
    auto sent = send_notify_call(build_notify_call({}, "TELVAR", "telvar"));
    ASSERT_FALSE(sent);
    EXPECT_NE(sent.error().find("org.freedesktop.Notifications"), std::string::npos) << sent.error();
    send_notification({}, "TELVAR");  // dropped quietly
}

TEST_F(NotificationBus, WithoutABusTheCallFails) {
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    EXPECT_FALSE(send_notify_call(build_notify_call({}, "TELVAR", "telvar")));
}

}  // namespace
}  // namespace telvar::desktop
