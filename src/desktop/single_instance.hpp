// One running instance per login, enforced through a well-known name on the
// D-Bus session bus. The first start owns the name and serves the hand-off
// method; a later start calls that method with its command line and working
// directory and then ends.
//
// The wire contract is shared with other builds of the program and is fixed:
//   bus name     <identifier>.SingleInstance
//   object path  derived from the bus name (single_instance_object_path)
//   interface    org.SingleInstance.DBus
//   method       ExecuteCallback(in as argv, in s cwd), empty reply
//
// Beside it the same object serves org.freedesktop.Application (the
// freedesktop Desktop Entry standard, "D-Bus Activation"): Activate and
// Open carry the second start's activation token in their platform data,
// which ExecuteCallback has no room for. A second start tries that first and
// falls back to ExecuteCallback for a running instance of an older build.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace telvar::desktop {

inline constexpr std::string_view kSingleInstanceInterface = "org.SingleInstance.DBus";
inline constexpr std::string_view kSingleInstanceMethod = "ExecuteCallback";
inline constexpr std::string_view kApplicationInterface = "org.freedesktop.Application";

// identifier + ".SingleInstance"; the identifier is used unchanged.
std::string single_instance_bus_name(std::string_view identifier);

// Every "." becomes "/", then every "-" becomes "_", then a "/" is put in
// front unless the text already begins with one.
std::string single_instance_object_path(std::string_view bus_name);

// The argument vector as D-Bus strings: bytes that are not UTF-8 become
// U+FFFD, so any command line can be sent.
std::vector<std::string> handoff_argv(const std::vector<std::string>& argv);

// The working directory as UTF-8, or "" when it cannot be determined or its
// path is not valid UTF-8.
std::string handoff_cwd();

enum class StartOutcome {
    Primary,     // this process owns the name and serves hand-offs
    Secondary,   // another instance runs; the hand-off was made (or tried): exit with 0
    NoBus,       // no usable session bus: run without enforcement
    Unenforced,  // connected, but the name could not be claimed: run without enforcement
};

const char* to_string(StartOutcome outcome);

// What a launcher handed a start to let its window take the focus: the
// xdg-activation token (XDG_ACTIVATION_TOKEN, Wayland) and the startup
// notification id (DESKTOP_STARTUP_ID, X11). Either may be empty.
struct ActivationTokens {
    std::string activation_token;
    std::string startup_id;
    // The one to present with: the xdg-activation token where there is one.
    const std::string& preferred() const { return activation_token.empty() ? startup_id : activation_token; }
};

// The tokens in this process's environment when it started. Read once, at
// the first call, which start-up makes before GTK takes and clears them.
const ActivationTokens& start_up_activation_tokens();

// One hand-off as the running instance receives it.
struct Handoff {
    enum class Via { ExecuteCallback, Activate, Open };
    Via via = Via::ExecuteCallback;
    std::vector<std::string> argv;  // ExecuteCallback: the whole argument vector, argument 0 first
    std::string cwd;                // ExecuteCallback: the working directory, or ""
    std::vector<std::string> uris;  // Open: the links to open
    ActivationTokens tokens;        // Activate and Open: from the platform data
};

// Called on the hand-off worker thread, never on the GUI thread, once per
// hand-off call and one call at a time. It must only post work to the GUI
// thread. The method's reply is sent when it returns.
using HandoffAction = std::function<void(Handoff handoff)>;

class SingleInstance {
public:
    SingleInstance();
    ~SingleInstance();  // release(), if it has not run yet
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Runs the start-up check once. `argv` is the raw argument vector of this
    // process, argument 0 first. In a second instance it blocks until the
    // running instance answers: a sole argument goes out with Open, none or
    // several with Activate, `tokens` in the platform data of either; a
    // running instance without that interface gets ExecuteCallback(argv,
    // cwd) instead. Every wait on the bus is bounded: a connection by
    // connect_timeout_ms, RequestName and each hand-off call's reply by
    // handoff_timeout_ms.
    StartOutcome start(std::string_view identifier, const std::vector<std::string>& argv,
                       HandoffAction on_handoff, const ActivationTokens& tokens = {});

    // Serve ExecuteCallback alone, as builds before org.freedesktop.Application
    // did; before start(). For tests of the fallback.
    void serve_execute_callback_only();

    // At exit, first thing: gives the name back (waiting for the bus to
    // answer; errors ignored), then stops the hand-off worker. Does nothing
    // unless this process owns the name; safe to call more than once.
    void release();

    // The bus name, recorded by start() whatever its outcome.
    const std::string& bus_name() const;
    bool owns_name() const;

    // Bound on the second instance's wait for the reply, and on the wait
    // for the bus's answer to RequestName.
    static constexpr int handoff_timeout_ms = 5000;
    // Bound on the wait for a connection to the session bus: a bus that
    // does not answer within it counts as no bus.
    static constexpr int connect_timeout_ms = 3000;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace telvar::desktop
