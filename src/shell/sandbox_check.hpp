// Whether WebKit's web-process sandbox can start on this system. WebKit
// runs each web process (and its D-Bus proxy) through bubblewrap; where
// bubblewrap cannot set up its namespaces (restricted unprivileged user
// namespaces, many containers, a chroot) WebKit aborts the whole program
// instead of failing one page. A quick trial of bubblewrap before the first
// web process starts tells the two cases apart.
#pragma once

#include <string>

namespace telvar::shell {

// The bubblewrap WebKit starts (its path is built into WebKit).
inline constexpr const char* kBubblewrapPath = "/usr/bin/bwrap";

struct SandboxCheck {
    bool usable = false;
    std::string cause;  // why not, when not: e.g. "/usr/bin/bwrap exited with status 1"
};

// Runs `bwrap` as WebKit uses it: the root read-only, new IPC, network,
// PID and UTS namespaces, then `true`. Takes a few milliseconds.
SandboxCheck check_web_sandbox(const std::string& bwrap = kBubblewrapPath);

}  // namespace telvar::shell
