// The program as it starts for real, plus a probe facility that lets a test
// drive it from outside: SIGUSR1 shows the main window, SIGUSR2 maximises
// it, kUnmaximizeSignal unmaximises it, SIGWINCH minimises it,
// kTaskExitSignal requests an exit with status 0 from a task-pool thread,
// and the exit hook says so on standard output. (SIGINT, SIGTERM and SIGHUP
// are the program's own: they end it through its exit path.) Moves, resizes
// and state changes (maximised, active) are printed once the facilities
// registered before the probe have seen them. After the main window's first
// frame it prints whether spell checking is on and in which languages.
#include <glib-unix.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "app/main_window.hpp"
#include "app/run.hpp"

namespace {

// Offsets from SIGRTMIN; tests send kUnmaximizeSignal and kTaskExitSignal
// (program_fixture.hpp).
constexpr unsigned char kUnmaximizeOffset = 1;
constexpr unsigned char kTaskExitOffset = 2;

telvar::shell::AppHandle* g_app = nullptr;

gboolean on_show(gpointer) {
    telvar::app::show_main_window(*g_app);
    return G_SOURCE_CONTINUE;
}

// Window requests as a page's window commands make them.
gboolean on_window_request(gpointer data) {
    if (auto window = g_app->get_window("main")) {
        switch (GPOINTER_TO_INT(data)) {
            case SIGUSR2: window->maximize(); break;
            case SIGWINCH: window->minimize(); break;
        }
    }
    return G_SOURCE_CONTINUE;
}

// Real-time signals, which GLib's signal sources do not take: the handler
// writes the signal's number into a pipe that the event loop watches.
int g_signal_pipe[2] = {-1, -1};

void on_realtime_signal(int signal) {
    const unsigned char offset = static_cast<unsigned char>(signal - SIGRTMIN);
    (void)!write(g_signal_pipe[1], &offset, 1);
}

gboolean on_signal_pipe(gint fd, GIOCondition, gpointer) {
    unsigned char offset = 0;
    while (read(fd, &offset, 1) == 1) {
        if (offset == kUnmaximizeOffset) {
            if (auto window = g_app->get_window("main")) window->unmaximize();
        } else if (offset == kTaskExitOffset) {
            // From another thread, as the tray and the page commands may do.
            g_app->spawn([app = *g_app] { app.exit(0); });
        }
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
    auto builder = telvar::app::describe_application();
    telvar::shell::Facility probe("probe");
    probe.init = [](telvar::shell::AppHandle& app, const nlohmann::json&) -> telvar::Status<> {
        g_app = new telvar::shell::AppHandle(app);
        g_unix_signal_add(SIGUSR1, on_show, nullptr);
        for (int signal : {SIGUSR2, SIGWINCH})
            g_unix_signal_add(signal, on_window_request, GINT_TO_POINTER(signal));
        if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
            g_unix_fd_add(g_signal_pipe[0], G_IO_IN, on_signal_pipe, nullptr);
            for (int offset : {kUnmaximizeOffset, kTaskExitOffset}) std::signal(SIGRTMIN + offset, on_realtime_signal);
        }
        return telvar::Ok{};
    };
    probe.on_window_created = [](telvar::shell::AppHandle& app, telvar::shell::Window& window) {
        std::printf("window-created %s\n", window.label().c_str());
        std::fflush(stdout);
        if (window.label() != telvar::app::kMainWindowLabel) return;
        // Spell checking is turned on some time after the first page is on
        // the screen: asked every 20 ms, "off" is the answer after 5 s.
        telvar::app::after_first_frame(app, [app] {
            struct Watch {
                telvar::shell::AppHandle app;
                int asked = 0;
            };
            g_timeout_add_full(
                G_PRIORITY_DEFAULT, 20,
                [](gpointer data) -> gboolean {
                    auto* watch = static_cast<Watch*>(data);
                    auto main = watch->app.get_window(telvar::app::kMainWindowLabel);
                    WebKitWebView* view = main ? main->web_view() : nullptr;
                    if (view == nullptr) return G_SOURCE_REMOVE;
                    WebKitWebContext* context = webkit_web_view_get_context(view);
                    const bool on = webkit_web_context_get_spell_checking_enabled(context);
                    if (!on && ++watch->asked < 250) return G_SOURCE_CONTINUE;
                    std::string languages;
                    if (const gchar* const* list = webkit_web_context_get_spell_checking_languages(context))
                        for (; *list; ++list) languages += std::string(languages.empty() ? "" : ",") + *list;
                    std::printf("spell-checking %s %s\n", on ? "on" : "off", languages.c_str());
                    std::fflush(stdout);
                    return G_SOURCE_REMOVE;
                },
                new Watch{app}, [](gpointer data) { delete static_cast<Watch*>(data); });
        });
    };
    probe.on_window_event = [](telvar::shell::AppHandle&, telvar::shell::Window& window,
                               telvar::shell::WindowEvent& event) {
        using Kind = telvar::shell::WindowEvent::Kind;
        if (event.kind == Kind::StateChanged) {
            std::printf("window-state maximized=%d\n", window.is_maximized() ? 1 : 0);
            // Whether the window system made it the active window (on
            // Wayland, the xdg_toplevel "activated" state).
            static int focused = -1;
            GtkWindow* gtk = window.gtk_window();
            GdkWindow* gdk = gtk ? gtk_widget_get_window(GTK_WIDGET(gtk)) : nullptr;
            const int now = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FOCUSED) ? 1 : 0;
            if (now != focused) std::printf("window-active %d\n", now);
            focused = now;
        } else if (event.kind == Kind::Moved)
            std::printf("window-moved %d %d\n", event.position.x, event.position.y);
        else if (event.kind == Kind::Resized)
            std::printf("window-resized %d %d\n", event.size.width, event.size.height);
        std::fflush(stdout);
    };
    probe.on_exit = [](telvar::shell::AppHandle&) {
        std::printf("exit-hooks-ran\n");
        std::fflush(stdout);
    };
    builder.add_facility(std::move(probe));
    telvar::app::run_application(std::move(builder));
}
