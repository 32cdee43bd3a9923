// Scratch directories of an installation: where they may be made, and one
// new private directory per attempt that is removed with everything in it.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "update/update_error.hpp"

namespace telvar::update {

// In the order they are tried: TMPDIR (or /tmp when unset), the user's
// cache directory (XDG_CACHE_HOME when absolute, else $HOME/.cache; left
// out when neither is known), the directory of `installed_file`. Read from
// the environment now.
std::vector<std::filesystem::path> scratch_locations(const std::filesystem::path& installed_file);

// A directory named `prefix` and 6 random letters or digits, mode 0700.
class ScratchDirectory {
public:
    // Makes a new directory in `location`; the Io error of mkdir otherwise.
    static Result<ScratchDirectory, UpdateError> make(const std::filesystem::path& location, std::string_view prefix);

    ScratchDirectory(ScratchDirectory&& other) noexcept;
    ScratchDirectory& operator=(ScratchDirectory&&) = delete;
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    // Removes the directory and everything in it.
    ~ScratchDirectory();

    const std::filesystem::path& path() const { return path_; }

private:
    explicit ScratchDirectory(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace telvar::update
