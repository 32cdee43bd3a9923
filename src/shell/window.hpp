// Windows by label: how they are described, the events they raise and the
// requests other code may make of them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace telvar::shell {

struct Size {
    int width = 0;
    int height = 0;
};
struct Position {
    int x = 0;
    int y = 0;
};

// A rectangle in physical pixels, virtual-screen coordinates.
struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// A window's live geometry and states, in physical pixels.
struct WindowSnapshot {
    int scale = 1;  // physical pixels per logical pixel
    Size inner_size;
    Position outer_position;
    // Wayland tells a program no window positions: there outer_position
    // means nothing.
    bool position_known = true;
    // The work area of the window's monitor: a maximised window's size.
    Size monitor_work_area;
    bool maximized = false;
    bool minimized = false;
    bool fullscreen = false;
    bool decorated = true;
    bool visible = false;
};

struct WindowDesc {
    std::string label;
    std::string path = "/";  // application path, resolved against the frontend address
    std::string title;
    Size inner_size{800, 600};
    std::optional<Size> min_inner_size;
    bool resizable = true;
    bool decorations = true;
    bool visible = true;
    // The web view's own start-up scripts, main frame only, run after all others.
    std::vector<std::string> init_scripts;
};

struct WindowEvent {
    enum class Kind { CloseRequested, Resized, Moved, Focused, Unfocused, StateChanged, Destroyed };
    Kind kind;
    Size size{};           // Resized: the new inner size
    Position position{};   // Moved: the new outer position
    // CloseRequested: a listener sets this to keep the window open.
    bool prevent_close = false;
};

class Core;

// A light handle naming a window. Every request may be made from any
// thread; off the GUI thread it is posted to the event loop. Requests to a
// window that no longer exists are ignored.
class Window {
public:
    Window(std::weak_ptr<Core> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}
    const std::string& label() const { return label_; }

    void show() const;
    void hide() const;
    void set_focus() const;
    // Shows, raises and focuses the window on behalf of another start, a
    // tray host or a notification server. The activation token they passed
    // (xdg-activation on Wayland, a startup id on X11) is what lets the
    // compositor hand the focus over; empty when there is none.
    void present(std::string activation_token) const;
    void close() const;  // raises a close request, as the window manager's close does
    void minimize() const;
    void maximize() const;
    void unmaximize() const;
    void toggle_maximize() const;
    void start_dragging() const;
    void set_size(Size inner) const;
    void set_position(Position outer) const;
    void set_decorations(bool decorated) const;
    void set_fullscreen(bool fullscreen) const;

    // GUI thread only; nullopt or false when the window is gone.
    std::optional<WindowSnapshot> snapshot() const;
    bool is_maximized() const;
    bool is_minimized() const;

    // GUI thread only; null when the window is gone.
    GtkWindow* gtk_window() const;
    WebKitWebView* web_view() const;

private:
    std::weak_ptr<Core> core_;
    std::string label_;
};

// The areas of the monitors connected now (GUI thread only).
std::vector<Rect> connected_monitors();
// Their work areas (without panels and docks), in the same order.
std::vector<Rect> monitor_work_areas();
// The work area, in logical pixels, of the monitor a new window opens on
// (the primary one); nullopt without a display.
std::optional<Size> primary_work_area_size();

}  // namespace telvar::shell
