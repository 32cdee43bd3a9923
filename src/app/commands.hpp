// The program's own page commands: quit_app, get_pending_update and
// install_update. Calls reach the dispatcher only after the gate let them
// through.
#pragma once

#include "shell/app.hpp"

namespace telvar::app {

// Returns false for a name it does not have (names match exactly); the
// bridge then answers "Command NAME not found".
bool dispatch_page_command(shell::AppHandle& app, shell::PageCommand& call);

}  // namespace telvar::app
