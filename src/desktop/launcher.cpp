/*
 * Detects WSL, lists the programs that can open an address, and starts the first one that can be
 * executed. A start forks twice: the intermediate process exits at once and the launcher below it
 * calls execve. A close-on-exec pipe carries the result back, as an errno value when a step failed
 * and as a bare end of file when execve succeeded. Arguments, environment and descriptors are
 * prepared before the first fork.
 */
#include "desktop/launcher.hpp"

#include "desktop/child_environment.hpp"

#include <fcntl.h>
#include <glib.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace telvar::desktop {
namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::optional<std::string> read_text(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    // Files under /proc report a size of 0, so the stream is read to its end rather than by size.
    out << in.rdbuf();
    return out.str();
}

std::string error_text(int error) { return g_strerror(error); }

// Runs in the intermediate process and the launcher between fork and exec:
// only async-signal-safe calls from here on.
[[noreturn]] void report_and_exit(int pipe_fd, int error) {
    ssize_t ignored = write(pipe_fd, &error, sizeof error);
    (void)ignored;
    // _exit skips the exit handlers and stdio buffers copied from the parent, which must not run
    // or be flushed a second time.
    _exit(127);
}

[[noreturn]] void exec_launcher(const char* program, char* const* argv, char* const* envp, const char* directory,
                               int null_fd, int pipe_fd) {
    // The copies made by dup2 lack the close-on-exec flag that null_fd has, so they survive
    // execve.
    if (dup2(null_fd, STDIN_FILENO) < 0 || dup2(null_fd, STDOUT_FILENO) < 0 || dup2(null_fd, STDERR_FILENO) < 0)
        report_and_exit(pipe_fd, errno);
    // The launcher gets none of our descriptors (the pipe closes at exec,
    // which tells the parent the start succeeded), no blocked signals and
    // the default action for the ones we ignore.
    syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    // An empty directory means stay. One that cannot be entered falls back to the root, and only
    // when both changes fail is the start given up.
    if (*directory != '\0' && chdir(directory) != 0 && chdir("/") != 0) report_and_exit(pipe_fd, errno);
    execve(program, argv, envp);
    report_and_exit(pipe_fd, errno);
}

}  // namespace

bool wsl_from(const WslFacts& facts) {
    bool microsoft = facts.osrelease && lower(*facts.osrelease).find("microsoft") != std::string::npos;
    if (!microsoft) microsoft = facts.version && lower(*facts.version).find("microsoft") != std::string::npos;
    const bool docker = facts.dockerenv || facts.cgroup.find("docker") != std::string::npos;
    // A container on a WSL host sees the host's kernel texts, so the Docker test has the last
    // word: release "5.15-Microsoft" with /.dockerenv present gives false.
    return microsoft && !docker;
}

bool running_on_wsl() {
    // Thread-safe initialisation of a local static: computed once.
    static const bool wsl = [] {
        WslFacts facts;
        facts.osrelease = read_text("/proc/sys/kernel/osrelease");
        facts.version = read_text("/proc/version");
        std::error_code ignored;
        facts.dockerenv = std::filesystem::exists("/.dockerenv", ignored);
        facts.cgroup = read_text("/proc/self/cgroup").value_or("");
        return wsl_from(facts);
    }();
    return wsl;
}

std::vector<std::vector<std::string>> launcher_commands(const std::string& url, bool wsl) {
    std::vector<std::vector<std::string>> commands;
    if (wsl) commands.push_back({"wslview", url});
    commands.push_back({"xdg-open", url});
    commands.push_back({"gio", "open", url});
    commands.push_back({"gnome-open", url});
    commands.push_back({"kde-open", url});
    return commands;
}

Status<> start_detached(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) return Failure{error_text(ENOENT)};
    // An argument with a NUL character would reach the program cut short,
    // as another text than the one checked.
    for (const auto& arg : argv) {
        if (arg.find('\0') != std::string::npos) return Failure{std::string("an argument holds a NUL character")};
    }
    // Everything the children need is made before the fork: after it, in a
    // process with threads, only async-signal-safe calls are allowed.
    std::string program = argv[0];
    if (program.find('/') == std::string::npos) {
        gchar* found = g_find_program_in_path(program.c_str());
        if (found == nullptr) return Failure{error_text(ENOENT)};
        program = found;
        g_free(found);
    }
    // raw and envp hold pointers into args and environment, so neither may be changed or destroyed
    // before the fork. args[0] stays as the caller gave it, while execve gets the resolved program
    // path.
    std::vector<std::string> args = argv;
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    ChildEnvironment environment = child_environment_of_this_process();
    std::vector<char*> envp;
    for (auto& variable : environment.variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return Failure{error_text(errno)};
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        const int error = errno;
        close(null_fd);
        return Failure{error_text(error)};
    }

    const pid_t intermediate = fork();
    if (intermediate == 0) {
        close(pipe_fds[0]);
        // The new session leaves our terminal. The second fork then gives a launcher that is not a
        // session leader and so cannot acquire a controlling terminal by opening one.
        setsid();
        const pid_t launcher = fork();
        if (launcher < 0) report_and_exit(pipe_fds[1], errno);
        if (launcher == 0) exec_launcher(program.c_str(), raw.data(), envp.data(), environment.directory.c_str(), null_fd,
                                         pipe_fds[1]);
        // This exit orphans the launcher, which is then reaped by init or a subreaper and not by
        // us.
        _exit(0);
    }
    const int fork_error = errno;
    // While our own write end stayed open, the read below would never see end of file.
    close(pipe_fds[1]);
    close(null_fd);
    if (intermediate < 0) {
        close(pipe_fds[0]);
        return Failure{error_text(fork_error)};
    }
    int status = 0;
    while (waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
    }
    // End of file without a word: the launcher was executed.
    int child_error = 0;
    std::size_t got = 0;
    while (got < sizeof child_error) {
        const ssize_t n = read(pipe_fds[0], reinterpret_cast<char*>(&child_error) + got, sizeof child_error - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(pipe_fds[0]);
    // A complete int is the errno of a failed step in either child, such as ENOENT from execve.
    if (got == sizeof child_error) return Failure{error_text(child_error)};
    return Ok{};
}

Status<> start_first(const std::vector<std::vector<std::string>>& commands) {
    // An empty list fails with this text. A command that starts ends the search, even if it later
    // fails by itself.
    Status<> last = Failure{error_text(ENOENT)};
    for (const auto& command : commands) {
        last = start_detached(command);
        if (last) return last;
    }
    return last;
}

}  // namespace telvar::desktop
