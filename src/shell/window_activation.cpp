#include "shell/window_activation.hpp"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include "shell/window_states.hpp"

namespace telvar::shell {

std::optional<std::uint32_t> startup_id_time(std::string_view startup_id) {
    const auto at = startup_id.rfind("_TIME");
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view digits = startup_id.substr(at + 5);
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    std::uint64_t time = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        time = time * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (time == 0 || time > 0xffffffffu) return std::nullopt;
    return static_cast<std::uint32_t>(time);
}

void present_with_token(WebviewEntry& e, const std::string& token) {
    GtkWindow* window = GTK_WINDOW(e.window);
    GdkDisplay* display = gtk_widget_get_display(e.window);
    show_window(e);
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(display)) {
        // GTK sends the display's startup notification id with the next
        // focus request and then forgets it; without one it asks the
        // compositor for a token of its own, which only an application
        // that has the focus gets honoured.
        if (!token.empty()) gdk_wayland_display_set_startup_notification_id(display, token.c_str());
        gtk_widget_realize(e.window);
        if (GdkWindow* gdk = gtk_widget_get_window(e.window)) gdk_window_focus(gdk, GDK_CURRENT_TIME);
        e.stand_in.minimized = false;
        gtk_widget_grab_focus(GTK_WIDGET(e.view));
        return;
    }
#endif
    std::uint32_t time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display) && !token.empty()) {
        // Sets _NET_STARTUP_ID on the window and ends the launcher's
        // startup notification.
        gtk_window_set_startup_id(window, token.c_str());
        if (auto t = startup_id_time(token)) time = *t;
    }
#endif
    e.stand_in.minimized = false;
    gtk_window_present_with_time(window, time);
    gtk_widget_grab_focus(GTK_WIDGET(e.view));
}

}  // namespace telvar::shell
