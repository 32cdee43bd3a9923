// The offline notice against real network-state changes: each test runs
// again inside a private network namespace with only loopback, where the
// default route decides what WebKit believes about the network.
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "program_fixture.hpp"

namespace telvar::test {
namespace {

using namespace std::chrono_literals;

bool in_namespace() { return std::getenv("TELVAR_IN_NETNS") != nullptr; }

void set_online(bool online) {
    std::system(online ? "ip route add default dev lo 2>/dev/null" : "ip route del default dev lo 2>/dev/null");
}

class OfflineTest : public ProgramTest {
protected:
    void SetUp() override {
        if (in_namespace()) ProgramTest::SetUp();
    }

    // Runs the current test again in a new network namespace and reports
    // its outcome here.
    static void rerun_in_namespace() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        ASSERT_GT(n, 0);
        self[n] = '\0';
        SpawnOptions options = command({"/usr/bin/unshare", "--net", "--", "/bin/sh", "-c",
                                        "ip link set lo up && ip route add default dev lo && exec \"$0\" \"$1\"",
                                        self, filter});
        options.env["TELVAR_IN_NETNS"] = "1";
        auto result = run_command(options, 170s);
        if (result.status != 0 && result.err.find("unshare failed") != std::string::npos)
            GTEST_SKIP() << "network namespaces are not available here: " << result.err;
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(result.out.find("[  SKIPPED ]"), std::string::npos) << result.out;
    }
};

bool of_type(const nlohmann::json& r, const char* type) { return r.value("type", "") == type; }

TEST_F(OfflineTest, ShownWhileOfflineAndReloadedWhenTheNetworkReturns) {
    if (!in_namespace()) return rerun_in_namespace();
    auto program = start(telvar_program());
    auto first = wait_report([](const auto& r) { return of_type(r, "load"); });
    ASSERT_FALSE(first.is_null()) << program->stderr_text();
    EXPECT_TRUE(first["online"].get<bool>());
    EXPECT_EQ(first["overlays"], 0);
    std::this_thread::sleep_for(1s);

    set_online(false);
    auto offline = wait_report([](const auto& r) { return of_type(r, "offline"); });
    ASSERT_FALSE(offline.is_null()) << "WebKit never reported the loss";
    EXPECT_EQ(offline["overlays"], 1);
    EXPECT_EQ(offline["overlayDisplay"], "flex");
    const std::string text = offline["overlayText"].get<std::string>();
    for (const char* part : {"NO CONNECTION", "TELVAR cannot reach the server.", "TRY AGAIN"})
        EXPECT_NE(text.find(part), std::string::npos) << text;
    EXPECT_EQ(offline["firstStyle"],
              "position:fixed;inset:0;z-index:2147483647;background:#07090d;color:#e6edf3;"
              "font-family:system-ui,sans-serif;display:flex;flex-direction:column;"
              "align-items:center;justify-content:center;gap:16px;padding:2rem;text-align:center");
    // A second loss within the document reuses the element.
    EXPECT_EQ(offline["overlaysAfterSecondLoss"], 1);
    EXPECT_EQ(offline["displayAfterSecondLoss"], "flex");
    EXPECT_EQ(offline["sameElement"], true);
    std::this_thread::sleep_for(1s);

    set_online(true);
    auto online = wait_report([](const auto& r) { return of_type(r, "online"); });
    ASSERT_FALSE(online.is_null()) << "WebKit never reported the return";
    EXPECT_EQ(online["overlayDisplay"], "none");
    const auto t_online = online["t"].get<std::int64_t>();
    auto second = wait_report(
        [t_online](const auto& r) { return of_type(r, "load") && r["t"].template get<std::int64_t>() > t_online; });
    ASSERT_FALSE(second.is_null()) << "the page was not reloaded";
    // The reload comes about 400 ms after the event (the report itself is
    // sent 50 ms after the new document's content is parsed); the upper
    // bound leaves room for a loaded machine, where the load itself takes
    // seconds.
    const auto delay = second["t"].get<std::int64_t>() - t_online;
    EXPECT_GE(delay, 400);
    EXPECT_LT(delay, 8000);
    EXPECT_EQ(second["overlays"], 0);
    EXPECT_TRUE(program->running());
}

TEST_F(OfflineTest, ADocumentStartedOfflineShowsItOnceParsed) {
    if (!in_namespace()) return rerun_in_namespace();
    set_online(false);
    std::this_thread::sleep_for(1s);
    auto program = start(telvar_program());
    auto first = wait_report([](const auto& r) { return of_type(r, "load"); });
    ASSERT_FALSE(first.is_null()) << program->stderr_text();
    EXPECT_FALSE(first["online"].get<bool>());
    EXPECT_EQ(first["overlays"], 1);
    EXPECT_EQ(first["overlayDisplay"], "flex");
}

}  // namespace
}  // namespace telvar::test
