// One instance per login with the real program on the test's private session
// bus: later starts hand over and end without a window, the running one
// comes forward, the name is free again after a normal exit, and peers that
// call the hand-off by hand get what the contract says.
#include <csignal>
#include <thread>

#include "program_fixture.hpp"

namespace telvar::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kName = "com.telvar.app.SingleInstance";
constexpr const char* kPath = "/com/telvar/app/SingleInstance";

bool is_load(const json& r) { return r.value("type", "") == "load"; }

class SingleInstanceProgramTest : public OwnDisplayProgramTest {
protected:
    void SetUp() override {
        OwnDisplayProgramTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        set_root("/presence.html");
    }

    // Starts the first instance and waits for its window and its page.
    void start_first(const std::string& program = shell_probe_program()) {
        first_ = start(program);
        wid_ = find_window(first_->pid());
        ASSERT_FALSE(wid_.empty()) << first_->stderr_text();
        ASSERT_FALSE(wait_report(is_load).is_null()) << "the page never loaded: " << first_->stderr_text();
    }

    // The process that owns the single-instance name, or -1.
    long name_owner_pid() const {
        auto r = run_tool({"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                           "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                           kName});
        // "(uint32 1234,)"
        const auto space = r.out.find(' ');
        if (r.status != 0 || space == std::string::npos) return -1;
        return std::stol(r.out.substr(space + 1));
    }

    // Runs a later start to its end and tells whether it ever had a window:
    // the probe build announces every window it creates, and an X client
    // looks for a window of its process for as long as it runs.
    struct LaterStart {
        std::optional<int> status;
        bool window = false;
        std::string err;
    };
    LaterStart later_start(std::vector<std::string> args = {}) {
        auto second = start(shell_probe_program(), std::move(args));
        const auto finder_command = command({TELVAR_X11_PROBE, "find", std::to_string(second->pid())});
        auto finder = std::make_unique<ChildProcess>(finder_command);
        LaterStart result;
        const auto end = std::chrono::steady_clock::now() + kWaitDeadline;
        while (!(result.status = second->wait_exit(50ms)) && std::chrono::steady_clock::now() < end) {
            // Windows of parallel tests coming and going can end the search
            // with an X error: search again.
            if (!finder->running() && !finder->read_line(0ms)) finder = std::make_unique<ChildProcess>(finder_command);
        }
        result.err = second->stderr_text();
        for (const auto& line : second->lines())
            if (line.rfind("window-created", 0) == 0) result.window = true;
        // A window of the second start would have been found by now.
        std::this_thread::sleep_for(300ms);
        if (finder->read_line(10ms)) result.window = true;
        return result;
    }

    std::unique_ptr<ChildProcess> first_;
    std::string wid_;
};

TEST_F(SingleInstanceProgramTest, ASecondStartEndsWithoutAWindowAndTheFirstComesForward) {
    ASSERT_NO_FATAL_FAILURE(start_first());
    ASSERT_TRUE(take_focus_away(wid_)) << reports().dump();
    ASSERT_TRUE(hide_window(wid_));
    EXPECT_EQ(name_owner_pid(), first_->pid());

    const std::size_t before = next_report_seq();
    // Extra arguments, a link among them, change nothing but that.
    const auto started = std::chrono::steady_clock::now();
    auto second = later_start({"telvar://a/b", "--extra"});
    EXPECT_EQ(second.status, 0) << second.err;
    // Well below GDBus's 25 s call time-out: the hand-off waited for no
    // answer that never came. (The margin is for a loaded machine.)
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_FALSE(second.window) << "a second start must never show anything";

    EXPECT_TRUE(wait_window_prop(wid_, "mapped", "1")) << first_->stderr_text();
    EXPECT_TRUE(wait_page_focused(before)) << reports().dump();
    EXPECT_EQ(count_reports("load"), 1) << "the running page was loaded again";
    EXPECT_TRUE(first_->running());
    EXPECT_EQ(name_owner_pid(), first_->pid());
}

TEST_F(SingleInstanceProgramTest, TheRunningWindowIsPresentedWithTheLaterStartsStartupId) {
    ASSERT_NO_FATAL_FAILURE(start_first());
    ASSERT_TRUE(hide_window(wid_));
    auto second = start(shell_probe_program(), {}, {{"DESKTOP_STARTUP_ID", "launcher-7_TIME31337"}});
    EXPECT_EQ(second->wait_exit(10s), 0) << second->stderr_text();
    EXPECT_TRUE(wait_window_prop(wid_, "mapped", "1")) << first_->stderr_text();
    // The window manager reads the launch it belongs to, and its time, there.
    EXPECT_TRUE(wait_window_prop(wid_, "startup_id", "launcher-7_TIME31337")) << window_props(wid_)["startup_id"];
}

TEST_F(SingleInstanceProgramTest, TwentyStartsAtOnceAllHandOverToTheFirst) {
    ASSERT_NO_FATAL_FAILURE(start_first());
    ASSERT_TRUE(hide_window(wid_));
    std::vector<std::unique_ptr<ChildProcess>> starts;
    for (int i = 0; i < 20; ++i) starts.push_back(start(telvar_program()));
    for (std::size_t i = 0; i < starts.size(); ++i)
        EXPECT_EQ(starts[i]->wait_exit(), 0) << "start " << i << ": " << starts[i]->stderr_text();
    EXPECT_TRUE(first_->running());
    EXPECT_EQ(name_owner_pid(), first_->pid());
    EXPECT_TRUE(wait_window_prop(wid_, "mapped", "1"));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(count_reports("load"), 1) << "only the first instance ever showed a page";
}

// After a normal exit the name is free at once: the next start is the
// first instance again, whichever way the exit was requested.
class NameReleaseTest : public SingleInstanceProgramTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NameReleaseTest, ANewStartAfterANormalExitIsTheFirstInstance) {
    const bool through_page = GetParam();
    if (through_page) {
        set_root(scenario_url(own_origin(), {{"tag", "q"}, {"calls", json::array({{"quit_app", json::object()}}).dump()}}));
        auto program = start(telvar_program());
        EXPECT_EQ(program->wait_exit(), 0) << program->stderr_text();
        set_root("/presence.html");
    } else {
        ASSERT_NO_FATAL_FAILURE(start_first());
        first_->send_signal(SIGHUP);
        EXPECT_TRUE(first_->wait_for_line("exit-hooks-ran"));
        EXPECT_EQ(first_->wait_exit(), 0);
    }
    auto next = start(shell_probe_program());
    EXPECT_TRUE(next->wait_for_line("window-created main")) << "the new start handed over: " << next->stderr_text();
    const std::string wid = find_window(next->pid());
    ASSERT_FALSE(wid.empty());
    EXPECT_TRUE(wait_window_prop(wid, "mapped", "1"));
    EXPECT_EQ(name_owner_pid(), next->pid());
}

std::string exit_way(const ::testing::TestParamInfo<bool>& through_page) {
    return through_page.param ? "QuitAppFromThePage" : "ExitRequest";
}
INSTANTIATE_TEST_SUITE_P(ExitWays, NameReleaseTest, ::testing::Bool(), exit_way);

TEST_F(SingleInstanceProgramTest, APeerCallingByHandIsAHandOffOnlyWithTheRightBody) {
    ASSERT_NO_FATAL_FAILURE(start_first(telvar_program()));
    ASSERT_TRUE(hide_window(wid_));
    // Bodies other than "ass" are turned away before any action.
    const std::vector<std::vector<std::string>> wrong_bodies = {
        {"string:x"},
        {"array:string:x"},
        {"string:/", "array:string:x"},
        {"array:string:x", "string:/", "string:more"},
        {"array:int32:1", "string:/"},
    };
    for (const auto& body : wrong_bodies) {
        std::vector<std::string> argv{"/usr/bin/dbus-send", "--session", "--print-reply", std::string("--dest=") + kName,
                                      kPath, "org.SingleInstance.DBus.ExecuteCallback"};
        argv.insert(argv.end(), body.begin(), body.end());
        auto r = run_tool(argv);
        SCOPED_TRACE(body.front());
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_NE(r.err.find("org.freedesktop.DBus.Error.InvalidArgs"), std::string::npos) << r.err;
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(window_props(wid_)["mapped"], "0") << "a refused call must not show the window";
    ASSERT_TRUE(first_->running()) << first_->stderr_text();

    // Any argument vector with the right types brings the window forward,
    // answered with an empty reply.
    auto r = run_tool({"/usr/bin/gdbus", "call", "--session", "--dest", kName, "--object-path", kPath, "--method",
                       "org.SingleInstance.DBus.ExecuteCallback", "['x']", "/"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "()\n");
    EXPECT_TRUE(wait_window_prop(wid_, "mapped", "1"));
    EXPECT_EQ(count_reports("load"), 1);
    EXPECT_TRUE(first_->running());
}

// No session bus (nothing listens at the address) or an address that is no
// address at all: every start runs as a first instance and shows its window.
TEST_F(SingleInstanceProgramTest, WithoutAUsableBusEveryStartRunsAndShowsItsWindow) {
    const std::vector<std::string> addresses = {"unix:path=" + home_->path() + "/no-such-bus-socket",
                                                "this is not a bus address"};
    std::vector<std::unique_ptr<ChildProcess>> programs;
    for (const auto& address : addresses)
        for (int i = 0; i < 2; ++i) programs.push_back(start(telvar_program(), {}, {{"DBUS_SESSION_BUS_ADDRESS", address}}));
    for (std::size_t i = 0; i < programs.size(); ++i) {
        SCOPED_TRACE(addresses[i / 2]);
        const std::string wid = find_window(programs[i]->pid());
        ASSERT_FALSE(wid.empty()) << programs[i]->stderr_text();
        EXPECT_TRUE(wait_window_prop(wid, "mapped", "1"));
    }
    EXPECT_FALSE(wait_report([&](const json&) { return count_reports("load") == 4; }).is_null())
        << reports().dump();
    for (auto& p : programs) EXPECT_FALSE(p->wait_exit(100ms)) << p->stderr_text();
}

}  // namespace
}  // namespace telvar::test
