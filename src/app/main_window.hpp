// The program's one window, "main": frameless, on the service's address,
// with the offline notice injected into every document of its main frame.
// Closing it only hides it.
#pragma once

#include "base/result.hpp"
#include "shell/app.hpp"

namespace telvar::app {

inline constexpr const char* kMainWindowLabel = "main";

Status<> create_main_window(shell::AppHandle& app);

// Window-event listener for all windows: a close request hides the window
// and is cancelled. Other events are ignored.
void handle_close_request(shell::AppHandle& app, shell::Window& window, shell::WindowEvent& event);

// Shows the main window and gives it the focus; callable from any thread.
// A missing window is ignored.
void show_main_window(const shell::AppHandle& app);

}  // namespace telvar::app
