// The session bus lost or hung under the real program: losing it ends only
// what uses it, and a bus that does not answer holds up the start for a
// bounded time only.
#include <csignal>
#include <thread>

#include "program_fixture.hpp"

namespace telvar::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class BusLossTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(bus_->ok());
        set_root("/cue.html");
        // The daemon tells its own process id.
        auto r = run_tool({"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                           "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                           "org.freedesktop.DBus"});
        const auto space = r.out.find(' ');
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_NE(space, std::string::npos) << r.out;
        bus_pid_ = std::stoi(r.out.substr(space + 1));
    }
    void TearDown() override {
        if (bus_pid_ > 0) ::kill(bus_pid_, SIGCONT);  // a stopped daemon cannot end
    }

    int ticks() const {
        int n = 0;
        for (const auto& r : reports())
            if (r.value("type", "") == "tick" && r.value("version", "") == "0.21.0") ++n;
        return n;
    }
    // The page's bridge answers calls made from now on.
    bool bridge_answers() const {
        const int before = ticks();
        return !wait_report([&](const json&) { return ticks() >= before + 2; }).is_null();
    }
    // Asks the page to call quit_app; the program must end with 0 after
    // its exit hooks.
    void quit_through_the_page(ChildProcess& program) const {
        ASSERT_NO_FATAL_FAILURE(post_report({{"type", "cue"}, {"command", "quit_app"}}));
        EXPECT_TRUE(program.wait_for_line("exit-hooks-ran")) << program.stderr_text();
        EXPECT_EQ(program.wait_exit(), 0) << program.stderr_text();
    }

    pid_t bus_pid_ = -1;
};

TEST_F(BusLossTest, KillingTheBusLeavesTheProgramAndItsWindowRunning) {
    auto program = start(shell_probe_program());
    const std::string wid = find_window(program->pid());
    ASSERT_FALSE(wid.empty()) << program->stderr_text();
    ASSERT_TRUE(bridge_answers()) << program->stderr_text();

    ASSERT_EQ(::kill(bus_pid_, SIGKILL), 0);
    bus_pid_ = -1;
    EXPECT_FALSE(program->wait_exit(2s)) << "the program ended with the bus: " << program->stderr_text();
    EXPECT_EQ(window_props(wid)["mapped"], "1");
    EXPECT_TRUE(bridge_answers()) << program->stderr_text();
    ASSERT_NO_FATAL_FAILURE(quit_through_the_page(*program));
}

TEST_F(BusLossTest, AStoppedBusHoldsUpTheStartForABoundedTimeOnly) {
    ASSERT_EQ(::kill(bus_pid_, SIGSTOP), 0);
    const auto started = std::chrono::steady_clock::now();
    // With the accessibility bridge on, as on a desktop: it asks the session
    // bus through libdbus during GTK's start.
    auto program = start(shell_probe_program(), {}, {{"NO_AT_BRIDGE", std::nullopt}});
    EXPECT_TRUE(program->wait_for_line("window-created main")) << program->stderr_text();
    // Below libdbus's 25 s call time-out, which an unbounded wait would
    // sit out; the margin is for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    const std::string wid = find_window(program->pid());
    ASSERT_FALSE(wid.empty()) << program->stderr_text();
    EXPECT_TRUE(wait_window_prop(wid, "mapped", "1"));
    EXPECT_TRUE(bridge_answers()) << program->stderr_text();
    program->wait_exit(200ms);  // drains its output
    EXPECT_NE(program->stderr_text().find("the session bus did not answer"), std::string::npos)
        << program->stderr_text();

    // The bus comes back: the program goes on as it was, without it.
    ASSERT_EQ(::kill(bus_pid_, SIGCONT), 0);
    EXPECT_TRUE(bridge_answers()) << program->stderr_text();
    ASSERT_NO_FATAL_FAILURE(quit_through_the_page(*program));
}

}  // namespace
}  // namespace telvar::test
