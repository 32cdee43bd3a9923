// Whether a tray host shows status-notifier items now: a
// StatusNotifierWatcher on the session bus that reports a registered host
// (the freedesktop StatusNotifierItem protocol). GNOME, for one, runs none by
// default; a window hidden to the tray there could not be found again.
#pragma once

#include <gio/gio.h>

namespace telvar::shell {

class TrayHostWatch {
public:
    // Follows the watcher's name and its host signals on `bus` in the
    // thread-default main context (the GUI thread's); null `bus`: never a host.
    explicit TrayHostWatch(GDBusConnection* bus);
    ~TrayHostWatch();
    TrayHostWatch(const TrayHostWatch&) = delete;
    TrayHostWatch& operator=(const TrayHostWatch&) = delete;

    // What the watcher said last; false until it has answered.
    bool host_present() const { return host_; }
    // Whether the watcher answered, or was found missing, at least once.
    bool answered() const { return answered_; }

private:
    void query();
    static void on_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer self);
    static void on_vanished(GDBusConnection*, const gchar*, gpointer self);
    GDBusConnection* bus_ = nullptr;
    GCancellable* cancellable_ = nullptr;
    guint name_watch_ = 0;
    guint signals_ = 0;
    bool host_ = false;
    bool answered_ = false;
};

}  // namespace telvar::shell
