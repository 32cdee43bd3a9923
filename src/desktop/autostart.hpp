// Starting with the desktop session: the XDG autostart entry (freedesktop
// Desktop Application Autostart and Desktop Entry standards) that starts
// the program into the tray at login.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace telvar::desktop {

// The option that starts the program with its window hidden.
inline constexpr std::string_view kHiddenOption = "--hidden";

// <XDG configuration directory>/autostart/<identifier>.desktop
// (XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config).
std::string autostart_entry_path(std::string_view identifier);

// `argument` as one argument of an Exec key: quoted, with the characters
// the Desktop Entry standard reserves escaped, and as the key's string
// value escapes it. Fails for texts no Exec key can carry (control
// characters, not UTF-8).
Result<std::string> exec_argument(std::string_view argument);

// The entry that starts `program` with kHiddenOption.
Result<std::string> autostart_entry_text(std::string_view program, std::string_view product_name,
                                         std::string_view identifier);

// Writes `text` to `path` whole (a temporary file renamed over it),
// creating the directory when missing. Fails with a text naming the file.
Status<> write_autostart_entry(const std::string& path, const std::string& text);
// Removes the entry; no entry is no error.
Status<> remove_autostart_entry(const std::string& path);
bool autostart_entry_exists(const std::string& path);

}  // namespace telvar::desktop
