// Moving a frameless window with the pointer on a page's request. The
// request (the page's mousedown handler calling start_dragging) arrives
// after the press, through the web process; by then the button may be up
// again (a quick click, a touchpad tap). A move started then would follow
// the pointer with no button held until the next click, so a move starts
// only while the primary button is still down, from the press that the
// shell saw.
#pragma once

#include <gtk/gtk.h>

namespace telvar::shell {

// The primary button as the web view's events left it.
struct PrimaryButton {
    bool down = false;
    guint32 press_time = 0;
};

// Follows presses and releases of the primary button on `view`. `state`
// must outlive the view's signal handlers (it lives in the window's entry,
// which the window's destruction removes).
void track_primary_button(GtkWidget* view, PrimaryButton* state);

// Starts a window-manager move of `window` if the primary button is still
// down; otherwise does nothing.
void start_move_drag(GtkWindow* window, const PrimaryButton& state);

}  // namespace telvar::shell
