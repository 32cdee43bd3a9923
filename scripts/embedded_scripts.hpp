// Page scripts compiled into the program. The texts live in the program's
// constant data for its whole run; callers get views into it.
#pragma once

#include <string_view>

#include "base/result.hpp"

namespace telvar::scripts {

// `name` is the file name in scripts/, for example "offline-overlay.js".
Result<std::string_view> embedded(std::string_view name);

}  // namespace telvar::scripts
