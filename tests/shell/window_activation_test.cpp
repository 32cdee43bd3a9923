// The X server time in startup notification ids (the freedesktop Startup
// Notification Protocol), which the window manager weighs against the
// focused window's user time.
#include <gtest/gtest.h>

#include "shell/window_activation.hpp"

namespace telvar::shell {
namespace {

TEST(StartupIdTime, TakesTheTimeAfterTheLastTimeMarkOnly) {
    struct Case {
        const char* id;
        std::optional<std::uint32_t> time;
    };
    const Case cases[] = {
        {"gnome-shell-1234-host-telvar-7_TIME5678901", 5678901u},
        {"_TIME42", 42u},
        {"a_TIME1_TIME99", 99u},
        {"launcher_TIME4294967295", 4294967295u},
        {"launcher_TIME4294967296", std::nullopt},  // beyond 32 bits
        {"launcher_TIME99999999999", std::nullopt},
        {"launcher_TIME0", std::nullopt},
        {"launcher_TIME", std::nullopt},
        {"launcher_TIME12x", std::nullopt},
        {"launcher_TIME-5", std::nullopt},
        {"wayland-token-without-time", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(startup_id_time(c.id), c.time) << c.id;
}

}  // namespace
}  // namespace telvar::shell
