// `telvar --version` and `telvar --help`: answered from the built-in
// identity before anything else starts (no display, no session bus, no
// hand-off to a running instance). Every other command line goes on to the
// program, which reads its arguments itself.
#pragma once

#include <cstdio>
#include <optional>
#include <span>
#include <string>

namespace telvar::app {

// "TELVAR 0.21.0": the product name and the project's version.
std::string version_text();
// A short usage, ending in a newline.
std::string usage_text();

// When the first argument after the program's name is --version, --help or
// -h, prints the answer to `out` and returns the exit status (0);
// otherwise returns nullopt and prints nothing.
std::optional<int> answer_info_option(std::span<const char* const> argv, std::FILE* out);

}  // namespace telvar::app
