/*
 * Builds the new argument vector as owned strings, lends it to posix_spawn as an array of C
 * pointers, and turns an error number from either the set-up or the spawn into one UpdateError.
 * The entry without parameters drops the returned status, so there the line on standard error is
 * the trace a failed start leaves.
 */
#include "update/relaunch.hpp"

#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "update/installed_program.hpp"

extern char** environ;

namespace telvar::update {

std::vector<std::string> relaunch_arguments(const std::filesystem::path& program,
                                            std::span<const std::string> original) {
    std::vector<std::string> argv{program.string()};
    // The size test keeps begin() + 1 valid when `original` is empty. With program /opt/new,
    // {"old", "--x"} becomes {"/opt/new", "--x"}.
    if (original.size() > 1) argv.insert(argv.end(), original.begin() + 1, original.end());
    return argv;
}

Status<UpdateError> relaunch(const std::filesystem::path& program, std::span<const std::string> original) {
    std::vector<std::string> args = relaunch_arguments(program, original);
    // These pointers point into `args`, which must stay alive and unchanged until posix_spawn
    // returns.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The new program inherits the standard streams and nothing else: the
    // old one's bus and display connections must end with it.
    int error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, so `error` serves both calls.
    if (error == 0) error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error == 0) return Ok{};

    auto failure = UpdateError::io(error);
    std::fprintf(stderr, "telvar: could not start the updated program %s: %s\n", program.c_str(),
                 failure.message().c_str());
    std::fflush(stderr);
    return Failure{std::move(failure)};
}

void relaunch_installed_program() {
    const auto& file = InstalledFileSource::current().path();
    if (!file.ok()) return;
    (void)relaunch(file.value(), start_arguments());
}

}  // namespace telvar::update
