// The shell's own page facilities, each built by the unit that holds its logic.
#pragma once

#include "shell/facility.hpp"

namespace telvar::shell {

Facility event_facility();
Facility path_facility();

}  // namespace telvar::shell
