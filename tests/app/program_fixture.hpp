// Runs the real program (or the probe build of it) against a local HTTPS
// page server with a test CA, in a throw-away home, and reads back what the
// page reported.
#pragma once

#include <gtest/gtest.h>

#include <csignal>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.hpp"

namespace telvar::test {
using namespace ::telvar::desktop::test;

inline SpawnOptions command(std::vector<std::string> argv) {
    SpawnOptions options;
    options.argv = std::move(argv);
    return options;
}

// An X server of the test's own. Tests running in parallel on one display
// take its one keyboard focus from each other and slow down each other's
// windows; a test that checks the focus, or starts programs in bursts,
// takes a display for itself. While it lives it is DISPLAY of this process
// and so of everything the process starts.
class OwnDisplay {
public:
    // `extra_args` go to Xvfb, e.g. "-noreset" to keep monitors set with
    // xrandr while no client is connected.
    explicit OwnDisplay(const std::vector<std::string>& extra_args = {});
    ~OwnDisplay();  // ends the server (letting it remove its socket and lock)
    OwnDisplay(const OwnDisplay&) = delete;
    OwnDisplay& operator=(const OwnDisplay&) = delete;
    bool ok() const { return !name_.empty(); }
    std::string error() const;

private:
    std::unique_ptr<ChildProcess> server_;
    std::string name_;
    std::optional<std::string> previous_;
};

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override;

    // Environment for the program: hermetic directories, the page server
    // as the frontend, its certificate trusted, a private session bus.
    std::map<std::string, std::optional<std::string>> program_env() const;
    std::unique_ptr<ChildProcess> start(const std::string& program, std::vector<std::string> args = {},
                                        std::map<std::string, std::optional<std::string>> extra_env = {});

    // Every report so far (JSON objects only). A page server that does not
    // answer adds a test failure.
    nlohmann::json reports() const;
    // Stores a report as a page would (a cue for pages that wait for one).
    void post_report(const nlohmann::json& report) const;
    // Makes "/" of the page server redirect to `location` (a path such as
    // "/bridge.html?..." or a whole address).
    void set_root(const std::string& location) const;
    std::string own_origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
    // Reports of one type (and tag, when given), in arrival order.
    std::vector<nlohmann::json> reports_of(const std::string& type, const std::string& tag = "") const;
    // Waits until a report satisfies `pred`; returns it or null on time-out.
    nlohmann::json wait_report(const std::function<bool(const nlohmann::json&)>& pred,
                               std::chrono::milliseconds timeout = kWaitDeadline) const;
    int count_reports(const std::string& type) const;

    // x11_probe helpers. Each checks the probe's status: a probe that
    // failed or did not finish adds a test failure that says so, and its
    // output is not read.
    std::string find_window(pid_t pid) const;
    // The window's properties; empty (and a test failure) when the probe
    // failed.
    std::map<std::string, std::string> window_props(const std::string& wid) const;
    // The same without the failure: nullopt and the probe's failure text in
    // `error`, for waits that ask again.
    std::optional<std::map<std::string, std::string>> try_window_props(const std::string& wid,
                                                                       std::string* error = nullptr) const;
    // A numeric property of window_props; nullopt (and a test failure
    // naming it) when it is missing or no number.
    std::optional<long> window_number(const std::string& wid, const std::string& key) const;
    // Runs x11_probe with `args`; returns whether it succeeded.
    bool x11(const std::vector<std::string>& args) const;
    // Waits until the window's property `key` (as window_props reads it)
    // has `value`.
    bool wait_window_prop(const std::string& wid, const std::string& key, const std::string& value,
                          std::chrono::milliseconds timeout = kWaitDeadline) const;
    // Closes the window as the window manager would and waits until it is
    // hidden.
    bool hide_window(const std::string& wid) const;

    // Focus as pages/presence.html reports it. The page numbers its reports:
    // next_report_seq() is the number its next report will carry at least.
    std::size_t next_report_seq() const;
    // Waits for a "focus" report numbered `from` or later.
    bool wait_page_focused(std::size_t from, std::chrono::milliseconds timeout = kWaitDeadline) const;
    // Waits until the page's latest report says it has no focus.
    bool wait_page_unfocused(std::chrono::milliseconds timeout = kWaitDeadline) const;
    // With no window manager the X server gives the keyboard to the window
    // under the pointer, which rests at the centre of the 1920 x 1080 test
    // screen. Shrinking the window to its minimum moves it away from the
    // pointer; giving the keyboard back to the window under the pointer
    // (the program focuses its window when it restores it) then takes the
    // focus from it: from then on only an explicit focus request gives it
    // back. Returns whether the page lost the focus.
    bool take_focus_away(const std::string& wid) const;

    // Runs a tool to its end in the program's environment (its bus, its home).
    CommandResult run_tool(std::vector<std::string> argv, std::chrono::milliseconds timeout = kWaitDeadline) const;

    std::unique_ptr<OwnDisplay> display_;  // first: it outlives every program of the test
    std::unique_ptr<TempDir> home_;
    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<ChildProcess> server_;
    std::string pki_;
    int port_ = 0;
    int second_port_ = 0;  // another https origin on the same host
};

// A ProgramTest on an X server of its own (see OwnDisplay).
class OwnDisplayProgramTest : public ProgramTest {
protected:
    void SetUp() override;
};

// `value` percent-encoded for a query parameter (everything but letters,
// digits and "-_.~").
std::string query_value(const std::string& value);

// The address of pages/bridge.html on `origin` with its query parameters
// (values are percent-encoded here).
std::string scenario_url(const std::string& origin, const std::vector<std::pair<std::string, std::string>>& params);

// The lines of a program's standard error that fail a test: GLib, GTK and
// Gdk CRITICALs (any log domain) and WARNINGs of the program's own code,
// except the documented noise of other libraries.
std::vector<std::string> stderr_faults(const std::string& text);

std::string telvar_program();
// The probe build of the program (shell_probe.cpp); besides SIGUSR1 (show),
// SIGUSR2 (maximise) and SIGWINCH (minimise) it takes these two.
std::string shell_probe_program();
inline int unmaximize_signal() { return SIGRTMIN + 1; }
inline int task_exit_signal() { return SIGRTMIN + 2; }  // exit(0) from a task-pool thread

}  // namespace telvar::test
