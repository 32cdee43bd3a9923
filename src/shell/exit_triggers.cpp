#include "shell/exit_triggers.hpp"

#include <dlfcn.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "shell/core.hpp"
#include "shell/main_thread.hpp"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace telvar::shell {
namespace {

std::atomic<bool> g_display_lost{false};
std::weak_ptr<Core> g_core;

gboolean on_exit_signal(gpointer) {
    if (auto core = g_core.lock()) core->request_exit(0, false);
    return G_SOURCE_CONTINUE;
}

#ifdef GDK_WINDOWING_X11
// Xlib's handler type, declared here: the program takes Xlib from GDK at
// run time and needs no build dependency of its own on it.
using XIOErrorHandlerFn = int (*)(Display*);
using XSetIOErrorHandlerFn = XIOErrorHandlerFn (*)(XIOErrorHandlerFn);

// GDK's own handler ends the process at once with status 1, before any
// exit hook. This one runs the exit path instead and never returns, as
// Xlib expects of it.
int on_display_lost(Display*) {
    g_display_lost.store(true);
    std::fprintf(stderr, "telvar: the connection to the display was lost; quitting\n");
    auto core = g_core.lock();
    if (!core) _exit(0);
    if (on_gui_thread()) core->finish();
    // Another thread's Xlib call: the GUI thread runs the exit path.
    core->request_exit(0, false);
    for (;;) pause();
}
#endif

}  // namespace

void watch_exit_triggers(const std::shared_ptr<Core>& core) {
    g_core = core;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, on_exit_signal, nullptr);
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
        auto set_handler = reinterpret_cast<XSetIOErrorHandlerFn>(dlsym(RTLD_DEFAULT, "XSetIOErrorHandler"));
        if (set_handler != nullptr) set_handler(on_display_lost);
    }
#endif
}

bool display_connection_lost() { return g_display_lost.load(); }

}  // namespace telvar::shell
