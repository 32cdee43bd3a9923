// What a program started for the user (a browser, a mail program, a file
// manager) inherits from us. An AppImage that carries its libraries runs
// the program with GLib, GdkPixbuf and GStreamer pointed at the image's own
// modules and from a directory inside the image; its AppRun keeps what it
// replaced in TELVAR_SAVED_* variables. A program of the desktop must get
// the desktop's values back, and the directory the user started us in,
// or it loads modules built for other library versions.
#pragma once

#include <string>
#include <vector>

namespace telvar::desktop {

struct ChildEnvironment {
    std::vector<std::string> variables;  // "NAME=value", in the parent's order
    std::string directory;               // empty: stay in the parent's directory
};

// Pure: the environment `parent` (entries "NAME=value") gives a started
// program. Without AppRun's saved values it is `parent` as it is.
ChildEnvironment child_environment(const std::vector<std::string>& parent);

// child_environment of this process's environment.
ChildEnvironment child_environment_of_this_process();

}  // namespace telvar::desktop
