/*
 * Determines the installed program's path and the process's arguments, and keeps each in a
 * function-local static filled on first use. Later calls return that first result, even if it was
 * an error or an empty list. The capture belongs at start-up because /proc/self/exe stops
 * resolving to the installed path once an update has replaced that file.
 */
#include "update/installed_program.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace telvar::update {
namespace {

std::vector<std::string> read_command_line() {
    std::string all;
    const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // End of file and a read error both end the loop, so whatever was read before an error is
        // still split into arguments.
        if (n <= 0) break;
        all.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    // Each argument ends with a NUL byte.
    std::vector<std::string> argv;
    std::string::size_type start = 0;
    while (start < all.size()) {
        std::string::size_type end = all.find('\0', start);
        // The last argument may lack its NUL and then runs to the end. Empty arguments are kept:
        // "app\0\0-v\0" gives "app", "" and "-v".
        if (end == std::string::npos) end = all.size();
        argv.emplace_back(all, start, end - start);
        start = end + 1;
    }
    return argv;
}

}  // namespace

const InstalledFileSource& InstalledFileSource::current() {
    static const InstalledFileSource source = from_environment();
    return source;
}

InstalledFileSource InstalledFileSource::from_environment() {
    const char* appimage = std::getenv("APPIMAGE");
    return resolve(appimage != nullptr ? std::optional<std::string>(appimage) : std::nullopt);
}

InstalledFileSource InstalledFileSource::resolve(std::optional<std::string> appimage,
                                                 const std::filesystem::path& executable) {
    // An empty APPIMAGE names no file; the executable is the program then.
    if (appimage && !appimage->empty()) return InstalledFileSource(std::filesystem::path(*appimage));
    std::error_code ec;
    // canonical needs an existing file, so a failure here becomes the stored error; an APPIMAGE
    // path is taken above as given, without a look at the disk.
    auto path = std::filesystem::canonical(executable, ec);
    if (ec) return InstalledFileSource(Failure{UpdateError::io(ec.message(), ec.value())});
    return InstalledFileSource(std::move(path));
}

const std::vector<std::string>& start_arguments() {
    static const std::vector<std::string> arguments = read_command_line();
    return arguments;
}

void capture_start_up_process() {
    (void)InstalledFileSource::current();
    (void)start_arguments();
}

}  // namespace telvar::update
