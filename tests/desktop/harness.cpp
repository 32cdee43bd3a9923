/*
 * Runs child programs for the tests and collects what they write. The ChildProcess constructor
 * spawns the program with two pipes, and pump() is the one place that reads them, splitting stdout
 * into lines and appending stderr to one text. The waiting methods call pump() in a loop against a
 * deadline, so a child's output keeps draining while a test waits. The exit status is taken once,
 * by running(), and kept for later calls. PrivateBus and run_command are built on ChildProcess,
 * and the destructors clean up processes and directories.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// POSIX leaves it to the program to declare this variable; child_environment walks it up to its
// null end.
extern char** environ;

namespace telvar::desktop::test {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp overwrites the six X characters in place, hence the
    // writable data(). If it fails, path_ stays empty and the destructor has nothing to remove.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/telvar-test-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    // With the error_code overload a failed removal is ignored instead of throwing out of a
    // destructor.
    std::filesystem::remove_all(path_, ignored);
}

namespace {

// Copies each inherited entry whose name is not in `changes`, then appends the changes that have a
// value. With {A: "1", B: nullopt} an inherited A is replaced by A=1 and B disappears, and no
// changed name occurs twice.
std::vector<std::string> child_environment(
    const std::map<std::string, std::optional<std::string>>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        if (changes.find(name) == changes.end()) env.push_back(entry);
    }
    for (const auto& [name, value] : changes) {
        if (value) env.push_back(name + "=" + *value);
    }
    return env;
}

// The pointers lead into `texts`, which must outlive the result and stay unmodified. The closing
// null marks the end of the list for posix_spawn.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

ChildProcess::ChildProcess(const SpawnOptions& options) : on_end_(options.on_end) {
    name_ = options.argv.empty() ? std::string("(nothing)") : options.argv[0];
    int out[2];
    int err[2];
    // Close-on-exec keeps the pipe ends out of the child. The copies that dup2 makes on
    // descriptors 1 and 2 do not carry the flag and stay open there.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

    std::vector<std::string> argv = options.argv;
    std::vector<std::string> env = child_environment(options.env);
    std::vector<char*> c_argv = c_strings(argv);
    std::vector<char*> c_env = c_strings(env);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be a path. It returns the error number
    // instead of setting errno, which is why rc goes to strerror.
    const int rc = posix_spawn(&pid, c_argv[0], &actions, nullptr, c_argv.data(), c_env.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up its write ends, or reading would never see the end of the output
    // after the child is gone.
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (rc != 0) {
        err_ = "cannot start " + options.argv[0] + ": " + std::strerror(rc);
        close(out_fd_);
        close(err_fd_);
        out_fd_ = err_fd_ = -1;
        return;
    }
    pid_ = pid;
}

ChildProcess::~ChildProcess() {
    // Once status_ is set the child has been reaped and the system may reuse its pid, so it must
    // not be signalled or waited for again.
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    if (on_end_) {
        // What is still in the pipe; helpers the child started may hold it
        // open, so only for a moment.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (err_fd_ >= 0 && std::chrono::steady_clock::now() < deadline) pump(100);
        on_end_(err_);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
}

// Polls once and reads at most 4096 bytes from each ready pipe, so callers loop. A pipe at its end
// or in error is closed and its descriptor becomes -1, which later calls take as finished.
void ChildProcess::pump(int timeout_ms) {
    pollfd fds[2];
    nfds_t n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    if (n == 0) {
        // With both pipes closed there is nothing to poll. Sleeping keeps a caller that loops on
        // pump() from spinning.
        if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
        return;
    }
    if (poll(fds, n, timeout_ms) <= 0) return;
    for (nfds_t i = 0; i < n; ++i) {
        // A pipe whose writers are gone may report POLLHUP without POLLIN; it still has to be read
        // to find its end.
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buf[4096];
        const ssize_t got = read(fds[i].fd, buf, sizeof buf);
        const bool is_out = fds[i].fd == out_fd_;
        if (got <= 0) {
            close(fds[i].fd);
            (is_out ? out_fd_ : err_fd_) = -1;
            if (is_out && !out_buf_.empty()) out_buf_ += '\n';  // a last line without newline
            continue;
        }
        (is_out ? out_buf_ : err_).append(buf, static_cast<std::size_t>(got));
    }
    std::string::size_type nl;
    // Only complete lines move to lines_. From "ab\ncd" the line "ab" is stored and "cd" waits in
    // out_buf_ for more.
    while ((nl = out_buf_.find('\n')) != std::string::npos) {
        lines_.push_back(out_buf_.substr(0, nl));
        out_buf_.erase(0, nl + 1);
    }
}

// Lines stay in lines_ and next_line_ marks the first one not yet handed out, so lines() still
// shows those already read. A line that is already buffered is returned even with a zero time-out.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (next_line_ >= lines_.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        if (out_fd_ < 0 && err_fd_ < 0) return std::nullopt;
        pump(static_cast<int>(left.count()));
    }
    return lines_[next_line_++];
}

// One deadline covers the whole search: each read_line gets only the time left. Lines that do not
// match are consumed and will not be returned by a later read.
std::optional<std::string> ChildProcess::wait_for_line(const std::string& prefix,
                                                       std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto line = read_line(left);
        if (!line) return std::nullopt;
        if (line->rfind(prefix, 0) == 0) return line;
    }
}

bool ChildProcess::running() {
    if (pid_ <= 0 || status_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // A child can be reaped only once, so the result is stored. Exit code 3 gives 3, and death
        // by SIGKILL, signal 9, gives 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // Draining here matters: a child that fills a pipe blocks in its write and would never
        // exit.
        pump(5);
    }
    // Collect what is still in the pipes (a grandchild may hold them open,
    // so only for a short while).
    for (int i = 0; i < 20 && (out_fd_ >= 0 || err_fd_ >= 0); ++i) pump(10);
    return status_;
}

void ChildProcess::send_signal(int signal) {
    if (pid_ > 0 && !status_) kill(pid_, signal);
}

std::string ChildProcess::describe() {
    std::string text = name_;
    // The call to running() in the next branch also fills status_ when the child has ended, so the
    // last branch can dereference it.
    if (pid_ <= 0)
        text += " did not start";
    else if (running())
        text += " (pid " + std::to_string(pid_) + ") still runs";
    else
        text += " (pid " + std::to_string(pid_) + ") ended with status " + std::to_string(*status_);
    pump(0);
    return text + (err_.empty() ? std::string("; no stderr") : "; its stderr:\n" + err_);
}

std::string PrivateBus::default_config() {
    return std::string(TELVAR_TEST_SUPPORT_DIR) + "/session-bus.conf";
}

// --nofork keeps the daemon as the direct child, so pid() is the one to stop. It prints its
// address on descriptor 1, where read_line picks it up. Without that line address_ stays empty and
// ok() is false.
PrivateBus::PrivateBus(const std::string& config_file) {
    daemon_.emplace(SpawnOptions{
        {"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + config_file, "--print-address=1"},
        {},
        {},
        {}});
    if (auto line = daemon_->read_line()) address_ = *line;
}

PrivateBus::~PrivateBus() {
    if (daemon_ && daemon_->pid() > 0) {
        // SIGTERM lets the daemon end by itself; if it has not within five seconds, the destructor
        // of daemon_ kills it.
        daemon_->send_signal(SIGTERM);
        daemon_->wait_exit(5s);
    }
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string CommandResult::failure() const {
    std::string text = command;
    // A time-out also leaves status at -1, so it must be tested before the "did not start" case.
    if (timed_out)
        text += ": did not finish within " + std::to_string(deadline.count()) + " ms and was killed";
    else if (status < 0)
        text += ": did not start";
    else
        text += ": exit status " + std::to_string(status);
    return text + (err.empty() ? std::string() : "; stderr:\n" + err);
}

CommandResult run_command(const SpawnOptions& options, std::chrono::milliseconds timeout) {
    // The child lives until the function returns, after its output has been copied. Its destructor
    // then kills a command that ran past the deadline.
    ChildProcess child(options);
    CommandResult result;
    for (const std::string& arg : options.argv) result.command += (result.command.empty() ? "" : " ") + arg;
    if (child.pid() <= 0) {
        result.err = child.stderr_text();
        return result;
    }
    const auto status = child.wait_exit(timeout);
    result.status = status.value_or(-1);
    result.timed_out = !status;
    result.deadline = timeout;
    for (const std::string& line : child.lines()) result.out += line + "\n";
    result.err = child.stderr_text();
    return result;
}

}  // namespace telvar::desktop::test
