/*
 * Builds GTK windows with a WebKit view inside, turns their GTK signals into window events, and
 * carries out requests made through Window handles. create_window puts an entry in the core's
 * `windows` map, and the signal handlers work on its raw address until on_destroy erases it, so
 * the entry lives as long as the GTK window. A Window handle holds only a weak core and a label,
 * and looks the entry up at each use. Events reach listeners and facilities through
 * Core::raise_window_event, synchronously, so a caller can read their verdict on return.
 */
#include "shell/window.hpp"

#include <algorithm>
#include <cstdio>

#include "base/startup_trace.hpp"
#include "bridge/resource_table.hpp"
#include "shell/bridge_transport.hpp"
#include "shell/core.hpp"
#include "shell/events.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/internal.hpp"
#include "shell/main_thread.hpp"
#include "shell/web_process_recovery.hpp"
#include "shell/window_activation.hpp"
#include "shell/window_states.hpp"

namespace telvar::shell {
namespace {

// Runs `fn` with the window's entry on the GUI thread; a window that is gone
// by then is ignored, as window requests are fire-and-forget.
void with_entry(const std::weak_ptr<Core>& weak, const std::string& label, std::function<void(Core&, WebviewEntry&)> fn) {
    // The label is looked up when the closure runs, not when the request is made, so no entry
    // pointer is held across the hop to the GUI thread.
    run_on_gui([weak, label, fn = std::move(fn)] {
        auto core = weak.lock();
        if (!core) return;
        if (auto* entry = core->find(label)) fn(*core, *entry);
    });
}

GtkWindow* as_window(WebviewEntry& e) { return GTK_WINDOW(e.window); }

// A close request from the window manager or from a page: listeners may
// keep the window; otherwise it is destroyed.
void raise_close_request(Core& core, WebviewEntry& entry) {
    // Listeners answer by setting prevent_close in the event they share by reference.
    // gtk_widget_destroy emits "destroy" but no "delete-event", so the request is not raised a
    // second time. on_destroy deletes `entry` during that call, so nothing may touch it
    // afterwards.
    WindowEvent event{WindowEvent::Kind::CloseRequested};
    core.raise_window_event(entry, event);
    if (!event.prevent_close) gtk_widget_destroy(entry.window);
}

// The window manager's way to close a window; Window::close takes raise_close_request. Here the
// destruction is left to GTK, through the return value.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* entry = static_cast<WebviewEntry*>(data);
    auto* core = static_cast<Core*>(g_object_get_data(G_OBJECT(entry->window), "telvar-core"));
    WindowEvent event{WindowEvent::Kind::CloseRequested};
    core->raise_window_event(*entry, event);
    return event.prevent_close ? TRUE : FALSE;  // FALSE lets GTK destroy it
}

// GTK sends one signal for moves and resizes alike, so the last reported geometry decides which
// events are raised. A window going from 800 x 600 at (0, 0) to 800 x 600 at (40, 30) raises only
// Moved.
gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
    auto* entry = static_cast<WebviewEntry*>(data);
    auto* core = static_cast<Core*>(g_object_get_data(G_OBJECT(widget), "telvar-core"));
    int w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &w, &h);
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    // A size below the minimum is never reported: the resize leads to another configure-event,
    // which carries the corrected size. With a minimum of 400 x 300, a window of 350 x 500 is
    // asked to become 400 x 500.
    if (entry->min_size && (w < entry->min_size->width || h < entry->min_size->height)) {
        // Without a window manager nothing holds the size hints; keep the
        // minimum ourselves.
        gtk_window_resize(GTK_WINDOW(widget), std::max(w, entry->min_size->width),
                          std::max(h, entry->min_size->height));
        return FALSE;
    }
    // The order is width, height, x, y. All four start at zero, so the first real size raises
    // Resized, while a window first found at (0, 0) raises no Moved.
    auto* last = static_cast<int*>(g_object_get_data(G_OBJECT(widget), "telvar-geometry"));
    if (last[0] != w || last[1] != h) {
        // Stored before the listeners run, so a configure-event that arrives while they work is
        // compared with the new size.
        last[0] = w;
        last[1] = h;
        WindowEvent event{WindowEvent::Kind::Resized};
        event.size = {w, h};
        core->raise_window_event(*entry, event);
    }
    // Wayland reports no positions; a move to (0, 0) would be made up.
    if ((last[2] != x || last[3] != y) && window_positions_known(widget)) {
        last[2] = x;
        last[3] = y;
        WindowEvent event{WindowEvent::Kind::Moved};
        event.position = {x, y};
        core->raise_window_event(*entry, event);
    }
    // FALSE lets GtkWindow's own handler run, which lays out the content for the new size.
    return FALSE;
}

gboolean on_focus(GtkWidget* widget, GdkEventFocus* focus, gpointer data) {
    auto* entry = static_cast<WebviewEntry*>(data);
    auto* core = static_cast<Core*>(g_object_get_data(G_OBJECT(widget), "telvar-core"));
    // Connected to both focus signals; `in` tells which of them this is.
    WindowEvent event{focus->in ? WindowEvent::Kind::Focused : WindowEvent::Kind::Unfocused};
    core->raise_window_event(*entry, event);
    return FALSE;
}

gboolean on_window_state(GtkWidget* widget, GdkEventWindowState*, gpointer data) {
    auto* entry = static_cast<WebviewEntry*>(data);
    auto* core = static_cast<Core*>(g_object_get_data(G_OBJECT(widget), "telvar-core"));
    // Only the kind is set, so a listener that needs to know which state changed has to query the
    // window.
    WindowEvent event{WindowEvent::Kind::StateChanged};
    core->raise_window_event(*entry, event);
    return FALSE;
}

// Ends the entry's life. Destroyed is raised first, while the label still finds the entry and its
// pointers are still set; the transport and the event route are taken down before the entry goes.
void on_destroy(GtkWidget* widget, gpointer data) {
    auto* entry = static_cast<WebviewEntry*>(data);
    auto* core = static_cast<Core*>(g_object_get_data(G_OBJECT(widget), "telvar-core"));
    WindowEvent event{WindowEvent::Kind::Destroyed};
    core->raise_window_event(*entry, event);
    // A copy, because the entry that holds the original is deleted by the erase below.
    std::string label = entry->label;
    entry->transport.reset();
    entry->view = nullptr;
    entry->window = nullptr;
    core->events->detach_webview(label);
    core->windows.erase(label);  // deletes `entry`
}


// Only the address matters: it marks the draw handler below so that it can be disconnected by its
// data.
char g_drawn_tag = 0;

// The load's own phases, for the start-up trace only; the last is the first
// frame the window draws after the load, when the page is on the screen.
void trace_load_progress(WebKitWebView* view) {
    if (!startup_trace::enabled()) return;
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* loaded, WebKitLoadEvent load, gpointer) {
                         if (load == WEBKIT_LOAD_COMMITTED) startup_trace::mark("load-committed");
                         if (load != WEBKIT_LOAD_FINISHED) return;
                         startup_trace::mark("load-finished");
                         // Connected only once the load has finished, so earlier frames do not
                         // count, and run after the widget's own drawing. The handler removes
                         // itself at its first frame; the load-changed handler stays, so a later
                         // load is marked again.
                         g_signal_connect_after(loaded, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t*, gpointer) {
                                                    startup_trace::mark("drawn-after-load");
                                                    g_signal_handlers_disconnect_by_data(widget, &g_drawn_tag);
                                                    return FALSE;
                                                }),
                                                &g_drawn_tag);
                     }),
                     nullptr);
}

}  // namespace

// Listeners run first, then facilities, all on the same event object. None of them stops the
// round, so a later one sees, and can change, a prevent_close set by an earlier one.
void Core::raise_window_event(WebviewEntry& entry, WindowEvent& event) {
    AppHandle app = handle();
    Window window(weak_from_this(), entry.window_label);
    for (auto& listener : window_listeners) listener(app, window, event);
    for (auto& f : facilities)
        if (f.on_window_event) f.on_window_event(app, window, event);
}

// Every check comes before the first widget is made, so these failures leave nothing to undo. The
// one failure after that is a window destroyed by a facility's hook.
Result<Window> Core::create_window(const WindowDesc& desc) {
    if (!on_gui_thread()) return Failure{std::string("windows are created on the GUI thread")};
    if (desc.label.empty()) return Failure{std::string("a window needs a label")};
    if (find(desc.label)) return Failure{"a window with label `" + desc.label + "` already exists"};
    auto address = net::Url::parse(desc.path, &ctx.frontend_url);
    if (!address) return Failure{"invalid window address `" + desc.path + "`: " + address.error()};

    auto entry = std::make_unique<WebviewEntry>();
    entry->label = desc.label;
    entry->window_label = desc.label;
    entry->resources = std::make_shared<bridge::ResourceTable>();

    // On a screen smaller than the window's sizes (a 1280 x 720 screen at
    // scale 2 is 640 x 360 logical pixels) the window would not fit, and
    // could not be made to: both sizes are cut to the work area.
    const auto work_area = primary_work_area_size();
    // Each dimension is cut on its own: with a work area of 640 x 360, a size of 1024 x 300
    // becomes 640 x 300. An unknown work area leaves sizes as they are.
    auto fitted = [&work_area](Size size) {
        if (!work_area) return size;
        return Size{std::min(size.width, work_area->width), std::min(size.height, work_area->height)};
    };
    // Cutting only this size would not help: an uncut minimum of 800 x 600 would push the window
    // back over a 640 x 360 work area.
    const Size inner_size = fitted(desc.inner_size);
    const std::optional<Size> min_inner_size =
        desc.min_inner_size ? std::optional<Size>(fitted(*desc.min_inner_size)) : std::nullopt;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), desc.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), inner_size.width, inner_size.height);
    gtk_window_set_resizable(GTK_WINDOW(window), desc.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), desc.decorations);
    if (!ctx.default_icon.empty()) {
        // The pixbuf does not copy the pixels, and no release function is given, so
        // ctx.default_icon must stay in place, unchanged, while the icon is in use. It has to hold
        // 32 rows of 128 bytes, 4096 in all.
        auto icon = adopt(gdk_pixbuf_new_from_data(ctx.default_icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32,
                                                   32 * 4, nullptr, nullptr));
        gtk_window_set_icon(GTK_WINDOW(window), icon.get());
    }

    auto ucm = adopt(webkit_user_content_manager_new());
    for (const auto& script : startup_user_scripts()) webkit_user_content_manager_add_script(ucm.get(), script.get());
    for (const auto& source : desc.init_scripts) {
        // Runs in the main frame only, before the page's own scripts; the null lists mean no
        // address is excluded. The manager takes its own reference, so ours is dropped right
        // after.
        WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm.get(), script);
        webkit_user_script_unref(script);
    }
    startup_trace::mark("scripts");

    // As late as it can be: the sandbox trial runs until here.
    complete_web_context(*this);
    // Both properties can be set only at construction, so the context has to be complete by now.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                              ucm.get(), nullptr));
    startup_trace::mark("web-view");
    // The cut minimum, not the requested one, is what on_configure enforces; without a minimum it
    // skips the check.
    entry->min_size = min_inner_size;
    if (min_inner_size) {
        GdkGeometry hints{};
        hints.min_width = min_inner_size->width;
        hints.min_height = min_inner_size->height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        // GTK keeps its own allocation above the minimum too, whatever the
        // window manager does with the hints.
        gtk_widget_set_size_request(GTK_WIDGET(view), hints.min_width, hints.min_height);
    }
    // The container takes over the view's floating reference, so the entry's `view` is a borrowed
    // pointer that on_destroy clears.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    entry->window = window;
    entry->view = view;

    // A plain pointer that the signal handlers use unchecked, so the core has to outlive its
    // windows.
    g_object_set_data(G_OBJECT(window), "telvar-core", this);
    auto* geometry = static_cast<int*>(g_malloc0(4 * sizeof(int)));
    g_object_set_data_full(G_OBJECT(window), "telvar-geometry", geometry, g_free);
    // Stays valid when the unique_ptr moves into the map below, since the entry itself does not
    // move.
    WebviewEntry* raw = entry.get();
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), raw);
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), raw);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), raw);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), raw);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), raw);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), raw);
    connect_new_window_requests(*this, view, desc.label);
    connect_navigation_policy(*this, view, desc.label);
    // The handed-over field is the one Window::start_dragging later reads, so it must keep its
    // address.
    track_primary_button(GTK_WIDGET(view), &raw->primary_button);

    // The core owns the entry, which owns the transport, which owns these callbacks; a strong
    // pointer here would close a cycle and keep all of them alive. A call arriving after the
    // window is gone finds no entry and is dropped.
    std::weak_ptr<Core> weak = weak_from_this();
    std::string label = desc.label;
    raw->transport = std::make_shared<BridgeTransport>(
        view,
        [weak, label](IncomingCall call, CallReply reply) {
            auto core = weak.lock();
            if (!core) return;
            if (auto* e = core->find(label)) core->on_page_call(*e, std::move(call), std::move(reply));
        },
        [weak, label](std::uint64_t document) {
            auto core = weak.lock();
            if (!core) return;
            if (auto* e = core->find(label)) core->on_document_gone(*e, document);
        });

    // The transport queues messages from any thread in the order they are
    // sent, ahead of later answers; going through the GUI thread first
    // would let an answer overtake the events sent before it.
    events->attach_webview(desc.label, [transport = std::weak_ptr<BridgeTransport>(raw->transport)](
                                           std::uint64_t document, std::string_view event,
                                           const std::string& payload_json,
                                           const std::vector<EventRecipient>& recipients) {
        if (auto t = transport.lock()) t->send_event(document, event, payload_json, recipients);
    });
    // Registered before the load and the hooks, since both find the window by its label. `entry`
    // is empty from here on.
    windows.emplace(desc.label, std::move(entry));
    // The load starts before the facilities' hooks run: WebKit starts the
    // web process in the background, and the hooks (restored geometry,
    // settings, signal handlers) all take effect long before the first
    // answer of the service arrives.
    recover_web_process(*this, view, desc.label, address->href());
    startup_trace::mark("load-request");
    webkit_web_view_load_uri(view, address->href().c_str());
    trace_load_progress(view);
    Window handle(weak_from_this(), desc.label);
    // The local `handle` hides the core's method of that name, hence `this->`.
    AppHandle app = this->handle();
    for (auto& f : facilities)
        if (f.on_window_created) f.on_window_created(app, handle);
    startup_trace::mark("window-hooks");
    // A facility (the window-state one) may have destroyed it: check again.
    if (!find(desc.label)) return Failure{"window `" + desc.label + "` was closed while it was created"};

    // Shown even when the window stays hidden, because showing a window does not show its
    // children.
    gtk_widget_show(GTK_WIDGET(view));
    if (desc.visible) gtk_widget_show(window);
    return handle;
}

// ---- Window requests -----------------------------------------------------------

void Window::show() const {
    with_entry(core_, label_, [](Core&, WebviewEntry& e) { show_window(e); });
}
void Window::hide() const {
    with_entry(core_, label_, [](Core&, WebviewEntry& e) { gtk_widget_hide(e.window); });
}
void Window::set_focus() const {
    // Presenting brings up the window; the grab then makes the view its focus widget, so that
    // typing reaches the page.
    with_entry(core_, label_, [](Core&, WebviewEntry& e) {
        present_window(e);
        gtk_widget_grab_focus(GTK_WIDGET(e.view));
    });
}
void Window::present(std::string activation_token) const {
    with_entry(core_, label_,
               [token = std::move(activation_token)](Core&, WebviewEntry& e) { present_with_token(e, token); });
}
void Window::close() const {
    // Listeners may refuse, so the window can still be there after this request has run.
    with_entry(core_, label_, [](Core& core, WebviewEntry& e) { raise_close_request(core, e); });
}
void Window::minimize() const {
    with_entry(core_, label_, [](Core& core, WebviewEntry& e) { minimize_window(core, e); });
}
void Window::maximize() const {
    with_entry(core_, label_, [](Core& core, WebviewEntry& e) { maximize_window(core, e); });
}
void Window::unmaximize() const {
    with_entry(core_, label_, [](Core& core, WebviewEntry& e) { unmaximize_window(core, e); });
}
void Window::toggle_maximize() const {
    with_entry(core_, label_, [](Core& core, WebviewEntry& e) {
        // Read when the request runs on the GUI thread, so a change that took effect since the
        // call is taken into account.
        if (window_is_maximized(e))
            unmaximize_window(core, e);
        else
            maximize_window(core, e);
    });
}
void Window::start_dragging() const {
    with_entry(core_, label_, [](Core&, WebviewEntry& e) { start_move_drag(as_window(e), e.primary_button); });
}
void Window::set_size(Size inner) const {
    with_entry(core_, label_, [inner](Core&, WebviewEntry& e) {
        // GTK accepts only positive sizes, so 300 x 0 becomes 300 x 1. A size under the window's
        // minimum is raised by the size hints or by on_configure.
        gtk_window_resize(as_window(e), std::max(1, inner.width), std::max(1, inner.height));
    });
}
void Window::set_position(Position outer) const {
    // The position is that of the frame's corner, decorations included. Wayland does not let a
    // client place its windows, so there this has no effect.
    with_entry(core_, label_, [outer](Core&, WebviewEntry& e) { gtk_window_move(as_window(e), outer.x, outer.y); });
}
void Window::set_decorations(bool decorated) const {
    with_entry(core_, label_, [decorated](Core&, WebviewEntry& e) { gtk_window_set_decorated(as_window(e), decorated); });
}
void Window::set_fullscreen(bool fullscreen) const {
    // Only asks the window manager; the outcome shows up later as a StateChanged event.
    with_entry(core_, label_, [fullscreen](Core&, WebviewEntry& e) {
        if (fullscreen)
            gtk_window_fullscreen(as_window(e));
        else
            gtk_window_unfullscreen(as_window(e));
    });
}

// Answers at once instead of queueing, so it works on the GUI thread only: elsewhere it returns
// null even if the window exists. The pointer is borrowed and ends with the window, so look it up
// again rather than keep it.
GtkWindow* Window::gtk_window() const {
    auto core = core_.lock();
    if (!core || !on_gui_thread()) return nullptr;
    auto* e = core->find(label_);
    return e ? as_window(*e) : nullptr;
}

// Follows the same rules as gtk_window: null off the GUI thread or once the window is gone, and
// borrowed otherwise.
WebKitWebView* Window::web_view() const {
    auto core = core_.lock();
    if (!core || !on_gui_thread()) return nullptr;
    auto* e = core->find(label_);
    return e ? e->view : nullptr;
}

}  // namespace telvar::shell
