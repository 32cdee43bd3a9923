// Starting the desktop's launcher programs (xdg-open and its kin) detached
// from the program: they outlive it and never become its children.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace telvar::desktop {

// Whether this runs on Windows Subsystem for Linux, from the kernel's texts:
// "microsoft" in the lower-cased release (/proc/sys/kernel/osrelease) or,
// when not there or unreadable (nullopt), in the lower-cased version
// (/proc/version); and not inside a Docker container (no /.dockerenv, no
// "docker" in /proc/self/cgroup).
struct WslFacts {
    std::optional<std::string> osrelease;
    std::optional<std::string> version;
    bool dockerenv = false;
    std::string cgroup;
};
bool wsl_from(const WslFacts& facts);
// Read from this machine once, at the first call, and remembered.
bool running_on_wsl();

// The launchers to try for `url`, in order: wslview (on WSL only),
// xdg-open, gio open, gnome-open, kde-open. The address is one argument of
// its own in every command line; no shell is involved.
std::vector<std::vector<std::string>> launcher_commands(const std::string& url, bool wsl);

// Starts argv[0] (looked up in PATH unless it contains a "/") with the other
// elements as its arguments: in a new session, with standard input, output
// and error on the null device, through an intermediate process that exits
// at once. Succeeds once the program has been executed; its exit status is
// not observed. The program gets child_environment_of_this_process(): the
// desktop's environment and directory also when we run from an AppImage.
// Fails with the operating system's text ("No such file or
// directory", "Permission denied", ...).
Status<> start_detached(const std::vector<std::string>& argv);

// Tries each command in order and stops at the first that starts; fails with
// the last attempt's text.
Status<> start_first(const std::vector<std::vector<std::string>>& commands);

}  // namespace telvar::desktop
