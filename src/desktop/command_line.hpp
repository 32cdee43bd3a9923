// The process's own argument vector, for the facilities that read it
// themselves (single instance, deep links) instead of being handed main's.
#pragma once

#include <string>
#include <vector>

namespace telvar::desktop {

// Argument 0 first, each argument's bytes unchanged (not necessarily UTF-8).
// Read from /proc/self/cmdline; empty when that cannot be read.
std::vector<std::string> process_arguments();

// Whether `argv` (argument 0 first) asks for a start with the window
// hidden behind the tray icon ("--hidden" anywhere after argument 0).
bool hidden_start_requested(const std::vector<std::string>& argv);

// hidden_start_requested for this process, read once.
bool started_hidden();

}  // namespace telvar::desktop
