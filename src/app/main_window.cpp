#include "app/main_window.hpp"

#include <webkit2/webkit2.h>

#include <string>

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
    desc.init_scripts.emplace_back(overlay.value());
    auto window = app.create_window(desc);
    if (!window) return Failure{window.error()};
    return Ok{};
}

void handle_close_request(shell::AppHandle&, shell::Window& window, shell::WindowEvent& event) {
    if (event.kind != shell::WindowEvent::Kind::CloseRequested) return;
    window.hide();
    event.prevent_close = true;
}

namespace {

// Waits for the first of the load's end and the bound; the view may go
// first (its weak pointer then clears `view`).
struct FirstLoad {
    std::function<void()> then;
    WebKitWebView* view = nullptr;
    gulong handler = 0;
    guint timer = 0;

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent load, gpointer data) {
        if (load == WEBKIT_LOAD_FINISHED) static_cast<FirstLoad*>(data)->finish(false);
    }
    static gboolean on_timer(gpointer data) {
        static_cast<FirstLoad*>(data)->finish(true);
        return G_SOURCE_REMOVE;
    }
    void finish(bool from_timer) {
        if (view) {
            g_signal_handler_disconnect(view, handler);
            g_object_remove_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view));
        }
        if (!from_timer) g_source_remove(timer);
        auto run = std::move(then);
        delete this;
        run();
    }
};

}  // namespace

void after_first_load(const shell::AppHandle& app, std::function<void()> then, std::chrono::milliseconds bound) {
    auto window = app.get_window(kMainWindowLabel);
    WebKitWebView* view = window ? window->web_view() : nullptr;
    if (view == nullptr) return then();
    auto* wait = new FirstLoad{std::move(then), view};
    g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&wait->view));
    wait->handler = g_signal_connect(view, "load-changed", G_CALLBACK(FirstLoad::on_load_changed), wait);
    wait->timer = g_timeout_add(static_cast<guint>(bound.count()), FirstLoad::on_timer, wait);
}

void show_main_window(const shell::AppHandle& app) {
    auto window = app.get_window(kMainWindowLabel);
    if (!window) return;
    window->show();
    window->set_focus();
}

}  // namespace telvar::app
