/*
 * Carries out and reports window states in two ways: by GTK request when window_manager_present
 * finds a window manager to act on it, otherwise by moving, resizing or unmapping the window
 * directly. The direct path records its result in the entry's stand_in fields, and the state
 * queries combine those with what GDK and GTK report, so callers get one answer either way.
 * Window's query methods look their entry up by label on each call. The monitor functions at the
 * end give device pixels, except primary_work_area_size, which keeps GDK's logical units.
 */
#include "shell/window_states.hpp"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include "shell/main_thread.hpp"

namespace telvar::shell {
namespace {

// A window that is not realized yet has no GdkWindow; it reads as having no state bits set.
GdkWindowState gdk_state(WebviewEntry& e) {
    GdkWindow* gdk = gtk_widget_get_window(e.window);
    return gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
}

void state_changed(Core& core, WebviewEntry& e) {
    WindowEvent event{WindowEvent::Kind::StateChanged};
    core.raise_window_event(e, event);
}

// A call off the GUI thread gets null, just like a label that no longer exists, so GTK is never
// touched from another thread.
WebviewEntry* entry_of(const std::weak_ptr<Core>& weak, const std::string& label) {
    auto core = weak.lock();
    if (!core || !on_gui_thread()) return nullptr;
    return core->find(label);
}

}  // namespace

bool window_manager_present(GtkWidget* window) {
#ifdef GDK_WINDOWING_X11
    GdkScreen* screen = gtk_widget_get_screen(window);
    // An EWMH window manager announces the states it handles.
    if (GDK_IS_X11_SCREEN(screen))
        return gdk_x11_screen_supports_net_wm_hint(screen,
                                                   gdk_atom_intern_static_string("_NET_WM_STATE_MAXIMIZED_VERT"));
#endif
    (void)window;
    return true;
}

void maximize_window(Core& core, WebviewEntry& e) {
    GtkWindow* window = GTK_WINDOW(e.window);
    if (window_manager_present(e.window)) {
        gtk_window_maximize(window);
        return;
    }
    // A second request must stop here: it would read the work area as the window's normal
    // rectangle and lose the one to restore.
    if (e.stand_in.maximized) return;
    GdkRectangle normal{};
    gtk_window_get_position(window, &normal.x, &normal.y);
    gtk_window_get_size(window, &normal.width, &normal.height);
    // The window's centre picks the monitor: at x 1800 and 800 wide it is looked up at x 2200, so
    // a window straddling two monitors fills the one holding its middle.
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(gtk_widget_get_display(e.window),
                                                           normal.x + normal.width / 2, normal.y + normal.height / 2);
    // Nothing has been recorded up to this point, so giving up leaves the window in its normal
    // state.
    if (!monitor) return;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    // Marked first: the configure events that follow belong to a
    // maximised window.
    e.stand_in.maximized = true;
    e.stand_in.normal = normal;
    gtk_window_move(window, area.x, area.y);
    gtk_window_resize(window, area.width, area.height);
    state_changed(core, e);
}

void unmaximize_window(Core& core, WebviewEntry& e) {
    GtkWindow* window = GTK_WINDOW(e.window);
    if (window_manager_present(e.window)) {
        gtk_window_unmaximize(window);
        return;
    }
    if (!e.stand_in.maximized) return;
    e.stand_in.maximized = false;
    gtk_window_move(window, e.stand_in.normal.x, e.stand_in.normal.y);
    // GTK accepts only sizes above zero, hence the lower bound of 1.
    gtk_window_resize(window, std::max(1, e.stand_in.normal.width), std::max(1, e.stand_in.normal.height));
    state_changed(core, e);
}

void minimize_window(Core& core, WebviewEntry& e) {
    if (window_manager_present(e.window)) {
        gtk_window_iconify(GTK_WINDOW(e.window));
        return;
    }
    GdkWindow* gdk = gtk_widget_get_window(e.window);
    // An unmapped window is not marked minimised, since there is nothing on screen to hide.
    if (e.stand_in.minimized || !gdk || !gtk_widget_get_mapped(e.window)) return;
    // Unmapped below GTK: the widget stays shown, as an iconified window
    // does, and comes back on the next show or focus request.
    e.stand_in.minimized = true;
    gdk_window_hide(gdk);
    state_changed(core, e);
}

// The GdkWindow has to be mapped again by hand, because GTK still counts a stood-in minimised
// widget as shown and gtk_widget_show alone would do nothing for it.
void show_window(WebviewEntry& e) {
    if (e.stand_in.minimized) {
        e.stand_in.minimized = false;
        if (GdkWindow* gdk = gtk_widget_get_window(e.window)) gdk_window_show(gdk);
    }
    gtk_widget_show(e.window);
}

// Clearing the flag is enough here: presenting maps the GdkWindow again even when GTK already
// counts the widget as visible.
void present_window(WebviewEntry& e) {
    e.stand_in.minimized = false;
    gtk_window_present_with_time(GTK_WINDOW(e.window), GDK_CURRENT_TIME);
}

bool window_is_maximized(WebviewEntry& e) {
    // GDK's state changes as soon as the window system's word arrives; GTK's
    // own flag only once the window-state event has been handled, after the
    // configure events that came with it.
    return e.stand_in.maximized || (gdk_state(e) & GDK_WINDOW_STATE_MAXIMIZED) != 0 ||
           gtk_window_is_maximized(GTK_WINDOW(e.window)) != FALSE;
}

bool window_positions_known(GtkWidget* window) {
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(window))) return false;
#endif
    (void)window;
    return true;
}

bool window_is_minimized(WebviewEntry& e) {
    return e.stand_in.minimized || (gdk_state(e) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

// ---- Window ----------------------------------------------------------------------

std::optional<WindowSnapshot> Window::snapshot() const {
    WebviewEntry* e = entry_of(core_, label_);
    if (!e) return std::nullopt;
    GtkWindow* window = GTK_WINDOW(e->window);
    WindowSnapshot s;
    s.scale = std::max(1, gtk_widget_get_scale_factor(e->window));
    int w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(window, &w, &h);
    gtk_window_get_position(window, &x, &y);
    // GTK sizes are logical: 800 by 600 at scale 2 is reported as 1600 by 1200.
    s.inner_size = {w * s.scale, h * s.scale};
    // Without a GdkWindow or a monitor the work area stays 0 by 0, so callers must expect that
    // before the window is realized.
    if (GdkWindow* gdk = gtk_widget_get_window(e->window)) {
        if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(e->window), gdk)) {
            GdkRectangle area{};
            gdk_monitor_get_workarea(monitor, &area);
            s.monitor_work_area = {area.width * s.scale, area.height * s.scale};
        }
    }
    s.position_known = window_positions_known(e->window);
    // Where positions are unknown, outer_position keeps its zeros and position_known tells them
    // apart from a real origin.
    if (s.position_known) s.outer_position = {x * s.scale, y * s.scale};
    s.maximized = window_is_maximized(*e);
    s.minimized = window_is_minimized(*e);
    s.fullscreen = (gdk_state(*e) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    s.decorated = gtk_window_get_decorated(window) != FALSE;
    s.visible = gtk_widget_get_visible(e->window) != FALSE;
    return s;
}

bool Window::is_maximized() const {
    WebviewEntry* e = entry_of(core_, label_);
    return e && window_is_maximized(*e);
}

bool Window::is_minimized() const {
    WebviewEntry* e = entry_of(core_, label_);
    return e && window_is_minimized(*e);
}

namespace {

// Each monitor's rectangle as `read` gives it, in device pixels.
std::vector<Rect> monitor_rects(void (*read)(GdkMonitor*, GdkRectangle*)) {
    std::vector<Rect> areas;
    GdkDisplay* display = gdk_display_get_default();
    // No display, or a call off the GUI thread, gives an empty list.
    if (!display || !on_gui_thread()) return areas;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle g{};
        read(monitor, &g);
        const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
        // The origin is scaled by the monitor's own factor too: x 1920 at scale 2 becomes 3840.
        areas.push_back({g.x * scale, g.y * scale, g.width * scale, g.height * scale});
    }
    return areas;
}

}  // namespace

std::vector<Rect> connected_monitors() { return monitor_rects(gdk_monitor_get_geometry); }

std::vector<Rect> monitor_work_areas() { return monitor_rects(gdk_monitor_get_workarea); }

std::optional<Size> primary_work_area_size() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // Some displays name no primary monitor, as on Wayland; the first one listed then stands in.
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    GdkRectangle g{};
    gdk_monitor_get_workarea(monitor, &g);
    // An empty work area counts as unknown, so a returned size is positive in both directions.
    if (g.width <= 0 || g.height <= 0) return std::nullopt;
    return Size{g.width, g.height};
}

}  // namespace telvar::shell
