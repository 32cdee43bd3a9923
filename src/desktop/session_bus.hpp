// A connection of our own to the session bus, for one-off calls to desktop
// services (notifications, the file manager, the portal). The shared
// connection would end the process when the bus goes away; this one only
// fails its calls.
#pragma once

#include <gio/gio.h>

#include <string>

#include "base/result.hpp"
#include "shell/gobject_ptr.hpp"

namespace telvar::desktop {

using SessionConnection = shell::GObjectPtr<GDBusConnection>;

// The bus of DBUS_SESSION_BUS_ADDRESS (or the desktop's default); fails with
// GDBus's text when there is none or it refuses us.
Result<SessionConnection> open_session_connection();

}  // namespace telvar::desktop
