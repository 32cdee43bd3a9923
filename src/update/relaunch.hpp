// Starting the installed program again after an update: the same arguments
// without the first, the three standard streams shared with this process,
// not waited for.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "update/update_error.hpp"

namespace telvar::update {

// The argument vector of the new process: `program`, then `original`
// without its first element (the old program name).
std::vector<std::string> relaunch_arguments(const std::filesystem::path& program,
                                            std::span<const std::string> original);

// Starts `program` with relaunch_arguments and this process's environment.
// Descriptors other than 0, 1 and 2 are not passed on. On failure writes
// one line naming the file and the error to standard error and returns it.
Status<UpdateError> relaunch(const std::filesystem::path& program, std::span<const std::string> original);

// relaunch of InstalledFileSource::current() with start_arguments(); does
// nothing when the installed file could not be determined at start-up.
void relaunch_installed_program();

}  // namespace telvar::update
