// The program's desktop notifications on the freedesktop Notifications
// service: asynchronous Notify calls with a bounded number in flight, the
// notifications the server still shows (for tags, clicks and closing), and
// the server's ActionInvoked, ActivationToken and NotificationClosed
// signals. No call ever waits for the server: one that never answers holds
// a slot until the bus times it out, never a thread.
#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/notifications.hpp"
#include "desktop/session_bus.hpp"

namespace telvar::desktop {

// What one sender hears of its notification. Every member may be empty.
// Called on the thread that runs the process's default main context (the
// GUI thread in the program).
struct NotificationListener {
    std::function<void(std::uint64_t handle)> shown;  // the server took it
    std::function<void()> failed;                     // dropped, refused or unanswered
    std::function<void()> clicked;                    // the default action
    std::function<void()> closed;                     // the server no longer shows it
};

class NotificationCenter {
public:
    // How many Notify calls may wait for the server at once; beyond it new
    // notifications are dropped.
    static constexpr std::size_t kMaxInFlight = 32;
    // Notifications remembered for tags and signals; the oldest is
    // forgotten beyond it (the server has long closed it).
    static constexpr std::size_t kMaxShown = 256;

    // `activate` runs for every default action of one of our notifications,
    // with the activation token the server sent before it (empty when none).
    explicit NotificationCenter(std::function<void(std::string token)> activate = {});
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // Sends `call` without waiting. A non-empty `tag` replaces the shown
    // notification of the same `scope` and tag. Returns false when it was
    // dropped (no bus, or too many calls in flight); `failed` is then
    // called later too. Any thread.
    bool send(NotifyCall call, const std::string& scope = {}, const std::string& tag = {},
              NotificationListener listener = {});

    // Closes the notification `handle` (as `shown` named it) when it belongs
    // to `scope`; false otherwise. Any thread.
    bool close(std::uint64_t handle, const std::string& scope);

    std::size_t in_flight() const;

private:
    struct Entry;
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace telvar::desktop
