// Starting at login: page commands that write or remove the desktop's
// autostart entry, which starts the program as installed (the AppImage
// when it runs from one) into the tray.
//   plugin:autostart|enable, plugin:autostart|disable: answer null
//   plugin:autostart|is_enabled: answers whether the entry exists
#pragma once

#include "shell/facility.hpp"

namespace telvar::app {

shell::Facility autostart_facility();

}  // namespace telvar::app
