#include "shell/window_drag.hpp"

namespace telvar::shell {
namespace {

constexpr guint kPrimaryButton = 1;

gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* state = static_cast<PrimaryButton*>(data);
    if (event->button != kPrimaryButton) return FALSE;
    if (event->type == GDK_BUTTON_PRESS) {
        state->down = true;
        state->press_time = event->time;
    } else if (event->type == GDK_BUTTON_RELEASE) {
        state->down = false;
    }
    return FALSE;  // the page gets every event as before
}

}  // namespace

void track_primary_button(GtkWidget* view, PrimaryButton* state) {
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button), state);
    g_signal_connect(view, "button-release-event", G_CALLBACK(on_button), state);
}

void start_move_drag(GtkWindow* window, const PrimaryButton& state) {
    if (!state.down) return;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (gdk == nullptr || pointer == nullptr) return;
    // The release may still be on its way to us: ask the server for the
    // button's state now as well.
    GdkModifierType mask{};
    gdk_device_get_state(pointer, gdk, nullptr, &mask);
    if ((mask & GDK_BUTTON1_MASK) == 0) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The press's time lets the window manager (or GTK's own emulation)
    // match the move to the press that began it.
    gtk_window_begin_move_drag(window, static_cast<gint>(kPrimaryButton), x, y, state.press_time);
}

}  // namespace telvar::shell
