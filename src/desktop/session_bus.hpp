// The session-bus connection for one-off calls to desktop services
// (notifications, the file manager, the portal): the process's shared one,
// with exit-on-close off, so losing the bus only fails these calls.
#pragma once

#include <gio/gio.h>

#include <string>

#include "base/result.hpp"
#include "shell/gobject_ptr.hpp"

namespace telvar::desktop {

using SessionConnection = shell::GObjectPtr<GDBusConnection>;

// The bus of DBUS_SESSION_BUS_ADDRESS (or the desktop's default); fails with
// GDBus's text when there is none or it refuses us, and when it has gone.
Result<SessionConnection> open_session_connection();

}  // namespace telvar::desktop
