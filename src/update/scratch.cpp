/*
 * Lists candidate parent directories and creates a randomly named directory in one of them, owned
 * by an object whose destructor deletes it. Trying the next location after a failure is left to
 * the caller: make works on a single location and returns the error.
 */
#include "update/scratch.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace telvar::update {
namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// randombytes_uniform picks an index below 62 without modulo bias, giving 62^6 (about 57 billion)
// suffixes. libsodium must be initialised first, which make does.
std::string random_suffix() {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    for (int i = 0; i < 6; ++i) out += alphabet[randombytes_uniform(static_cast<std::uint32_t>(alphabet.size()))];
    return out;
}

}  // namespace

std::vector<std::filesystem::path> scratch_locations(const std::filesystem::path& installed_file) {
    std::vector<std::filesystem::path> out;
    const std::string tmpdir = environment("TMPDIR");
    // environment() returns an empty string for an unset variable too, so a TMPDIR set to nothing
    // also falls back to /tmp.
    out.emplace_back(tmpdir.empty() ? "/tmp" : tmpdir);

    // XDG Base Directory standard: a relative XDG_CACHE_HOME is invalid
    // and ignored.
    const std::filesystem::path cache = environment("XDG_CACHE_HOME");
    const std::string home = environment("HOME");
    if (cache.is_absolute()) {
        out.push_back(cache);
    } else if (!home.empty()) {
        out.push_back(std::filesystem::path(home) / ".cache");
    }

    out.push_back(installed_file.parent_path());
    return out;
}

Result<ScratchDirectory, UpdateError> ScratchDirectory::make(const std::filesystem::path& location,
                                                            std::string_view prefix) {
    // sodium_init returns 1 when it has already run, so repeated calls are fine and only a
    // negative result is a failure.
    if (sodium_init() < 0) return Failure{UpdateError::other("the random number generator could not be initialised")};
    // A name already taken is a clash of random names, not a failure of the
    // location: draw again.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::filesystem::path path = location / (std::string(prefix) + random_suffix());
        if (mkdir(path.c_str(), 0700) == 0) {
            // mkdir's mode is reduced by the umask; the directory must be
            // exactly private, not less.
            if (chmod(path.c_str(), 0700) != 0) {
                // Saved before the clean-up, which may overwrite errno.
                const int error = errno;
                std::error_code ignored;
                std::filesystem::remove(path, ignored);
                return Failure{UpdateError::io(error)};
            }
            return ScratchDirectory(std::move(path));
        }
        // Only a name clash is worth another draw; other errors, such as a missing or read-only
        // location, end the loop at once.
        if (errno != EEXIST) return Failure{UpdateError::io(errno)};
    }
    return Failure{UpdateError::io(EEXIST)};
}

// A moved-from path has an unspecified value. Clearing it makes the source's destructor return
// early, so the directory is not removed while the new owner still uses it.
ScratchDirectory::ScratchDirectory(ScratchDirectory&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
}

// The error_code overload keeps a filesystem failure from throwing out of the destructor; what
// could not be removed is left behind silently.
ScratchDirectory::~ScratchDirectory() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace telvar::update
