/*
 * Splits the kernel's NUL-separated copy of the command line into strings and looks for the
 * hidden-start flag among them, keeping that answer for the life of the process.
 */
#include "desktop/command_line.hpp"

#include <glib.h>

namespace telvar::desktop {

std::vector<std::string> process_arguments() {
    gchar* raw = nullptr;
    gsize size = 0;
    if (g_file_get_contents("/proc/self/cmdline", &raw, &size, nullptr) == FALSE) return {};
    const std::string all(raw, size);
    g_free(raw);
    // Each argument is terminated by a NUL byte.
    std::vector<std::string> argv;
    std::string::size_type start = 0;
    while (start < all.size()) {
        std::string::size_type end = all.find('\0', start);
        // An unterminated tail still counts as an argument, and an empty argument is kept:
        // "a\0\0b" gives "a", "" and "b".
        if (end == std::string::npos) end = all.size();
        argv.emplace_back(all, start, end - start);
        start = end + 1;
    }
    return argv;
}

bool hidden_start_requested(const std::vector<std::string>& argv) {
    for (std::size_t i = 1; i < argv.size(); ++i)
        if (argv[i] == "--hidden") return true;
    return false;
}

bool started_hidden() {
    static const bool hidden = hidden_start_requested(process_arguments());
    return hidden;
}

}  // namespace telvar::desktop
