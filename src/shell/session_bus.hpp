// The process's shared session-bus connection (the one g_bus_get hands out),
// which GTK, WebKit and the app-indicator library use too. GDBus makes it
// end the process with SIGTERM when the bus goes away, and a bus daemon that
// is stopped makes every g_bus_get_sync wait for ever. The shell opens it
// once, first thing, with a bounded wait: then it keeps it for the whole run
// with exit-on-close turned off, so later users get this very connection at
// once and losing the bus only ends what uses it. When the bus does not
// answer in time, the process runs as it does without a session bus.
#pragma once

#include <chrono>

typedef struct _GDBusConnection GDBusConnection;

namespace telvar::shell {

enum class SessionBusState {
    Connected,    // the shared connection exists (it may have closed since)
    Unavailable,  // no session bus could be reached: users fail at once themselves
    NoAnswer,     // the bus took no connection within the bound: the process runs without it
};

inline constexpr std::chrono::milliseconds kSessionBusBound{3000};

// DBUS_SESSION_BUS_ADDRESS after the bus did not answer: a transport no
// D-Bus library knows, so every client fails at once (a socket path would
// not do: WebKit's sandbox needs the folder of a unix socket to exist).
inline constexpr const char* kNoSessionBusAddress = "disabled:";

// Opens the shared connection, waiting at most `bound`. Runs once; later
// calls return the first outcome. After note_session_bus_answered it does
// not wait: the connection is made in the background (Connected at once).
SessionBusState open_shared_session_bus(std::chrono::milliseconds bound = kSessionBusBound);

// Another connection of this process (the single-instance claim's) has just
// been answered by the bus: opening the shared one need not wait for it.
void note_session_bus_answered();

// The outcome of open_shared_session_bus (Unavailable before it ran).
SessionBusState shared_session_bus_state();

}  // namespace telvar::shell
