// The main context the tray indicators are created under: a context of the
// GUI thread's own, run from the default main context whenever it has work,
// and on its own for the short wait after a creation (see create_indicator
// in tray_indicator.cpp for why).
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>

namespace telvar::shell {

// Made, owned by the calling (GUI) thread and attached to the default main
// context on first use; lives for the whole run. GUI thread only.
GMainContext* indicator_context();

// Runs the indicator context, and nothing else, until `done` returns true or
// `bound` has passed. Returns whether `done` was reached. GUI thread only.
bool run_indicator_context_until(const std::function<bool()>& done, std::chrono::milliseconds bound);

// While it lives, the answer that `connection` receives to the next lookup
// of the StatusNotifierWatcher's owner (GetNameOwner) is held back on GDBus's
// message thread until release() or the end of the hold, and for at most
// `bound`. Only one hold is open at a time (GUI thread only); no other
// message is held.
class WatcherLookupHold {
public:
    WatcherLookupHold(GDBusConnection* connection, std::chrono::milliseconds bound);
    ~WatcherLookupHold();
    WatcherLookupHold(const WatcherLookupHold&) = delete;
    WatcherLookupHold& operator=(const WatcherLookupHold&) = delete;
    void release();

private:
    bool open_ = false;
};

}  // namespace telvar::shell
