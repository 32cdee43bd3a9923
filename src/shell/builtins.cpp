// The shell's own page facilities: app, window, webview, resources. (The
// event, path, image, menu and tray facilities live beside their logic.)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "bridge/numbers.hpp"
#include "bridge/resource_table.hpp"
#include "shell/builtin_facilities.hpp"
#include "shell/internal.hpp"

namespace telvar::shell {
namespace {

using bridge::ArgSpec;
using bridge::ArgType;
using nlohmann::json;

// A lookup by this label needs a string, because get<std::string>() throws on other JSON types.
// Handlers built on this list rely on that and do not test the type again.
const std::vector<ArgSpec> kLabelArg = {{"label", ArgType::String}};

// Every command in this source is made here, so all of them carry false in the second field. The
// argument list is taken by value, so a shared list such as kLabelArg is copied, not emptied, by
// the move.
CommandDef sync(std::vector<ArgSpec> args, CommandHandler handler) { return {std::move(args), false, std::move(handler)}; }

// ---- app ----------------------------------------------------------------------------

Facility app_facility() {
    // The answer helper stores the getter, not its result: the context is read again on each call,
    // and nothing is captured when the facility is built.
    Facility f("app");
    auto answer = [](auto value_of) {
        return sync({}, [value_of](AppHandle& app, PageCommand& call) { call.responder.resolve(value_of(app)); });
    };
    f.commands["name"] = answer([](AppHandle& app) { return json(app.context().product_name); });
    f.commands["version"] = answer([](AppHandle& app) { return json(app.context().version); });
    f.commands["identifier"] = answer([](AppHandle& app) { return json(app.context().identifier); });
    // A missing bundle type is answered with JSON null, so the page still gets a successful reply
    // and can tell "none" from an empty string.
    f.commands["bundle_type"] = answer([](AppHandle& app) {
        const auto& type = app.context().bundle_type;
        return type ? json(*type) : json(nullptr);
    });
    f.commands["supports_multiple_windows"] = answer([](AppHandle&) { return json(true); });
    f.commands["trelm_version"] = answer([](AppHandle& app) { return json(app.context().shell_version); });
    // Application-level events (such as a mobile back button) do not occur
    // on this desktop; listeners are accepted and never called.
    auto next_listener = std::make_shared<std::atomic<std::uint64_t>>(1);
    // fetch_add returns the value before the increment, so the first call is answered 1, the
    // second 2. The counter sits behind a shared pointer because an atomic cannot be copied while
    // the handler can; copies of the handler go on counting together. The channel in "handler" is
    // not kept.
    f.commands["register_listener"] =
        sync({{"event", ArgType::String}, {"handler", ArgType::Channel}},
             [next_listener](AppHandle&, PageCommand& call) { call.responder.resolve(json(next_listener->fetch_add(1))); });
    // Registration stores nothing, so there is nothing to look up here: any integer id, handed out
    // or not, is answered with null.
    f.commands["remove_listener"] = sync({{"event", ArgType::String}, {"id", ArgType::Integer}},
                                         [](AppHandle&, PageCommand& call) { call.responder.resolve(nullptr); });
    return f;
}

// ---- window -----------------------------------------------------------------------

json monitor_json(GdkMonitor* monitor) {
    // GDK may have no monitor to give, for instance when no primary one is set. Callers pass its
    // result straight in and rely on this test to turn it into a null answer.
    if (!monitor) return nullptr;
    GdkRectangle geometry{}, work{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    // GDK reports geometry in application pixels; multiplying by the scale gives device pixels. A
    // monitor of 1920x1080 at x = 1920 with scale 2 is reported as 3840x2160 at x = 3840. The work
    // area is converted the same way, so the two rectangles can be compared.
    const int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    return {
        {"name", model ? json(model) : json(nullptr)},
        {"size", {{"width", geometry.width * scale}, {"height", geometry.height * scale}}},
        {"position", {{"x", geometry.x * scale}, {"y", geometry.y * scale}}},
        {"workArea",
         {{"position", {{"x", work.x * scale}, {"y", work.y * scale}}},
          {"size", {{"width", work.width * scale}, {"height", work.height * scale}}}}},
        {"scaleFactor", scale},
    };
}

// A GtkWindow has no GdkWindow until it is realized. The state is then 0, so each flag tested
// against it reads as false instead of the call failing.
GdkWindowState gdk_state(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    return gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
}

// A command on the window named by `label`, run on the GUI thread.
CommandDef on_window(std::function<json(AppHandle&, Window&, GtkWindow*, PageCommand&)> fn) {
    // Looks the window up on each call, so a label whose window has gone is rejected rather than
    // reaching a stale pointer. Past that test fn receives valid pointers, and whatever it returns
    // becomes the answer. It has no way to reject: a command that must refuse its arguments is
    // built on sync directly, as monitor_from_point is.
    return sync(kLabelArg, [fn](AppHandle& app, PageCommand& call) {
        const std::string label = call.args["label"].get<std::string>();
        auto window = app.get_window(label);
        GtkWindow* gtk = window ? window->gtk_window() : nullptr;
        if (!gtk) {
            call.responder.reject("window not found: " + label);
            return;
        }
        // The answer is settled only after fn has returned, so an action such as close has already
        // been called on the window by then.
        call.responder.resolve(fn(app, *window, gtk, call));
    });
}

using WindowAction = void (Window::*)() const;
// Takes a const member function without arguments or result. As the action returns nothing, the
// null answer says that it was called, not that the window changed.
CommandDef window_action(WindowAction action) {
    return on_window([action](AppHandle&, Window& w, GtkWindow*, PageCommand&) {
        (w.*action)();
        return json(nullptr);
    });
}

Facility window_facility() {
    Facility f("window");
    auto& c = f.commands;
    auto scale = [](GtkWindow* w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w)); };
    // Sizes and positions go through the widget's scale factor like the monitor rectangles, so a
    // page can compare them: 800x600 at scale 2 is answered as 1600x1200.
    auto size = [scale](GtkWindow* w) {
        int width = 0, height = 0;
        gtk_window_get_size(w, &width, &height);
        return json{{"width", width * scale(w)}, {"height", height * scale(w)}};
    };
    auto position = [scale](GtkWindow* w) {
        int x = 0, y = 0;
        gtk_window_get_position(w, &x, &y);
        return json{{"x", x * scale(w)}, {"y", y * scale(w)}};
    };
    // Wraps a plain yes/no test on the GTK window. The tests compare with 0 or FALSE because GDK
    // gives bit masks and GTK gives gboolean, which is an int.
    auto flag = [](std::function<bool(GtkWindow*)> test) {
        return on_window([test](AppHandle&, Window&, GtkWindow* w, PageCommand&) { return json(test(w)); });
    };

    c["title"] = on_window([](AppHandle&, Window&, GtkWindow* w, PageCommand&) {
        const char* title = gtk_window_get_title(w);
        // A window without a title gives a null pointer, which must not reach the JSON string
        // constructor; the page gets an empty string.
        return json(title ? title : "");
    });
    c["inner_size"] = on_window([size](AppHandle&, Window&, GtkWindow* w, PageCommand&) { return size(w); });
    c["outer_size"] = c["inner_size"];  // frameless: the same rectangle
    c["inner_position"] = on_window([position](AppHandle&, Window&, GtkWindow* w, PageCommand&) { return position(w); });
    // Copies the finished command, so the entry on the right has to be filled in before this line.
    // The same holds for the other aliases below.
    c["outer_position"] = c["inner_position"];
    c["scale_factor"] = on_window([scale](AppHandle&, Window&, GtkWindow* w, PageCommand&) { return json(scale(w)); });
    c["is_maximized"] =
        on_window([](AppHandle&, Window& w, GtkWindow*, PageCommand&) { return json(w.is_maximized()); });
    c["is_minimized"] =
        on_window([](AppHandle&, Window& w, GtkWindow*, PageCommand&) { return json(w.is_minimized()); });
    c["is_fullscreen"] = flag([](GtkWindow* w) { return (gdk_state(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0; });
    c["is_always_on_top"] = flag([](GtkWindow* w) { return (gdk_state(w) & GDK_WINDOW_STATE_ABOVE) != 0; });
    c["is_focused"] = flag([](GtkWindow* w) { return gtk_window_is_active(w) != FALSE; });
    c["is_decorated"] = flag([](GtkWindow* w) { return gtk_window_get_decorated(w) != FALSE; });
    c["is_resizable"] = flag([](GtkWindow* w) { return gtk_window_get_resizable(w) != FALSE; });
    c["is_maximizable"] = c["is_resizable"];
    c["is_minimizable"] = flag([](GtkWindow*) { return true; });
    c["is_closable"] = flag([](GtkWindow* w) { return gtk_window_get_deletable(w) != FALSE; });
    // This is the widget's own visible flag: a minimized window still counts as visible, and
    // is_minimized tells the two apart.
    c["is_visible"] = flag([](GtkWindow* w) { return gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE; });
    c["is_enabled"] = flag([](GtkWindow* w) { return gtk_widget_is_sensitive(GTK_WIDGET(w)) != FALSE; });
    c["theme"] = on_window([](AppHandle&, Window&, GtkWindow*, PageCommand&) {
        // g_object_get writes a whole gboolean through the pointer, so this must not become a
        // bool. The setting is one for the application, so every window gives the same answer; the
        // label only has to name an existing one.
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        return json(dark ? "dark" : "light");
    });
    c["current_monitor"] = on_window([](AppHandle&, Window&, GtkWindow* w, PageCommand&) {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
        // A window that is not realized yet is on no monitor, and the answer is null.
        return gdk ? monitor_json(gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk)) : json(nullptr);
    });
    c["primary_monitor"] = on_window([](AppHandle&, Window&, GtkWindow*, PageCommand&) {
        return monitor_json(gdk_display_get_primary_monitor(gdk_display_get_default()));
    });
    c["available_monitors"] = on_window([](AppHandle&, Window&, GtkWindow*, PageCommand&) {
        json all = json::array();
        GdkDisplay* display = gdk_display_get_default();
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
            all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
        return all;
    });
    c["monitor_from_point"] = sync({{"label", ArgType::String}, {"x", ArgType::Number}, {"y", ArgType::Number}},
                                   [](AppHandle&, PageCommand& call) {
                                       auto x = bridge::int_argument("monitor_from_point", call.args, "x",
                                                                     bridge::kCoordinateRange);
                                       auto y = bridge::int_argument("monitor_from_point", call.args, "y",
                                                                     bridge::kCoordinateRange);
                                       // Both arguments are converted before either is tested;
                                       // when both are bad the page is told about x. Nothing
                                       // reaches GDK unless both values passed the range check.
                                       if (!x || !y) {
                                           call.responder.reject(!x ? x.error() : y.error());
                                           return;
                                       }
                                       call.responder.resolve(monitor_json(gdk_display_get_monitor_at_point(
                                           gdk_display_get_default(), x.value(), y.value())));
                                   });
    c["cursor_position"] = on_window([](AppHandle&, Window&, GtkWindow*, PageCommand&) {
        GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        int x = 0, y = 0;
        // Without a seat or pointer device x and y keep their zeros, so the page gets 0,0 and not
        // an error.
        if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
        return json{{"x", x}, {"y", y}};
    });
    c["get_all_windows"] = sync({}, [](AppHandle& app, PageCommand& call) { call.responder.resolve(app.window_labels()); });
    // Identifiers of mobile and headset platforms; none exists here.
    c["activity_name"] = on_window([](AppHandle&, Window&, GtkWindow*, PageCommand&) { return json(nullptr); });
    c["scene_identifier"] = c["activity_name"];
    c["internal_toggle_maximize"] = on_window([](AppHandle&, Window& w, GtkWindow* gtk, PageCommand&) {
        // A window that cannot be resized is left as it is, yet the call still succeeds with null.
        // The plain toggle_maximize command makes no such test.
        if (gtk_window_get_resizable(gtk)) w.toggle_maximize();
        return json(nullptr);
    });

    c["close"] = window_action(&Window::close);
    c["hide"] = window_action(&Window::hide);
    c["show"] = window_action(&Window::show);
    c["maximize"] = window_action(&Window::maximize);
    c["unmaximize"] = window_action(&Window::unmaximize);
    c["minimize"] = window_action(&Window::minimize);
    c["set_focus"] = window_action(&Window::set_focus);
    c["toggle_maximize"] = window_action(&Window::toggle_maximize);
    c["start_dragging"] = window_action(&Window::start_dragging);
    return f;
}

// ---- webview ------------------------------------------------------------------------

Facility webview_facility() {
    Facility f("webview");
    // The counterpart of on_window for commands that need the web view. A web view is addressed by
    // its window's label, and a window that exists but has no web view is rejected just like an
    // unknown label.
    auto on_view = [](std::function<json(WebKitWebView*)> fn) {
        return sync(kLabelArg, [fn](AppHandle& app, PageCommand& call) {
            const std::string label = call.args["label"].get<std::string>();
            auto window = app.get_window(label);
            WebKitWebView* view = window ? window->web_view() : nullptr;
            if (!view) {
                call.responder.reject("webview not found: " + label);
                return;
            }
            call.responder.resolve(fn(view));
        });
    };
    f.commands["get_all_webviews"] = sync({}, [](AppHandle& app, PageCommand& call) {
        json all = json::array();
        // Both fields carry the same text because a web view has no label apart from its window's.
        for (const auto& label : app.window_labels()) all.push_back({{"label", label}, {"windowLabel", label}});
        call.responder.resolve(all);
    });
    f.commands["webview_position"] = on_view([](WebKitWebView* view) {
        // The allocation is relative to the parent's GDK window, not the screen; it is scaled to
        // device pixels like the window geometry.
        GtkAllocation a{};
        gtk_widget_get_allocation(GTK_WIDGET(view), &a);
        const int s = gtk_widget_get_scale_factor(GTK_WIDGET(view));
        return json{{"x", a.x * s}, {"y", a.y * s}};
    });
    f.commands["webview_size"] = on_view([](WebKitWebView* view) {
        GtkAllocation a{};
        gtk_widget_get_allocation(GTK_WIDGET(view), &a);
        const int s = gtk_widget_get_scale_factor(GTK_WIDGET(view));
        return json{{"width", a.width * s}, {"height", a.height * s}};
    });
    f.commands["internal_toggle_devtools"] = on_view([](WebKitWebView* view) {
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        // The inspector needs this setting, so it is turned on before showing. It stays on after
        // the inspector is closed again.
        webkit_settings_set_enable_developer_extras(settings, TRUE);
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
        // The inspector has a web view of its own only while it is loaded, so a non-null result is
        // taken as "open" and the call closes it.
        if (webkit_web_inspector_get_web_view(inspector))
            webkit_web_inspector_close(inspector);
        else
            webkit_web_inspector_show(inspector);
        return json(nullptr);
    });
    return f;
}

// ---- resources ----------------------------------------------------------------------

Facility resources_facility() {
    Facility f("resources");
    // The id is declared as Any, so its type and range are left to resource_id_from_json, whose
    // error text goes to the page. Each failure returns at once, which keeps every path to a
    // single answer.
    f.commands["close"] = sync({{"rid", ArgType::Any}}, [](AppHandle&, PageCommand& call) {
        auto rid = bridge::resource_id_from_json(call.args["rid"]);
        if (!rid) {
            call.responder.reject(rid.error());
            return;
        }
        if (auto closed = call.resources->close(rid.value()); !closed) {
            call.responder.reject(closed.error());
            return;
        }
        call.responder.resolve(nullptr);
    });
    return f;
}

}  // namespace

// Each call builds a fresh set, so state held by a facility, such as the listener counter in app,
// starts anew with it.
std::vector<Facility> builtin_facilities() {
    std::vector<Facility> all;
    all.push_back(app_facility());
    all.push_back(event_facility());
    all.push_back(window_facility());
    all.push_back(webview_facility());
    all.push_back(path_facility());
    all.push_back(resources_facility());
    all.push_back(image_facility());
    all.push_back(menu_facility());
    all.push_back(tray_facility());
    return all;
}

}  // namespace telvar::shell
