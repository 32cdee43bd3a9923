// Daily use of the real program: the autostart entry the service's page
// writes and removes, a start into the tray with --hidden, and a service
// that does not answer at start.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "program_fixture.hpp"

namespace telvar::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kWatcher = std::string(TELVAR_TEST_SUPPORT_DIR) + "/sni_watcher.py";

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A service that takes each connection and drops it at once: every load
// fails, and the times of the tries are kept.
class DroppingService {
public:
    DroppingService() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // not inherited by the program
        // Its connections must not keep the real service from the port.
        const int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 50) != 1) continue;
                const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                // The client's hello is read before the connection is closed,
                // so the close is an orderly end of the stream: a reset in the
                // middle of the handshake makes the TLS module of WebKit's
                // network process (glib-networking 2.74) print a GObject
                // critical now and then. The real service binds the port
                // later all the same (it reuses addresses in TIME_WAIT).
                pollfd hello{c, POLLIN, 0};
                char buffer[4096];
                if (poll(&hello, 1, 1000) == 1) (void)!read(c, buffer, sizeof buffer);
                shutdown(c, SHUT_RDWR);
                close(c);
                std::lock_guard lock(mutex_);
                accepted_.push_back(std::chrono::steady_clock::now());
            }
        });
    }
    ~DroppingService() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    int port() const { return port_; }
    std::vector<std::chrono::steady_clock::time_point> accepted() const {
        std::lock_guard lock(mutex_);
        return accepted_;
    }
    // The tries: connections closer than half a second count as one (the
    // network stack may open more than one per load).
    std::vector<std::chrono::steady_clock::time_point> tries() const {
        std::lock_guard lock(mutex_);
        std::vector<std::chrono::steady_clock::time_point> found;
        for (auto t : accepted_)
            if (found.empty() || t - found.back() > std::chrono::milliseconds(500)) found.push_back(t);
        return found;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::chrono::steady_clock::time_point> accepted_;
};

class DailyUseTest : public OwnDisplayProgramTest {};

TEST_F(DailyUseTest, AnUnreachableServiceIsTriedAgainWithGrowingPausesAndLoadsOnceItAnswers) {
    DroppingService down;
    ASSERT_NE(down.port(), 0);
    const std::string address = "https://127.0.0.1:" + std::to_string(down.port()) + "/";
    auto program = start(telvar_program(), {}, {{"TELVAR_TEST_FRONTEND_ADDRESS", address}});
    // Eleven seconds of tries: after 1, 2 and 4 s of pause the fourth one
    // is made about 7 s after the first.
    const auto end = std::chrono::steady_clock::now() + 60s;
    auto tries = down.tries();
    while ((tries.empty() || std::chrono::steady_clock::now() - tries[0] < 11s) &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(100ms);
        tries = down.tries();
    }
    std::string connections;
    for (auto t : down.accepted()) connections += std::to_string(std::chrono::duration<double>(t - tries[0]).count()) + " ";
    SCOPED_TRACE("connections at " + connections);
    ASSERT_GE(tries.size(), 4u) << program->stderr_text();
    // WebKit may open a connection of its own before the first load's: the
    // doubling shows in the last pauses, 2 s and then 4 s (a load itself
    // takes a moment on a busy machine).
    std::vector<double> pauses;
    for (std::size_t i = 1; i < tries.size(); ++i)
        pauses.push_back(std::chrono::duration<double>(tries[i] - tries[i - 1]).count());
    ASSERT_GE(pauses.size(), 3u);
    const double two = pauses[pauses.size() - 2];
    const double four = pauses.back();
    EXPECT_GE(two, 1.8);
    EXPECT_LT(two, 4.5);
    EXPECT_GE(four, 3.6);
    EXPECT_LT(four, 7.0);
    EXPECT_GE(pauses.front(), 0.4) << "no try follows a failure at once";

    // The service comes up on the same address: its page loads at the next try.
    down.stop();
    SpawnOptions options = command(
        {"/usr/bin/env", "python3", std::string(TELVAR_SOURCE_DIR) + "/tests/app/page_server.py", "--dir",
         std::string(TELVAR_SOURCE_DIR) + "/tests/app/pages", "--cert", pki_ + "/server.pem", "--key",
         pki_ + "/server.key", "--port", std::to_string(down.port())});
    ChildProcess up(options);
    ASSERT_TRUE(up.wait_for_line("PORT ", 10s)) << up.stderr_text();
    bool loaded = false;
    const auto load_end = std::chrono::steady_clock::now() + 40s;
    while (!loaded && std::chrono::steady_clock::now() < load_end) {
        auto r = run_command(command({"/usr/bin/curl", "-s", "--cacert", pki_ + "/ca.pem", address + "__reports"}));
        auto seen = json::parse(r.out, nullptr, false);
        if (seen.is_array())
            for (const auto& report : seen) loaded = loaded || report.value("type", "") == "load";
        if (!loaded) std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(loaded) << "the service's page never loaded: " << program->stderr_text();
    EXPECT_TRUE(program->running());
}

TEST_F(DailyUseTest, ThePageSwitchesTheAutostartEntryWhichStartsTheInstalledProgramHidden) {
    // Run as an AppImage would: the entry names the image, not the program
    // inside it. A path with a blank and a quote shows the quoting.
    const std::string image = home_->path() + "/Apps dir/TEL\"VAR.AppImage";
    set_root("/notify.html?cases=autostart");
    auto program = start(telvar_program(), {}, {{"APPIMAGE", image}});
    const std::string entry = home_->path() + "/config/autostart/com.telvar.app.desktop";
    ASSERT_FALSE(wait_report([](const json& r) { return r.value("type", "") == "autostart-enabled"; }, 30s).is_null())
        << program->stderr_text();
    const std::string text = read_file(entry);
    EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExec=\"" + home_->path() + "/Apps dir/TEL\\\\\"VAR.AppImage\" --hidden\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nName=TELVAR\n"), std::string::npos) << text;
    // The desktop's own parser reads the same command line back.
    auto parsed = run_tool({"/usr/bin/python3", "-c",
                            "import sys, gi\n"
                            "gi.require_version('GLib', '2.0')\n"
                            "from gi.repository import GLib\n"
                            "import json\n"
                            "entry = GLib.KeyFile()\n"
                            "entry.load_from_file(sys.argv[1], GLib.KeyFileFlags.NONE)\n"
                            "line = entry.get_string('Desktop Entry', 'Exec')\n"
                            "print(json.dumps(GLib.shell_parse_argv(line)[1]))",
                            entry});
    EXPECT_EQ(json::parse(parsed.out, nullptr, false), json({image, "--hidden"})) << parsed.out << parsed.err;

    ASSERT_FALSE(wait_report([](const json& r) { return r.value("type", "") == "cases-done"; }, 30s).is_null());
    auto cases = reports_of("case");
    ASSERT_EQ(cases.size(), 1u);
    EXPECT_EQ(cases[0]["value"], json({{"before", false}, {"enabled", true}, {"after", false}})) << cases[0].dump();
    EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(DailyUseTest, AHiddenStartShowsOnlyTheTrayIconUntilASecondStart) {
    SpawnOptions options = command({"/usr/bin/python3", kWatcher, "serve"});
    options.env = program_env();
    ChildProcess watcher(options);
    ASSERT_EQ(watcher.read_line(10s).value_or("<nothing>"), "ready") << watcher.stderr_text();
    set_root("/presence.html");
    auto program = start(telvar_program(), {"--hidden"});
    ASSERT_TRUE(watcher.wait_for_line("registered ", 15s)) << program->stderr_text();
    ASSERT_FALSE(wait_report([](const json& r) { return r.value("type", "") == "load"; }, 30s).is_null())
        << "the page loads behind the tray: " << program->stderr_text();
    // A hidden window may have no X window yet: look briefly, without
    // failing when there is none.
    const auto found = run_command(command({TELVAR_X11_PROBE, "find", std::to_string(program->pid()), "2"}), 30s);
    if (found.ok()) {
        std::string wid = found.out;
        while (!wid.empty() && (wid.back() == '\n' || wid.back() == ' ')) wid.pop_back();
        EXPECT_EQ(window_props(wid)["mapped"], "0") << "the window stays hidden";
    }

    auto second = start(telvar_program());
    EXPECT_EQ(second->wait_exit(15s), 0) << second->stderr_text();
    const std::string shown = find_window(program->pid());
    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(wait_window_prop(shown, "mapped", "1")) << "a second start shows the window";
    EXPECT_TRUE(program->running());
}

// GNOME shows no tray icons: a start into the tray there would leave the
// program running unseen, so the window comes up (minimised where a window
// manager can do that) once the bus has said that no tray host is there.
TEST_F(DailyUseTest, AHiddenStartWithoutATrayHostShowsTheWindowAfterAll) {
    set_root("/presence.html");
    auto program = start(telvar_program(), {"--hidden"});
    ASSERT_FALSE(wait_report([](const json& r) { return r.value("type", "") == "load"; }, 30s).is_null())
        << program->stderr_text();
    // The toplevel's X window may be made only when it is shown: look for it
    // anew until it is there and mapped.
    bool mapped = false;
    for (auto end = std::chrono::steady_clock::now() + 40s; !mapped && std::chrono::steady_clock::now() < end;) {
        const std::string wid = find_window(program->pid());
        mapped = !wid.empty() && window_props(wid)["mapped"] == "1";
        if (!mapped) std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(program->running());
    if (!mapped) {
        program->send_signal(SIGTERM);  // for its standard error
        (void)program->wait_exit(15s);
    }
    EXPECT_TRUE(mapped) << "no tray host: the window must not stay hidden; " << program->stderr_text();
}

}  // namespace
}  // namespace telvar::test
