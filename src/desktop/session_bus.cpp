#include "desktop/session_bus.hpp"

namespace telvar::desktop {

Result<SessionConnection> open_session_connection() {
    GError* error = nullptr;
    shell::GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!address) return Failure{std::string(shell::GErrorPtr(error)->message)};
    SessionConnection connection(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    if (!connection) return Failure{std::string(shell::GErrorPtr(error)->message)};
    g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
    return connection;
}

}  // namespace telvar::desktop
