// Where the tray icon's PNG file lives, and the clean-up of the files that
// runs leave behind.
//
// The expected directory is $XDG_RUNTIME_DIR/telvar-tray, or, when that
// variable is unset, <temporary directory>/telvar-tray-<uid>. The temporary
// directory is shared between users, so the expected name may belong to
// someone else: only a real directory of this user that nobody else can
// write to is used. Otherwise the run makes a fresh private directory of its
// own beside it (mkdtemp, "<expected name>-XXXXXX").
//
// Icon files are named "tray-<pid>-<id>.png". The first time a process
// picks its directory it removes the files of processes that no longer
// exist, in the expected directory and in the fresh directories of earlier
// runs, and such a fresh directory once that leaves it empty. Files of
// running processes are never touched.
#pragma once

#include <string>

#include "base/result.hpp"

namespace telvar::shell {

struct TrayIconDirectory {
    std::string path;
    bool fresh = false;  // made for this run: removed with its last file
};

// The directory for this process's icon files, chosen once per expected
// directory (the environment may change between calls in tests).
Result<TrayIconDirectory> tray_icon_directory();

// Removes an icon file of this process, and its directory when that was
// made for this run and is now empty.
void remove_tray_icon_file(const std::string& path, bool fresh_directory);

}  // namespace telvar::shell
