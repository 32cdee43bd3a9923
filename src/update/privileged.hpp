// Running a package tool with administrator rights: pkexec first, then a
// password asked by zenity or kdialog and given to `sudo -S`, then plain
// sudo on the program's own standard streams as the last resort. The root
// side installs exactly the bytes that were verified.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"
#include "update/update_error.hpp"

namespace telvar::update::detail {

// A package to install as root: the tool and its argument ("dpkg" "-i"),
// the file the verified bytes were written to (the user's, so another
// process of the user can change it while a password is asked), and the
// SHA-256 of the verified bytes in lower-case hex.
struct PrivilegedInstall {
    std::string program;
    std::string argument;
    std::string package;
    std::string sha256;
};

// What runs as root: a shell copies the package into a new directory only
// root can write, checks the copy's SHA-256 and hands the copy to the tool,
// then removes the directory. Other bytes end it with kPackageChangedStatus
// before the tool runs.
std::vector<std::string> root_side_command(const PrivilegedInstall& install);
inline constexpr int kPackageChangedStatus = 65;

// Runs the root side through each way in turn. A refused prompt or a wrong
// password lead to the next way; only the last decides: "Failed to install
// package" when it exits with another status than 0. A changed package
// ends the chain at once. When no way can be started at all, the error
// names what was tried and the command to run by hand. The programs are
// looked up on PATH.
Status<UpdateError> run_privileged(const PrivilegedInstall& install);

}  // namespace telvar::update::detail
