// The program's one window, "main": frameless, on the service's address,
// with the offline notice injected into every document of its main frame.
// Closing it only hides it (or minimises it where no tray shows the icon).
#pragma once

#include <chrono>
#include <functional>

#include "base/result.hpp"
#include "shell/app.hpp"

namespace telvar::app {

inline constexpr const char* kMainWindowLabel = "main";

Status<> create_main_window(shell::AppHandle& app);

// Window-event listener for all windows: a close request hides the window
// (minimises it while no tray host shows the tray icon) and is cancelled.
// Other events are ignored.
void handle_close_request(shell::AppHandle& app, shell::Window& window, shell::WindowEvent& event);

// Runs `then` once on the GUI thread when the main window's first load has
// finished or failed, or `bound` after this call at the latest (a web
// process that never answers), or at once when there is no main window.
// What the first page does not need waits for it this way.
void after_first_load(const shell::AppHandle& app, std::function<void()> then,
                      std::chrono::milliseconds bound = std::chrono::milliseconds(3000));

// Runs `then` once on the GUI thread after the main window has drawn the
// first frame that follows its first load's end, or `bound` after that end
// at the latest (a hidden window draws nothing). Work on the GUI thread
// before that frame would keep the loaded page off the screen; what the
// user need not see first waits for it this way.
void after_first_frame(const shell::AppHandle& app, std::function<void()> then,
                       std::chrono::milliseconds bound = std::chrono::milliseconds(1000));

// Shows the main window and gives it the focus; callable from any thread.
// A missing window is ignored.
void show_main_window(const shell::AppHandle& app);
// After a hidden start: where no tray host shows the icon (GNOME by
// default), or no icon could be made, the window is shown minimised once
// that is known, so that the running program stays in the dock and the
// window switcher instead of running unseen.
void keep_hidden_start_reachable(const shell::AppHandle& app);

// The same on behalf of a launcher, tray host or notification server that
// passed an activation token (empty: none); see shell::Window::present.
void present_main_window(const shell::AppHandle& app, std::string activation_token);

}  // namespace telvar::app
