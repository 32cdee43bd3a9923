// The update work's own task pool: checks, downloads and installs wait on
// the network for as long as a slow server needs, so they never run on the
// shared task pool, where a few stalled servers would leave the page's
// other commands (window state, notifications, opener, path) unanswered.
#pragma once

#include <cstddef>
#include <functional>

#include "shell/facility.hpp"

namespace telvar::app {

// Update work beyond this many tasks waits for a free one.
inline constexpr std::size_t kUpdateThreads = 4;

// Runs `task` on the update pool.
void spawn_update_task(std::function<void()> task);

// A page command that runs on the update pool: the handler is taken off the
// GUI thread as an asynchronous command is, onto the update pool instead.
shell::CommandDef update_command(std::vector<bridge::ArgSpec> args, shell::CommandHandler handler);

}  // namespace telvar::app
