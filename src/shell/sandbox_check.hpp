// Whether WebKit's web-process sandbox can start on this system. WebKit
// runs each web process (and its D-Bus proxy) through bubblewrap; where
// bubblewrap cannot set up its namespaces (restricted unprivileged user
// namespaces, many containers, a chroot) WebKit aborts the whole program
// instead of failing one page. A quick trial of bubblewrap before the first
// web process starts tells the two cases apart.
#pragma once

#include <string>
#include <vector>

namespace telvar::shell {

// The bubblewrap WebKit starts (its path is built into WebKit).
inline constexpr const char* kBubblewrapPath = "/usr/bin/bwrap";

struct SandboxCheck {
    bool usable = false;
    std::string cause;  // why not, when not: e.g. "/usr/bin/bwrap exited with status 1"
};

// Runs `bwrap` as WebKit uses it: the root read-only, new IPC, network,
// PID and UTS namespaces, then `true`. Takes a few milliseconds.
// `environment` is the trial's environment ("NAME=value"); empty means this
// process's own.
SandboxCheck check_web_sandbox(const std::string& bwrap = kBubblewrapPath,
                               const std::vector<std::string>& environment = {});

// Starts the trial of kBubblewrapPath on a thread of its own, so that it runs
// while the program starts; the web context waits for its answer. The trial
// gets a copy of the environment as it is now and reads nothing of the
// process's own later. Call it once, early; later calls do nothing.
void start_web_sandbox_check();

// The trial's answer: the one start_web_sandbox_check started (waiting for
// it), or else a trial run here and now.
SandboxCheck web_sandbox_check();

}  // namespace telvar::shell
