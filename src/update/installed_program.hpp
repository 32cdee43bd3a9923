// Which file is the installed program and how this process was started.
// Both are decided once, at start-up, and read from here by the update
// check (the file it replaces) and by the restart (the file it starts).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "update/update_error.hpp"

namespace telvar::update {

class InstalledFileSource {
public:
    // The value of this process, captured by the first call (start-up calls
    // it before any other thread runs) and kept for the whole run.
    static const InstalledFileSource& current();

    // Reads APPIMAGE and resolves /proc/self/exe now.
    static InstalledFileSource from_environment();
    // `appimage` as APPIMAGE gives it: the path when set and not empty,
    // else `executable` made absolute with symbolic links resolved.
    static InstalledFileSource resolve(std::optional<std::string> appimage,
                                       const std::filesystem::path& executable = "/proc/self/exe");

    // The path, or the Io error of resolving the executable.
    const Result<std::filesystem::path, UpdateError>& path() const { return path_; }

private:
    explicit InstalledFileSource(Result<std::filesystem::path, UpdateError> path) : path_(std::move(path)) {}
    Result<std::filesystem::path, UpdateError> path_;
};

// The argument vector this process was started with (argument 0 first),
// captured by the first call and kept; empty when it could not be read.
const std::vector<std::string>& start_arguments();

// Captures both values above; called once at start-up while one thread runs.
void capture_start_up_process();

}  // namespace telvar::update
