#include "desktop/session_bus.hpp"

namespace telvar::desktop {

Result<SessionConnection> open_session_connection() {
    // The process's shared connection. In the program the shell opened it
    // at start-up with a bounded wait (a bus that never answered was
    // replaced by an address that refuses at once), so this returns at once
    // and a bus that hangs later only runs the calls made on it into their
    // time-outs; a new connection would wait on such a bus for ever.
    GError* error = nullptr;
    SessionConnection connection(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!connection) return Failure{std::string(shell::GErrorPtr(error)->message)};
    g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
    if (g_dbus_connection_is_closed(connection.get())) return Failure{std::string("the session bus has gone away")};
    return connection;
}

}  // namespace telvar::desktop
