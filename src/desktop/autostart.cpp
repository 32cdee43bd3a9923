/*
 * Builds, writes, removes and looks for the desktop entry that starts the program at login.
 * autostart_entry_path gives the file's place and autostart_entry_text its contents, with
 * exec_argument quoting the program's path; the other functions take the finished path and text.
 * No state is kept between calls, so the file itself is the record of whether autostart is on.
 */
#include "desktop/autostart.hpp"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "shell/gobject_ptr.hpp"

namespace telvar::desktop {

std::string autostart_entry_path(std::string_view identifier) {
    std::string dir;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative or empty value is ignored. With HOME=/home/user the result is then
    // /home/user/.config/autostart/IDENTIFIER.desktop.
    if (config != nullptr && config[0] == '/') {
        dir = config;
    } else {
        const char* home = std::getenv("HOME");
        dir = std::string(home != nullptr && home[0] != '\0' ? home : g_get_home_dir()) + "/.config";
    }
    return dir + "/autostart/" + std::string(identifier) + ".desktop";
}

// Escapes in two passes, since a reader undoes the string escape first and the Exec quoting
// second. A dollar sign becomes \$ and then \\$; one backslash becomes two and then four.
Result<std::string> exec_argument(std::string_view argument) {
    if (!g_utf8_validate(argument.data(), static_cast<gssize>(argument.size()), nullptr))
        return Failure{std::string("the program's path is not UTF-8")};
    std::string quoted = "\"";
    for (char c : argument) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return Failure{std::string("the program's path holds a control character")};
        // Inside double quotes these four are escaped with a backslash.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';  // a field code otherwise
        quoted += c;
    }
    quoted += '"';
    // The key's value is a string, whose own escape is the backslash.
    std::string value;
    // Only backslashes are doubled here; the quotes from the first pass stay single.
    for (char c : quoted) {
        if (c == '\\') value += '\\';
        value += c;
    }
    return value;
}

// Only `program` is checked and escaped. The name and identifier go in as they are, so neither may
// hold a line break.
Result<std::string> autostart_entry_text(std::string_view program, std::string_view product_name,
                                         std::string_view identifier) {
    auto exec = exec_argument(program);
    if (!exec) return Failure{exec.error()};
    std::string text = "[Desktop Entry]\nType=Application\n";
    text += "Name=" + std::string(product_name) + "\n";
    text += "Exec=" + exec.value() + " " + std::string(kHiddenOption) + "\n";
    text += "Icon=" + std::string(identifier) + "\n";
    text += "Terminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
    return text;
}

Status<> write_autostart_entry(const std::string& path, const std::string& text) {
    shell::GCharPtr dir(g_path_get_dirname(path.c_str()));
    if (g_mkdir_with_parents(dir.get(), 0700) != 0)
        return Failure{"cannot create " + std::string(dir.get()) + ": " + std::strerror(errno)};
    GError* raw = nullptr;
    if (!g_file_set_contents_full(path.c_str(), text.data(), static_cast<gssize>(text.size()),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0644, &raw))
        return Failure{std::string(shell::GErrorPtr(raw)->message)};
    return Ok{};
}

Status<> remove_autostart_entry(const std::string& path) {
    // A missing file counts as removed, so the call can be repeated.
    if (g_unlink(path.c_str()) != 0 && errno != ENOENT)
        return Failure{"cannot remove " + path + ": " + std::strerror(errno)};
    return Ok{};
}

// Checks only that a regular file is there, not what it says.
bool autostart_entry_exists(const std::string& path) { return g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR); }

}  // namespace telvar::desktop
