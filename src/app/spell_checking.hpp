// WebKit's spell checking in the languages of the user's locale that have
// an installed dictionary; off, and nothing else changed, when none has.
#pragma once

#include "shell/facility.hpp"

namespace telvar::app {

shell::Facility spell_checking_facility();

}  // namespace telvar::app
