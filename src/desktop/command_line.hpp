// The process's own argument vector, for the facilities that read it
// themselves (single instance, deep links) instead of being handed main's.
#pragma once

#include <string>
#include <vector>

namespace telvar::desktop {

// Argument 0 first, each argument's bytes unchanged (not necessarily UTF-8).
// Read from /proc/self/cmdline; empty when that cannot be read.
std::vector<std::string> process_arguments();

}  // namespace telvar::desktop
