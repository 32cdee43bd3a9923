#include "app/main_window.hpp"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <string>

#include "desktop/command_line.hpp"
#include "embedded_scripts.hpp"

namespace telvar::app {

Status<> create_main_window(shell::AppHandle& app) {
    auto overlay = scripts::embedded("offline-overlay.js");
    if (!overlay) return Failure{overlay.error()};
    shell::WindowDesc desc;
    desc.label = kMainWindowLabel;
    desc.path = "/";
    desc.title = app.context().product_name;
    desc.inner_size = {1280, 800};
    desc.min_inner_size = shell::Size{800, 600};
    desc.resizable = true;
    desc.decorations = false;
    // Started at login: behind the tray icon until the user asks for it.
    desc.visible = !desktop::started_hidden();
    desc.init_scripts.emplace_back(overlay.value());
    auto window = app.create_window(desc);
    if (!window) return Failure{window.error()};
    return Ok{};
}

void handle_close_request(shell::AppHandle& app, shell::Window& window, shell::WindowEvent& event) {
    if (event.kind != shell::WindowEvent::Kind::CloseRequested) return;
    // With no tray host to show the icon (GNOME by default), a hidden
    // window could be found again only by starting the program once more;
    // minimised, it stays in the dock and the window switcher.
    if (app.tray_host_present())
        window.hide();
    else
        window.minimize();
    event.prevent_close = true;
}

void keep_hidden_start_reachable(const shell::AppHandle& app) {
    struct Wait {
        shell::AppHandle app;
        int ticks_left;
    };
    // The watcher answers within milliseconds where there is one; a bus that
    // says nothing for ten seconds has no host to offer either.
    constexpr guint kTick = 200;
    auto* wait = new Wait{app, 10'000 / kTick};
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, kTick,
        [](gpointer data) -> gboolean {
            auto* w = static_cast<Wait*>(data);
            if (!w->app.tray_host_known() && --w->ticks_left > 0) return G_SOURCE_CONTINUE;
            if (!w->app.tray_host_present()) {
                if (auto window = w->app.get_window(kMainWindowLabel)) {
                    window->minimize();
                    window->show();
                }
            }
            return G_SOURCE_REMOVE;
        },
        wait, [](gpointer data) { delete static_cast<Wait*>(data); });
}

namespace {

// Waits on the main window's view for the first of a signal and the bound;
// the view may go first (its weak pointer then clears `view`).
struct ViewWait {
    std::function<void()> then;
    WebKitWebView* view = nullptr;
    gulong handler = 0;
    guint timer = 0;

    // Runs `then` at once when there is no main window.
    static void start(const shell::AppHandle& app, std::function<void()> then, std::chrono::milliseconds bound,
                      const char* signal, GCallback callback, GConnectFlags flags) {
        auto window = app.get_window(kMainWindowLabel);
        WebKitWebView* view = window ? window->web_view() : nullptr;
        if (view == nullptr) return then();
        auto* wait = new ViewWait{std::move(then), view};
        g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&wait->view));
        wait->handler = g_signal_connect_data(view, signal, callback, wait, nullptr, flags);
        wait->timer = g_timeout_add(static_cast<guint>(bound.count()), on_timer, wait);
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent load, gpointer data) {
        if (load != WEBKIT_LOAD_FINISHED) return;
        static_cast<ViewWait*>(data)->stop_waiting();
        run(data);
    }
    static gboolean on_draw(GtkWidget*, cairo_t*, gpointer data) {
        static_cast<ViewWait*>(data)->stop_waiting();
        // After the frame: the draw handlers that follow still belong to it.
        g_idle_add_full(G_PRIORITY_DEFAULT, run, data, nullptr);
        return FALSE;
    }
    static gboolean on_timer(gpointer data) {
        auto* wait = static_cast<ViewWait*>(data);
        wait->timer = 0;
        wait->stop_waiting();
        run(wait);
        return G_SOURCE_REMOVE;
    }
    static gboolean run(gpointer data) {
        auto* wait = static_cast<ViewWait*>(data);
        auto then = std::move(wait->then);
        delete wait;
        then();
        return G_SOURCE_REMOVE;
    }
    void stop_waiting() {
        if (view) {
            g_signal_handler_disconnect(view, handler);
            g_object_remove_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view));
            view = nullptr;
        }
        if (timer) g_source_remove(timer);
        timer = 0;
    }
};

}  // namespace

void after_first_load(const shell::AppHandle& app, std::function<void()> then, std::chrono::milliseconds bound) {
    ViewWait::start(app, std::move(then), bound, "load-changed", G_CALLBACK(ViewWait::on_load_changed),
                    GConnectFlags(0));
}

void show_main_window(const shell::AppHandle& app) { present_main_window(app, std::string()); }

void present_main_window(const shell::AppHandle& app, std::string activation_token) {
    auto window = app.get_window(kMainWindowLabel);
    if (!window) return;
    window->present(std::move(activation_token));
}

void after_first_frame(const shell::AppHandle& app, std::function<void()> then, std::chrono::milliseconds bound) {
    after_first_load(app, [app, then = std::move(then), bound]() mutable {
        ViewWait::start(app, std::move(then), bound, "draw", G_CALLBACK(ViewWait::on_draw), G_CONNECT_AFTER);
    });
}

}  // namespace telvar::app
