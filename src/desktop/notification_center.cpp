/*
 * Sends desktop notifications over the session bus and routes the server's answers and signals
 * back to the listener given with each one. A send creates an entry under a local handle; the
 * asynchronous reply supplies the server's id, and later signals are mapped from that id back to
 * the entry. The state sits in one shared block guarded by a mutex, which bus callbacks reach
 * through weak pointers, so a late one does nothing once the center is gone. Listeners run only
 * after the mutex is released, because they may call back into send or close.
 */
#include "desktop/notification_center.hpp"

#include <utility>
#include <vector>

namespace telvar::desktop {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// The bus's usual reply time-out; a server that never answers frees the
// slot of its call then.
constexpr int kCallTimeoutMs = 25000;

// D-Bus strings must be UTF-8; texts from other parts of the program need
// not be.
std::string utf8(const std::string& text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
    return shell::GCharPtr(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()))).get();
}

// Actions travel as a flat list of key, label, key, label: the single pair ("default", "Open")
// makes two strings. The result is a floating reference that the D-Bus call takes over.
GVariant* notify_args(const NotifyCall& call) {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    for (const auto& [key, label] : call.actions) {
        g_variant_builder_add(&actions, "s", utf8(key).c_str());
        g_variant_builder_add(&actions, "s", utf8(label).c_str());
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (call.sound_name)
        g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(utf8(*call.sound_name).c_str()));
    if (!call.desktop_entry.empty())
        g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(utf8(call.desktop_entry).c_str()));
    return g_variant_new("(susss@as@a{sv}i)", utf8(call.app_name).c_str(), call.replaces_id,
                         utf8(call.app_icon).c_str(), utf8(call.summary).c_str(), utf8(call.body).c_str(),
                         g_variant_builder_end(&actions), g_variant_builder_end(&hints), call.expire_timeout);
}

// Runs `fn` from the default main context, after the caller has returned.
void later(std::function<void()> fn) {
    if (!fn) return;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

// One notification, from send until it is closed, replaced, failed or pruned. While server_id is
// 0, the two flags record wishes that can only be carried out once the reply brings an id.
struct NotificationCenter::Entry {
    std::uint64_t handle = 0;
    std::string scope;
    std::string tag;
    NotificationListener listener;
    std::uint32_t server_id = 0;  // 0 while the Notify call is in flight
    bool superseded = false;      // a later one of the same tag came before the answer
    bool close_wanted = false;    // closed before the answer
    std::string token;            // the last activation token the server sent for it
};

// The helper functions here do not lock: the caller must hold the mutex, and locking again inside
// them would deadlock. The entries map owns the entries; by_server_id holds only handles, so
// removals go through forget to keep the two in step.
struct NotificationCenter::Shared {
    mutable std::mutex mutex;
    std::function<void(std::string)> activate;
    SessionConnection bus;
    std::vector<guint> subscriptions;
    // Notify calls still without a reply: raised in send, lowered once in the reply handler
    // whatever the outcome.
    std::size_t in_flight = 0;
    std::uint64_t next_handle = 1;
    std::map<std::uint64_t, std::shared_ptr<Entry>> entries;  // by handle, oldest first
    std::map<std::uint32_t, std::uint64_t> by_server_id;

    std::shared_ptr<Entry> by_id(std::uint32_t id) const {
        const auto it = by_server_id.find(id);
        if (it == by_server_id.end()) return nullptr;
        const auto entry = entries.find(it->second);
        return entry == entries.end() ? nullptr : entry->second;
    }
    void forget(const Entry& entry) {
        if (entry.server_id != 0) {
            const auto it = by_server_id.find(entry.server_id);
            if (it != by_server_id.end() && it->second == entry.handle) by_server_id.erase(it);
        }
        entries.erase(entry.handle);
    }
    void close_on_server(std::uint32_t id) const {
        if (!bus) return;
        g_dbus_connection_call(bus.get(), kService, kPath, kInterface, "CloseNotification", g_variant_new("(u)", id),
                               nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr, nullptr);
    }
    void prune() {
        // Walks from the oldest handle and drops answered entries until the number fits. Nothing
        // is closed on the server for them, but their later signals find no entry any more.
        for (auto it = entries.begin(); entries.size() > kMaxShown && it != entries.end();) {
            if (it->second->server_id == 0) {
                ++it;
                continue;
            }
            // The copy keeps the entry alive while forget erases it, and the iterator moves on
            // first because erasing invalidates its old position.
            auto entry = it->second;
            ++it;
            forget(*entry);
        }
    }
};

NotificationCenter::NotificationCenter(std::function<void(std::string)> activate)
    : shared_(std::make_shared<Shared>()) {
    shared_->activate = std::move(activate);
}

NotificationCenter::~NotificationCenter() {
    // Notify calls in flight are not cancelled; their handlers find the weak pointer expired and
    // drop the answer.
    std::lock_guard lock(shared_->mutex);
    if (shared_->bus)
        for (guint id : shared_->subscriptions) g_dbus_connection_signal_unsubscribe(shared_->bus.get(), id);
    shared_->subscriptions.clear();
}

bool NotificationCenter::send(NotifyCall call, const std::string& scope, const std::string& tag,
                              NotificationListener listener) {
    std::unique_lock lock(shared_->mutex);
    Shared& s = *shared_;
    // The connection is opened at the first send and kept; after a failure the next send tries
    // again.
    if (!s.bus) {
        auto opened = open_session_connection();
        if (opened) s.bus = std::move(opened.value());
    }
    // A refusal is reported twice: false at once, and listener.failed from the main loop. No entry
    // has been made by then.
    if (!s.bus || s.in_flight >= kMaxInFlight) {
        lock.unlock();
        later(std::move(listener.failed));
        return false;
    }
    // Subscribed once and before the first Notify, so no signal about our own notifications can
    // precede the handlers.
    if (s.subscriptions.empty()) {
        using Handler = void (*)(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                                 gpointer);
        auto subscribe = [&](const char* member, Handler handler) {
            // Each subscription owns a weak pointer of its own. A strong one would form a cycle,
            // since Shared holds the connection and the connection holds the subscription.
            s.subscriptions.push_back(g_dbus_connection_signal_subscribe(
                s.bus.get(), kService, kInterface, member, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, handler,
                new std::weak_ptr<Shared>(shared_), [](gpointer p) { delete static_cast<std::weak_ptr<Shared>*>(p); }));
        };
        subscribe("ActionInvoked", [](GDBusConnection*, const char*, const char*, const char*, const char*,
                                      GVariant* params, gpointer data) {
            auto shared = static_cast<std::weak_ptr<Shared>*>(data)->lock();
            if (!shared || !g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return;
            guint32 id = 0;
            const char* key = nullptr;
            g_variant_get(params, "(u&s)", &id, &key);
            // Only the "default" key counts as a click; other action keys are ignored.
            if (std::string_view(key) != "default") return;
            std::function<void()> clicked;
            std::string token;
            {
                std::lock_guard guard(shared->mutex);
                auto entry = shared->by_id(id);
                if (!entry) return;
                clicked = entry->listener.clicked;
                // Taking the token also clears it, so it serves one click at most.
                token = std::exchange(entry->token, {});
            }
            // Activation comes before the click listener, and both run unlocked.
            if (shared->activate) shared->activate(token);
            if (clicked) clicked();
        });
        subscribe("ActivationToken", [](GDBusConnection*, const char*, const char*, const char*, const char*,
                                        GVariant* params, gpointer data) {
            auto shared = static_cast<std::weak_ptr<Shared>*>(data)->lock();
            if (!shared || !g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return;
            guint32 id = 0;
            const char* token = nullptr;
            g_variant_get(params, "(u&s)", &id, &token);
            std::lock_guard guard(shared->mutex);
            // Kept until ActionInvoked for the same id picks it up, so the token has to arrive
            // before the click; a newer token overwrites an unused one.
            if (auto entry = shared->by_id(id)) entry->token = token;
        });
        subscribe("NotificationClosed", [](GDBusConnection*, const char*, const char*, const char*, const char*,
                                           GVariant* params, gpointer data) {
            auto shared = static_cast<std::weak_ptr<Shared>*>(data)->lock();
            if (!shared || !g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) return;
            guint32 id = 0;
            guint32 reason = 0;
            g_variant_get(params, "(uu)", &id, &reason);
            std::function<void()> closed;
            {
                std::lock_guard guard(shared->mutex);
                auto entry = shared->by_id(id);
                if (!entry) return;
                closed = entry->listener.closed;
                // The entry goes before its listener is told, so a close of the same handle from
                // inside that listener returns false.
                shared->forget(*entry);
            }
            if (closed) closed();
        });
    }

    // Within a scope at most one entry of a tag is not superseded, since each send retires the
    // former one; hence the break after the first match.
    if (!tag.empty()) {
        for (auto& [handle, other] : s.entries) {
            if (other->superseded || other->scope != scope || other->tag != tag) continue;
            if (other->server_id != 0) {
                // The server shows the new one in its place; the old one
                // hears nothing more, as a replaced web notification does.
                call.replaces_id = other->server_id;
                s.forget(*other);
            } else {
                // Without an id there is nothing to replace yet. If the old call is later answered
                // with id 7, the reply handler closes 7 on the server and calls no listener.
                other->superseded = true;
            }
            break;
        }
    }
    auto entry = std::make_shared<Entry>();
    entry->handle = s.next_handle++;
    entry->scope = scope;
    entry->tag = tag;
    entry->listener = std::move(listener);
    // The entry is stored, with the mutex still held, before the call goes out, so even a prompt
    // reply finds it.
    s.entries.emplace(entry->handle, entry);
    ++s.in_flight;

    struct CallSite {
        std::weak_ptr<Shared> shared;
        std::uint64_t handle;
    };
    g_dbus_connection_call(
        s.bus.get(), kService, kPath, kInterface, "Notify", notify_args(call), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<CallSite> site(static_cast<CallSite*>(data));
            GError* raw = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
            shell::GErrorPtr error(raw);
            guint32 id = 0;
            if (reply != nullptr) {
                g_variant_get(reply, "(u)", &id);
                g_variant_unref(reply);
            }
            auto shared = site->shared.lock();
            if (!shared) return;
            std::unique_lock guard(shared->mutex);
            --shared->in_flight;
            const auto it = shared->entries.find(site->handle);
            if (it == shared->entries.end()) return;
            auto answered = it->second;
            // An id of 0 is treated as a failure, because server_id 0 means unanswered here.
            if (reply == nullptr || id == 0) {
                shared->forget(*answered);
                guard.unlock();
                if (answered->listener.failed) answered->listener.failed();
                return;
            }
            if (answered->superseded) {
                shared->forget(*answered);
                shared->close_on_server(id);
                return;
            }
            // A server that reuses an id for a new notification ends the
            // old one's life as far as we are concerned.
            if (auto old = shared->by_id(id); old && old != answered) shared->forget(*old);
            answered->server_id = id;
            shared->by_server_id[id] = answered->handle;
            // A close asked for before the answer is sent now. The shown listener is still called;
            // closed follows when the server signals it.
            if (answered->close_wanted) shared->close_on_server(id);
            shared->prune();
            guard.unlock();
            if (answered->listener.shown) answered->listener.shown(answered->handle);
        },
        new CallSite{shared_, entry->handle});
    return true;
}

// True means the close was requested or noted for later, not that it has happened. A handle of
// another scope gives the same false as an unknown one.
bool NotificationCenter::close(std::uint64_t handle, const std::string& scope) {
    std::lock_guard lock(shared_->mutex);
    const auto it = shared_->entries.find(handle);
    if (it == shared_->entries.end() || it->second->scope != scope) return false;
    if (it->second->server_id != 0)
        shared_->close_on_server(it->second->server_id);
    else
        it->second->close_wanted = true;
    return true;
}

std::size_t NotificationCenter::in_flight() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->in_flight;
}

}  // namespace telvar::desktop
