// What ends the run from outside: the session or a service manager stopping
// the program (SIGTERM), Ctrl+C in a terminal (SIGINT), the terminal or the
// session going away (SIGHUP), and the loss of the display connection. Each
// goes through the normal exit path (exit hooks, exit status 0), as the
// tray's quit item does.
#pragma once

#include <memory>

namespace telvar::shell {

class Core;

// Installs the signal sources and the display-loss handler (GUI thread,
// before the event loop runs).
void watch_exit_triggers(const std::shared_ptr<Core>& core);

// Whether the run is ending because the display connection was lost: the
// window system can no longer be asked where the windows are.
bool display_connection_lost();

}  // namespace telvar::shell
