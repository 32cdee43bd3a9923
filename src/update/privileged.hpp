// Running a package tool with administrator rights: pkexec first, then a
// password asked by zenity or kdialog and given to `sudo -S`, then plain
// sudo on the program's own standard streams as the last resort.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"
#include "update/update_error.hpp"

namespace telvar::update::detail {

// `command` is the tool and its arguments ("dpkg" "-i" path). A refused
// prompt or a wrong password lead to the next way; only the last decides:
// "Failed to install package" when it exits with another status than 0.
// The programs are looked up on PATH.
Status<UpdateError> run_privileged(const std::vector<std::string>& command);

}  // namespace telvar::update::detail
