// Installs an AppImage package and stops for good at one step of the swap,
// so that a test can kill it there.
// Usage: install_probe INSTALLED PACKAGE STEP
// Writes "s" to standard output when it reaches step number STEP, then
// waits to be killed; writes "d" when the installation ended without
// reaching it, and the error text to standard error when it failed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "update/install.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: install_probe INSTALLED PACKAGE STEP\n");
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    const std::string package = content.str();
    const int stop_at = std::atoi(argv[3]);

    telvar::update::AvailableUpdate update;
    update.installed_file_path = argv[1];
    telvar::update::InstallOptions options;
    options.on_step = [stop_at](telvar::update::InstallStep step) {
        if (static_cast<int>(step) != stop_at) return;
        if (write(1, "s", 1) != 1) _exit(3);
        for (;;) pause();
    };
    const auto result = telvar::update::install_update_package(
        update, {reinterpret_cast<const std::uint8_t*>(package.data()), package.size()},
        telvar::update::PackageType::AppImage, options);
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().message().c_str());
        return 1;
    }
    return write(1, "d", 1) == 1 ? 0 : 3;
}
