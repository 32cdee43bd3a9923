/*
 * Runs bubblewrap once around a trivial command and turns its exit status and the first line of
 * its error output into a yes or a cause. The trial can be started ahead on another thread, which
 * leaves its result in a future guarded by a mutex; the asker then takes that future and waits on
 * it. With no future to take, the asker runs the trial on its own thread.
 */
#include "shell/sandbox_check.hpp"

#include <fcntl.h>
#include <glib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <string_view>

namespace telvar::shell {
namespace {

// The first line of the trial's error output, if it wrote one.
std::string first_line(const char* text) {
    if (text == nullptr) return {};
    std::string_view all = text;
    while (!all.empty() && (all.front() == '\n' || all.front() == ' ')) all.remove_prefix(1);
    // Without a newline, find gives npos and the whole rest is returned; "\n a: b\nc" gives "a:
    // b".
    return std::string(all.substr(0, all.find('\n')));
}

std::mutex g_trial_mutex;
std::future<SandboxCheck> g_trial;

}  // namespace

SandboxCheck check_web_sandbox(const std::string& bwrap, const std::vector<std::string>& environment) {
    if (access(bwrap.c_str(), X_OK) != 0) return {false, bwrap + " is missing"};
    const char* argv[] = {bwrap.c_str(), "--ro-bind",     "/",           "/",           "--unshare-ipc",
                          "--unshare-net", "--unshare-pid", "--unshare-uts", "--", "true", nullptr};
    std::vector<const char*> envp;
    for (const auto& entry : environment) envp.push_back(entry.c_str());
    // The array borrows the strings of environment and ends in the null pointer that posix_spawn
    // needs.
    envp.push_back(nullptr);

    int errors[2];
    if (pipe2(errors, O_CLOEXEC) != 0)
        return {false, bwrap + " could not be started: " + std::strerror(errno)};
    // posix_spawn, not fork: the trial runs while the program's other
    // threads start, and a fork would stop them while it copies the page
    // tables of every library mapped. Only the three standard streams go
    // to the trial.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
    // Has to come after errors[1] is copied to 2, since it closes the original too.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, bwrap.c_str(), &actions, nullptr, const_cast<char* const*>(argv),
                                    environment.empty() ? environ : const_cast<char* const*>(envp.data()));
    posix_spawn_file_actions_destroy(&actions);
    // While this process holds a write end, the read loop below would never see end of file.
    close(errors[1]);
    if (spawned != 0) {
        close(errors[0]);
        return {false, bwrap + " could not be started: " + std::strerror(spawned)};
    }
    // Read to the end, so that a talkative trial never blocks on a full pipe.
    std::string err;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(errors[0], buffer, sizeof buffer);
        if (got > 0) {
            // Past 64 KiB the output is still read but dropped; the size is tested before
            // appending, so err can end almost one buffer above that.
            if (err.size() < 64 * 1024) err.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    close(errors[0]);
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0) {
        if (errno != EINTR) return {false, bwrap + " could not be waited for: " + std::strerror(errno)};
    }
    if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) return {true, {}};
    std::string cause = WIFEXITED(wait_status)
                            ? bwrap + " exited with status " + std::to_string(WEXITSTATUS(wait_status))
                            : bwrap + " ended by signal " + std::to_string(WTERMSIG(wait_status));
    if (auto line = first_line(err.c_str()); !line.empty()) cause += ": " + line;
    return {false, cause};
}

void start_web_sandbox_check() {
    std::lock_guard lock(g_trial_mutex);
    if (g_trial.valid()) return;
    std::vector<std::string> environment;
    gchar** own = g_get_environ();
    for (gchar** entry = own; entry && *entry; ++entry) environment.emplace_back(*entry);
    g_strfreev(own);
    g_trial = std::async(std::launch::async, [environment = std::move(environment)] {
        return check_web_sandbox(kBubblewrapPath, environment);
    });
}

SandboxCheck web_sandbox_check() {
    std::future<SandboxCheck> trial;
    {
        std::lock_guard lock(g_trial_mutex);
        // Moving leaves g_trial empty, so one caller gets the started trial and the next runs its
        // own. The wait comes after the lock is released, so nobody is held up on the mutex
        // meanwhile.
        trial = std::move(g_trial);
    }
    return trial.valid() ? trial.get() : check_web_sandbox();
}

}  // namespace telvar::shell
