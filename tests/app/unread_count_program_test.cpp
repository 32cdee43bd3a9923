// The unread count of the service page's title reaching the desktop: the
// launcher-entry signal captured on the test's bus, the tray item's tooltip
// as a tray host reads it, and the window title that stays the program's.
#include <thread>

#include "program_fixture.hpp"

namespace telvar::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kWatcher = std::string(TELVAR_TEST_SUPPORT_DIR) + "/sni_watcher.py";
const std::string kAppUri = "application://com.telvar.app.desktop";

class UnreadCountProgramTest : public OwnDisplayProgramTest {
protected:
    void SetUp() override {
        OwnDisplayProgramTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        SpawnOptions monitor = command({"/usr/bin/busctl", "--address=" + bus_->address(), "monitor", "--json=short",
                                        "--match", "type='signal',interface='com.canonical.Unity.LauncherEntry'"});
        monitor_ = std::make_unique<ChildProcess>(monitor);
        SpawnOptions watcher = command({"/usr/bin/python3", kWatcher, "serve"});
        watcher.env = program_env();
        watcher_ = std::make_unique<ChildProcess>(watcher);
        ASSERT_EQ(watcher_->read_line().value_or("<nothing>"), "ready") << watcher_->stderr_text();
        // busctl subscribes before it prints anything; a first signal of
        // our own shows that it listens.
        const auto end = std::chrono::steady_clock::now() + kWaitDeadline;
        while (!saw_probe() && std::chrono::steady_clock::now() < end) {
            run_tool({"/usr/bin/busctl", "--address=" + bus_->address(), "emit", "/probe",
                      "com.canonical.Unity.LauncherEntry", "Probe"});
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_TRUE(saw_probe()) << monitor_->stderr_text();
    }

    bool saw_probe() {
        while (monitor_->read_line(50ms)) {
        }
        for (const auto& line : monitor_->lines())
            if (line.find("\"Probe\"") != std::string::npos) return true;
        return false;
    }

    // The Update signals seen so far, as {path, app_uri, count, visible}.
    std::vector<json> updates() {
        while (monitor_->read_line(50ms)) {
        }
        std::vector<json> found;
        for (const auto& line : monitor_->lines()) {
            auto message = json::parse(line, nullptr, false);
            if (message.is_discarded() || message.value("member", "") != "Update") continue;
            const json& data = message["payload"]["data"];
            found.push_back({{"path", message["path"]},
                             {"uri", data[0]},
                             {"count", data[1]["count"]["data"]},
                             {"visible", data[1]["count-visible"]["data"]},
                             {"type", data[1]["count"]["type"]}});
        }
        return found;
    }

    std::vector<json> wait_updates(std::size_t n, std::chrono::milliseconds timeout = kWaitDeadline) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        auto found = updates();
        while (found.size() < n && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(50ms);
            found = updates();
        }
        return found;
    }

    std::string tooltip(const std::string& item) const {
        const auto slash = item.find('/');
        auto r = run_tool({"/usr/bin/busctl", "--address=" + bus_->address(), "get-property", item.substr(0, slash),
                           item.substr(slash), "org.kde.StatusNotifierItem", "Title"});
        return r.out;
    }

    bool wait_tooltip(const std::string& item, const std::string& expected) const {
        const auto end = std::chrono::steady_clock::now() + kWaitDeadline;
        do {
            if (tooltip(item) == "s \"" + expected + "\"\n") return true;
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    // Lets pages/title.html (cue=1) go on from its title number i.
    void next_title(int i) const { post_report({{"type", "next"}, {"i", i}}); }

    std::unique_ptr<ChildProcess> monitor_;
    std::unique_ptr<ChildProcess> watcher_;
};

TEST_F(UnreadCountProgramTest, TheTitlesCountReachesTheLauncherAndTheTrayAndClearsAgain) {
    // Each title stays until the test has seen what it does.
    set_root("/title.html?cue=1&titles=" + std::string("%283%29%20TELVAR%20chat|TELVAR%20chat|%2812%29%20TELVAR%20chat"));
    auto program = start(telvar_program());
    const std::string wid = find_window(program->pid());
    ASSERT_FALSE(wid.empty()) << program->stderr_text();
    auto line = watcher_->wait_for_line("registered ");
    ASSERT_TRUE(line) << watcher_->stderr_text() << program->stderr_text();
    const std::string item = line->substr(std::string("registered ").size());

    auto seen = wait_updates(1);
    ASSERT_GE(seen.size(), 1u) << program->stderr_text();
    EXPECT_EQ(seen[0]["uri"], kAppUri);
    EXPECT_EQ(seen[0]["count"], 3);
    EXPECT_EQ(seen[0]["type"], "x");
    EXPECT_EQ(seen[0]["visible"], true);
    EXPECT_TRUE(seen[0]["path"].get<std::string>().starts_with("/com/canonical/unity/launcherentry/"));
    EXPECT_TRUE(wait_tooltip(item, "TELVAR (3)")) << tooltip(item);
    EXPECT_EQ(window_props(wid)["title"], "TELVAR");
    next_title(0);

    seen = wait_updates(2);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[1]["count"], 0);
    EXPECT_EQ(seen[1]["visible"], false);
    EXPECT_EQ(seen[1]["path"], seen[0]["path"]);
    EXPECT_TRUE(wait_tooltip(item, "TELVAR")) << tooltip(item);
    next_title(1);

    seen = wait_updates(3);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[2]["count"], 12);
    EXPECT_EQ(seen[2]["visible"], true);
    EXPECT_TRUE(wait_tooltip(item, "TELVAR (12)")) << tooltip(item);
    EXPECT_EQ(window_props(wid)["title"], "TELVAR");
    EXPECT_TRUE(program->running());
}

TEST_F(UnreadCountProgramTest, APageWithoutACountSendsNothingAndAnotherOriginIsNotHeard) {
    // The service page never shows a count; then a page of another origin
    // in the window shows one.
    const std::string other = "https://127.0.0.1:" + std::to_string(second_port_) +
                              "/title.html?titles=%289%29%20Elsewhere";
    set_root("/title.html?hold=300&titles=TELVAR%20chat|Still%20nothing&then=" + other);
    auto program = start(telvar_program());
    ASSERT_FALSE(wait_report([](const json& x) { return x.value("title", "") == "(9) Elsewhere"; }).is_null())
        << reports().dump() << program->stderr_text();
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(updates().empty()) << updates().size();
}

// The Badging API of the service's page sets the same launcher count, and a
// title count that changes afterwards takes over: the latest change wins.
TEST_F(UnreadCountProgramTest, TheBadgingApiSetsTheSameCountAsTheTitle) {
    set_root("/notify.html?cases=badge");
    auto program = start(telvar_program());
    auto done = wait_report([](const json& r) { return r.value("type", "") == "cases-done"; }, 30s);
    ASSERT_FALSE(done.is_null()) << program->stderr_text();
    const auto cases = reports_of("case");
    ASSERT_EQ(cases.size(), 1u);
    const json& badge = cases[0]["value"];
    ASSERT_TRUE(cases[0]["ok"]) << cases[0].dump();
    EXPECT_EQ(badge["types"], json({"function", "function"}));
    EXPECT_FALSE(badge.contains("set")) << "resolves with undefined: " << badge.dump();
    EXPECT_EQ(badge["bad"], json({"TypeError", "TypeError", "TypeError", "TypeError", "TypeError"}));

    auto seen = wait_updates(4);
    ASSERT_EQ(seen.size(), 4u) << program->stderr_text();
    EXPECT_EQ(seen[0]["uri"], kAppUri);
    EXPECT_EQ(seen[0]["count"], 7);
    EXPECT_EQ(seen[0]["visible"], true);
    EXPECT_EQ(seen[1]["count"], 12) << "a fraction is cut as browsers do";
    EXPECT_EQ(seen[2]["count"], 3) << "the title's count, set later, wins";
    EXPECT_EQ(seen[3]["visible"], false) << "cleared";
    EXPECT_TRUE(program->running());
}

}  // namespace
}  // namespace telvar::test
