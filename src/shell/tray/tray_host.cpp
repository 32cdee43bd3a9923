/*
 * Tracks, without blocking, whether a tray host is registered with the StatusNotifierWatcher on
 * the session bus. The watcher's name appearing, or a signal from it, starts an asynchronous
 * property read whose result sets host_ and answered_; the name vanishing sets them directly.
 * GDBus delivers these callbacks through the main context that was the thread's default at
 * construction, so the state changes only while that context runs.
 */
#include "shell/tray/tray_host.hpp"

namespace telvar::shell {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";

}  // namespace

TrayHostWatch::TrayHostWatch(GDBusConnection* bus) {
    if (bus == nullptr) return;
    // Takes its own reference, so the caller may drop its one right after construction.
    bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
    cancellable_ = g_cancellable_new();
    // GDBus reports the name's initial state through one of the two handlers as well, so a desktop
    // without a watcher also ends up answered, with no host.
    name_watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, &on_appeared,
                                                 &on_vanished, this, nullptr);
    // Hosts coming and going, and the property itself where a watcher
    // announces its change.
    signals_ = g_dbus_connection_signal_subscribe(
        bus_, kWatcherName, nullptr, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* member, GVariant*,
           gpointer self) {
            // The signal's content is not used, it only prompts a new query: one host leaving does
            // not tell whether another remains.
            const bool host_signal = g_strcmp0(interface, kWatcherInterface) == 0 &&
                                     (g_strcmp0(member, "StatusNotifierHostRegistered") == 0 ||
                                      g_strcmp0(member, "StatusNotifierHostUnregistered") == 0);
            const bool properties = g_strcmp0(interface, "org.freedesktop.DBus.Properties") == 0;
            if (host_signal || properties) static_cast<TrayHostWatch*>(self)->query();
        },
        this, nullptr);
}

TrayHostWatch::~TrayHostWatch() {
    if (bus_ == nullptr) return;
    // A query in flight holds a plain pointer to this object. Its callback still runs later, with
    // the cancelled error, and then leaves the object alone.
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    if (signals_ != 0) g_dbus_connection_signal_unsubscribe(bus_, signals_);
    if (name_watch_ != 0) g_bus_unwatch_name(name_watch_);
    g_object_unref(bus_);
}

void TrayHostWatch::on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    static_cast<TrayHostWatch*>(self)->query();
}

void TrayHostWatch::on_vanished(GDBusConnection*, const gchar*, gpointer self) {
    auto* watch = static_cast<TrayHostWatch*>(self);
    watch->host_ = false;
    watch->answered_ = true;
}

void TrayHostWatch::query() {
    // Asking must not launch a watcher, hence no auto-start. Without a reply within 2000 ms the
    // call fails and the callback records no host.
    g_dbus_connection_call(
        bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, cancellable_,
        [](GObject* source, GAsyncResult* result, gpointer self) {
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply == nullptr) {
                // Cancelled: the watch is gone. Otherwise the watcher did not
                // answer, which counts as no host.
                const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
                g_error_free(error);
                if (!cancelled) {
                    static_cast<TrayHostWatch*>(self)->host_ = false;
                    static_cast<TrayHostWatch*>(self)->answered_ = true;
                }
                return;
            }
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            // A value that is not a boolean reads as no host, yet still counts as an answer.
            static_cast<TrayHostWatch*>(self)->host_ =
                g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
            static_cast<TrayHostWatch*>(self)->answered_ = true;
            g_variant_unref(value);
            g_variant_unref(reply);
        },
        this);
}

}  // namespace telvar::shell
