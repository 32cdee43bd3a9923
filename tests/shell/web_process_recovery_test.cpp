// The reload delays after ends of a web process.
#include "shell/web_process_recovery.hpp"

#include <gtest/gtest.h>

namespace telvar::shell {
namespace {

using namespace std::chrono_literals;

TEST(ReloadBackoff, DoublesToItsCapAndStartsOverAfterAStablePeriod) {
    ReloadBackoff backoff({.first = 500ms, .cap = 4s, .stable = 60s});
    auto t = ReloadBackoff::Clock::time_point{} + 1000s;
    // Each row: time since the last reload when the process ends, delay.
    const std::pair<std::chrono::milliseconds, std::chrono::milliseconds> steps[] = {
        {0ms, 500ms}, {1s, 1s}, {1s, 2s}, {10s, 4s}, {59s, 4s}, {1s, 4s},
        {60s, 500ms},  // ran a minute: recovered
        {5s, 1s},
    };
    for (const auto& [ran, delay] : steps) {
        t += ran;
        EXPECT_EQ(backoff.next_delay(t), delay) << "after " << ran.count() << " ms";
        backoff.reloaded(t);
    }
}

}  // namespace
}  // namespace telvar::shell
