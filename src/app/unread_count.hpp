// The unread count of the service's page title ("(3) TELVAR chat") for the
// desktop: the launcher-entry signal that docks and task bars read, and the
// tray icon's tooltip. A title without a count clears both. The window's
// own title stays the program's name.
#pragma once

#include "shell/facility.hpp"

namespace telvar::app {

shell::Facility unread_count_facility();

}  // namespace telvar::app
