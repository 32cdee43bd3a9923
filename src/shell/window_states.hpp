// Maximising, minimising and showing a window, and asking for those states.
// A window manager does the work where one runs. Without one (a bare X
// server, as in kiosks and test displays) a maximise request would do
// nothing at all, so the shell stands in: maximising covers the work area
// of the window's monitor and remembers the rectangle it came from,
// minimising unmaps the window until it is shown again, and the state
// queries report what the shell did.
#pragma once

#include "shell/core.hpp"

namespace telvar::shell {

bool window_manager_present(GtkWidget* window);

void maximize_window(Core& core, WebviewEntry& entry);
void unmaximize_window(Core& core, WebviewEntry& entry);
void minimize_window(Core& core, WebviewEntry& entry);
// Shows the window, bringing a stood-in minimised one back.
void show_window(WebviewEntry& entry);
void present_window(WebviewEntry& entry);

bool window_is_maximized(WebviewEntry& entry);
// False on Wayland, which tells a program no window positions.
bool window_positions_known(GtkWidget* window);
bool window_is_minimized(WebviewEntry& entry);

}  // namespace telvar::shell
