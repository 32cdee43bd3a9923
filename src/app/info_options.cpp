/*
 * Answers the version and help options as text and tells the caller whether the program should go
 * on. The answering function picks one of the two texts by the first argument, writes it and
 * returns a status, or returns nothing so that the normal start follows.
 */
#include "app/info_options.hpp"

#include <string_view>

#include "base/project.hpp"
#include "update/program_version.hpp"

namespace telvar::app {

// The stamped version, as the page and the update check see it.
std::string version_text() {
    return std::string(project::kProductName) + " " + std::string(update::program_version());
}

std::string usage_text() {
    return "Usage: telvar [--hidden] [LINK]\n"
           "Shows the " +
           std::string(project::kProductName) +
           " chat service in a window of its own and keeps running behind a tray icon.\n"
           "LINK, a telvar: link given as the only argument (such as telvar://chat/42),\n"
           "is handed to the service's pages. A second start hands its arguments to the\n"
           "running instance and brings its window forward.\n"
           "\n"
           "      --hidden   start with the window hidden behind the tray icon\n"
           "  -h, --help     print this help and exit\n"
           "      --version  print the version and exit\n";
}

std::optional<int> answer_info_option(std::span<const char* const> argv, std::FILE* out) {
    // An empty vector, a lone program name or a null entry is no option.
    if (argv.size() < 2 || argv[1] == nullptr) return std::nullopt;
    const std::string_view first = argv[1];
    std::string text;
    // Whole-word matches on the first argument only: `--hidden --version` gets nullopt and starts
    // normally.
    if (first == "--version")
        text = version_text() + "\n";
    else if (first == "--help" || first == "-h")
        text = usage_text();
    else
        return std::nullopt;
    std::fputs(text.c_str(), out);
    std::fflush(out);
    return 0;
}

}  // namespace telvar::app
