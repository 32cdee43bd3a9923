// Start-up: describe the application to the shell, build the built-in
// context on its own thread, build the application and run its event loop.
#pragma once

#include "base/result.hpp"
#include "shell/app.hpp"

namespace telvar::app {

// Never returns: the process ends from within the event loop. Failures
// before the loop runs end the process with status 101.
[[noreturn]] void run();

// The two halves of `run`, apart so that a test build can register a probe
// facility of its own in between: the application description with
// everything the program registers, and the rest of start-up.
shell::AppBuilder describe_application();
[[noreturn]] void run_application(shell::AppBuilder builder);

// Runs once on the GUI thread when the event loop is ready.
Status<> setup_application(shell::AppHandle& app);

}  // namespace telvar::app
