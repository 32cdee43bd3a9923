#include "shell/tray/indicator_context.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace telvar::shell {
namespace {

// A source of the default context that runs the indicator context: its
// prepare, poll and check steps go into the default context's own, the way
// a main loop integrates another one. The inner context is owned by the GUI
// thread for good, so work queued from other threads wakes it through its
// wakeup descriptor, which is polled here; work queued on the GUI thread is
// seen by the next prepare.
struct Forward {
    GSource source;
    GMainContext* inner;
    gint priority;
    gint count;  // descriptors the inner context asked for this round
    gboolean checked;
    std::vector<GPollFD>* fds;
    std::vector<GPollFD>* registered;  // the descriptors polled for it now
    std::vector<gpointer>* tags;       // one per descriptor of `registered`
};

void take_revents(Forward* f) {
    for (gint i = 0; i < f->count; ++i)
        (*f->fds)[i].revents = static_cast<gushort>(g_source_query_unix_fd(&f->source, (*f->tags)[i]));
}

gboolean forward_prepare(GSource* source, gint* timeout) {
    auto* f = reinterpret_cast<Forward*>(source);
    f->checked = FALSE;
    const gboolean ready = g_main_context_prepare(f->inner, &f->priority);
    gint inner_timeout = -1;
    for (;;) {
        const gint wanted = g_main_context_query(f->inner, f->priority, &inner_timeout, f->fds->data(),
                                                 static_cast<gint>(f->fds->size()));
        if (wanted <= static_cast<gint>(f->fds->size())) {
            f->count = wanted;
            break;
        }
        f->fds->resize(static_cast<size_t>(wanted));
    }
    // The inner context's descriptors hardly ever change (its wakeup
    // descriptor is the only one in practice): registered anew only then.
    const auto same = [](const GPollFD& a, const GPollFD& b) { return a.fd == b.fd && a.events == b.events; };
    if (f->registered->size() != static_cast<size_t>(f->count) ||
        !std::equal(f->registered->begin(), f->registered->end(), f->fds->begin(), same)) {
        for (gpointer tag : *f->tags) g_source_remove_unix_fd(source, tag);
        f->tags->clear();
        f->registered->assign(f->fds->begin(), f->fds->begin() + f->count);
        for (const GPollFD& fd : *f->registered)
            f->tags->push_back(g_source_add_unix_fd(source, fd.fd, static_cast<GIOCondition>(fd.events)));
    }
    *timeout = ready ? 0 : inner_timeout;
    return ready;
}

gboolean forward_check(GSource* source) {
    auto* f = reinterpret_cast<Forward*>(source);
    take_revents(f);
    f->checked = TRUE;
    return g_main_context_check(f->inner, f->priority, f->fds->data(), f->count);
}

gboolean forward_dispatch(GSource* source, GSourceFunc, gpointer) {
    auto* f = reinterpret_cast<Forward*>(source);
    // Ready at prepare: the default context skips our check step then.
    if (!f->checked) {
        take_revents(f);
        g_main_context_check(f->inner, f->priority, f->fds->data(), f->count);
    }
    g_main_context_dispatch(f->inner);
    return G_SOURCE_CONTINUE;
}

GSourceFuncs kForwardFuncs = {forward_prepare, forward_check, forward_dispatch, nullptr, nullptr, nullptr};

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// Shared by the holds and the filter; lives for the whole run, since GDBus
// may still be running a filter when it is removed.
struct HoldState {
    std::atomic<bool> active{false};  // a hold is open: look at messages
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;        // under mutex: the hold is open
    guint64 hold = 0;         // under mutex: counts the holds opened
    guint32 lookup = 0;       // under mutex: the serial of the lookup seen
    std::chrono::milliseconds bound{0};
    std::vector<GDBusConnection*> filtered;  // GUI thread: connections with the filter
};

HoldState& hold_state() {
    static HoldState* const state = new HoldState;
    return *state;
}

bool is_watcher_lookup(GDBusMessage* message) {
    if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return false;
    const char* member = g_dbus_message_get_member(message);
    const char* destination = g_dbus_message_get_destination(message);
    if (member == nullptr || destination == nullptr || std::strcmp(member, "GetNameOwner") != 0 ||
        std::strcmp(destination, "org.freedesktop.DBus") != 0)
        return false;
    GVariant* body = g_dbus_message_get_body(message);
    if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) return false;
    const char* name = nullptr;
    g_variant_get(body, "(&s)", &name);
    return std::strcmp(name, kWatcherName) == 0;
}

// Runs on GDBus's message thread for every message sent and received.
GDBusMessage* hold_filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    HoldState& state = hold_state();
    if (!state.active.load(std::memory_order_acquire)) return message;
    if (!incoming) {
        if (is_watcher_lookup(message)) {
            std::lock_guard lock(state.mutex);
            if (state.open && state.lookup == 0) state.lookup = g_dbus_message_get_serial(message);
        }
        return message;
    }
    const GDBusMessageType type = g_dbus_message_get_message_type(message);
    if (type != G_DBUS_MESSAGE_TYPE_METHOD_RETURN && type != G_DBUS_MESSAGE_TYPE_ERROR) return message;
    std::unique_lock lock(state.mutex);
    if (state.open && state.lookup != 0 && g_dbus_message_get_reply_serial(message) == state.lookup) {
        // Only until this hold ends: the next one, opened right after, is
        // about another lookup.
        const guint64 hold = state.hold;
        state.released.wait_for(lock, state.bound,
                                [&state, hold] { return !state.open || state.hold != hold; });
    }
    return message;
}

}  // namespace

GMainContext* indicator_context() {
    static GMainContext* const context = [] {
        GMainContext* inner = g_main_context_new();
        // Owned by this thread from now on: only the owner may run it, and
        // only an owned context is woken when another thread queues work.
        g_main_context_acquire(inner);
        GSource* source = g_source_new(&kForwardFuncs, sizeof(Forward));
        auto* f = reinterpret_cast<Forward*>(source);
        f->inner = inner;
        f->priority = G_PRIORITY_DEFAULT;
        f->count = 0;
        f->checked = FALSE;
        f->fds = new std::vector<GPollFD>(4);
        f->registered = new std::vector<GPollFD>;
        f->tags = new std::vector<gpointer>;
        g_source_set_name(source, "telvar indicator context");
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_attach(source, g_main_context_default());
        return inner;
    }();
    return context;
}

WatcherLookupHold::WatcherLookupHold(GDBusConnection* connection, std::chrono::milliseconds bound) {
    if (connection == nullptr) return;
    HoldState& state = hold_state();
    if (std::find(state.filtered.begin(), state.filtered.end(), connection) == state.filtered.end()) {
        // Never removed: a connection that is gone takes it along.
        g_dbus_connection_add_filter(connection, hold_filter, nullptr, nullptr);
        state.filtered.push_back(connection);
    }
    {
        std::lock_guard lock(state.mutex);
        state.open = true;
        ++state.hold;
        state.lookup = 0;
        state.bound = bound;
    }
    state.active.store(true, std::memory_order_release);
    open_ = true;
}

void WatcherLookupHold::release() {
    if (!open_) return;
    open_ = false;
    HoldState& state = hold_state();
    {
        std::lock_guard lock(state.mutex);
        state.open = false;
        state.lookup = 0;
    }
    state.active.store(false, std::memory_order_release);
    state.released.notify_all();
}

WatcherLookupHold::~WatcherLookupHold() { release(); }

bool run_indicator_context_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    GMainContext* context = indicator_context();
    const gint64 end = g_get_monotonic_time() + static_cast<gint64>(bound.count()) * 1000;
    while (!done()) {
        const gint64 left = end - g_get_monotonic_time();
        if (left <= 0) return false;
        // Wakes the blocking iteration when nothing comes in time.
        GSource* tick = g_timeout_source_new(static_cast<guint>(left / 1000 + 1));
        g_source_set_callback(tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(tick, context);
        g_main_context_iteration(context, TRUE);
        g_source_destroy(tick);
        g_source_unref(tick);
    }
    return true;
}

}  // namespace telvar::shell
