#include "shell/session_bus.hpp"

#include <gio/gio.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace telvar::shell {
namespace {

std::atomic<SessionBusState> g_state{SessionBusState::Unavailable};
std::atomic<bool> g_answered{false};

void keep_connection(GObject*, GAsyncResult* result, gpointer) {
    // Held for the whole run, as below; nobody waits for this answer.
    if (GDBusConnection* connection = g_bus_get_finish(result, nullptr))
        g_dbus_connection_set_exit_on_close(connection, FALSE);
}

// Shared with GDBus's callback, which may come after the wait gave up.
struct Attempt {
    std::atomic<bool> done{false};
    GDBusConnection* connection = nullptr;
};

}  // namespace

SessionBusState open_shared_session_bus(std::chrono::milliseconds bound) {
    static std::once_flag once;
    std::call_once(once, [bound] {
        if (g_answered.load()) {
            // A later g_bus_get_sync (GTK, WebKit) joins this connection
            // while its handshake is still going on.
            g_bus_get(G_BUS_TYPE_SESSION, nullptr, keep_connection, nullptr);
            g_state.store(SessionBusState::Connected);
            return;
        }
        // Made in the default context, where it raises its "closed" signal
        // for the others that use it; nothing else runs there yet.
        GMainContext* context = g_main_context_default();
        GCancellable* cancel = g_cancellable_new();
        // Leaked on purpose when the wait gives up: GDBus may still answer.
        auto* attempt = new Attempt;
        g_bus_get(
            G_BUS_TYPE_SESSION, cancel,
            [](GObject*, GAsyncResult* result, gpointer data) {
                auto* a = static_cast<Attempt*>(data);
                a->connection = g_bus_get_finish(result, nullptr);
                // Also when it comes after the wait gave up.
                if (a->connection) g_dbus_connection_set_exit_on_close(a->connection, FALSE);
                a->done.store(true);
            },
            attempt);
        auto wait = [&](std::chrono::milliseconds limit) {
            const gint64 end = g_get_monotonic_time() + limit.count() * 1000;
            while (!attempt->done.load() && g_get_monotonic_time() < end) {
                GSource* tick = g_timeout_source_new(50);
                g_source_set_callback(tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
                g_source_attach(tick, context);
                g_main_context_iteration(context, TRUE);
                g_source_destroy(tick);
                g_source_unref(tick);
            }
        };
        wait(bound);
        if (!attempt->done.load()) {
            // Cancelling ends the connection's wait for the bus's answer,
            // so the half-made connection goes away.
            g_cancellable_cancel(cancel);
            wait(std::chrono::milliseconds(1000));
        }
        SessionBusState state = SessionBusState::Unavailable;
        if (!attempt->done.load()) {
            state = SessionBusState::NoAnswer;
        } else if (attempt->connection) {
            // Held for the whole run: g_bus_get keeps only a weak reference,
            // and a new shared connection would have exit-on-close again.
            state = SessionBusState::Connected;
            delete attempt;
        } else {
            state = g_cancellable_is_cancelled(cancel) ? SessionBusState::NoAnswer
                                                                 : SessionBusState::Unavailable;
            delete attempt;
        }
        g_object_unref(cancel);
        if (state == SessionBusState::NoAnswer) {
            // Every later g_bus_get_sync (GTK's portal lookups, WebKit, the
            // app-indicator library) would make a new shared connection and
            // wait on this bus without end. Point them, and what this
            // process starts, at an address that refuses at once: they then
            // run as they do without a session bus. Only GLib's own threads
            // exist yet, so nothing reads the environment meanwhile.
            std::fprintf(stderr, "telvar: the session bus did not answer within %lld ms; running without it\n",
                         static_cast<long long>(bound.count()));
            g_setenv("DBUS_SESSION_BUS_ADDRESS", kNoSessionBusAddress, TRUE);
        }
        g_state.store(state);
    });
    return g_state.load();
}

SessionBusState shared_session_bus_state() { return g_state.load(); }

void note_session_bus_answered() { g_answered.store(true); }

}  // namespace telvar::shell
