// The main window's web process ended from outside: the page comes back by
// itself, slower with every end in a row, and the bridge answers again.
#include <dirent.h>

#include <csignal>
#include <regex>
#include <thread>

#include "program_fixture.hpp"

namespace telvar::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Every process below `root` (the web process runs inside bubblewrap's
// processes, so not as a direct child) whose command name is `comm`.
std::vector<pid_t> descendants_named(pid_t root, const std::string& comm) {
    std::map<pid_t, std::pair<pid_t, std::string>> table;  // pid -> (parent, comm)
    DIR* proc = opendir("/proc");
    if (!proc) return {};
    while (dirent* e = readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        const std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
        const pid_t parent = std::atoi(stat.c_str() + close + 4);  // ") S ppid"
        table[std::atoi(e->d_name)] = {parent, stat.substr(open + 1, close - open - 1)};
    }
    closedir(proc);
    std::vector<pid_t> found;
    for (const auto& [pid, info] : table) {
        if (info.second != comm) continue;
        for (pid_t up = info.first; up > 1; up = table.count(up) ? table[up].first : 0) {
            if (up == root) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

// What the program has written to standard error so far.
std::string stderr_of(ChildProcess& program) {
    program.wait_exit(200ms);  // drains its output
    return program.stderr_text();
}

constexpr const char* kWebProcess = "WebKitWebProces";  // the kernel keeps 15 characters

class WebProcessTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        set_root(scenario_url(own_origin(), {{"tag", "w"}, {"calls", json::array({{"plugin:app|version", json::object()}}).dump()}}));
    }

    // Answered bridge calls of the page so far, one per document.
    int answered() const {
        int n = 0;
        for (const auto& r : reports_of("call", "w"))
            if (r.value("ok", false) && r["value"] == "0.21.0") ++n;
        return n;
    }
    bool wait_answered(int count, std::chrono::milliseconds timeout = kWaitDeadline) const {
        return !wait_report([&](const json&) { return answered() >= count; }, timeout).is_null();
    }
    // Kills the program's one web process as the kernel's OOM killer would.
    void kill_web_process(pid_t program) const {
        const auto end = std::chrono::steady_clock::now() + kWaitDeadline;
        std::vector<pid_t> found;
        while ((found = descendants_named(program, kWebProcess)).size() != 1 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(100ms);
        ASSERT_EQ(found.size(), 1u) << "the program's web process was not found";
        ASSERT_EQ(::kill(found.front(), SIGKILL), 0);
    }
};

TEST_F(WebProcessTest, ThePageComesBackWithAWorkingBridgeAndTheWindowStillAnswersASecondStart) {
    auto program = start(shell_probe_program());
    ASSERT_TRUE(wait_answered(1)) << program->stderr_text();
    ASSERT_NO_FATAL_FAILURE(kill_web_process(program->pid()));
    EXPECT_TRUE(wait_answered(2)) << "the page never came back: " << program->stderr_text();
    EXPECT_NE(stderr_of(*program).find("the web process of window main crashed"), std::string::npos)
        << program->stderr_text();
    ASSERT_TRUE(program->running());

    // The window is still the one a second start brings back.
    const std::string wid = find_window(program->pid());
    ASSERT_FALSE(wid.empty());
    ASSERT_TRUE(hide_window(wid));
    auto second = start(telvar_program());
    EXPECT_EQ(second->wait_exit(), 0) << second->stderr_text();
    EXPECT_TRUE(wait_window_prop(wid, "mapped", "1"));
    EXPECT_TRUE(program->running());
}

TEST_F(WebProcessTest, EndsInARowAreAnsweredWithGrowingDelays) {
    auto program = start(shell_probe_program());
    ASSERT_TRUE(wait_answered(1)) << program->stderr_text();
    const double expected[] = {0.5, 1.0, 2.0, 4.0};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const auto killed = std::chrono::steady_clock::now();
        ASSERT_NO_FATAL_FAILURE(kill_web_process(program->pid()));
        ASSERT_TRUE(wait_answered(i + 2)) << program->stderr_text();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - killed;
        EXPECT_GE(took.count(), expected[i]) << "reloaded before its delay";
    }
    std::vector<double> delays;
    const std::regex line("reloading its page in ([0-9.]+) s");
    const std::string err = stderr_of(*program);
    for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it)
        delays.push_back(std::stod((*it)[1]));
    EXPECT_EQ(delays, std::vector<double>(std::begin(expected), std::end(expected))) << err;
}

// The program's own exit ends its web processes too: no reload, no message,
// the exit hooks run and the status is 0.
TEST_F(WebProcessTest, AnExitIsNoCrash) {
    auto program = start(shell_probe_program());
    ASSERT_TRUE(wait_answered(1)) << program->stderr_text();
    program->send_signal(SIGHUP);
    EXPECT_TRUE(program->wait_for_line("exit-hooks-ran"));
    EXPECT_EQ(program->wait_exit(), 0);
    EXPECT_EQ(stderr_of(*program).find("reloading"), std::string::npos) << program->stderr_text();
}

}  // namespace
}  // namespace telvar::test
