// Real processes and a private session bus for integration tests: spawn a
// program with its own environment and working directory, read its output
// line by line with time-outs, and stop it by its pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace telvar::desktop::test {

using namespace std::chrono_literals;

// The deadline for waits on something that does happen: a line, an exit, a
// helper run to its end. The suite must pass on a busy two-core machine,
// where programs, page scripts and X requests take 3 to 10 times as long as
// on an idle one, so it is generous; a wait that is met ends early and pays
// nothing for it. Waits that show that something does NOT happen take
// short windows of their own.
inline constexpr std::chrono::milliseconds kWaitDeadline = 60s;

// A fresh directory under the system temporary directory, removed with its
// contents at the end of the owner's scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct SpawnOptions {
    std::vector<std::string> argv;  // argv[0] is the program's path
    // Changes to this process's environment: a value sets, nullopt removes.
    std::map<std::string, std::optional<std::string>> env;
    std::string cwd;  // empty: inherit
    // Called with the child's whole standard error when the ChildProcess
    // goes (after the child has ended or been killed).
    std::function<void(const std::string& stderr_text)> on_end;
};

class ChildProcess {
public:
    // Starts the program with stdin from /dev/null and stdout and stderr
    // captured. A failed start gives pid() == -1 and the reason in
    // stderr_text().
    explicit ChildProcess(const SpawnOptions& options);
    ~ChildProcess();  // kills (SIGKILL) and reaps the child if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The next stdout line without its newline; nullopt on time-out or end
    // of output.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = kWaitDeadline);
    // Reads lines until one starts with `prefix` and returns it.
    std::optional<std::string> wait_for_line(const std::string& prefix,
                                             std::chrono::milliseconds timeout = kWaitDeadline);
    // Every stdout line read so far and the stderr text received so far.
    const std::vector<std::string>& lines() const { return lines_; }
    const std::string& stderr_text() const { return err_; }

    // The exit status (128 + signal number for a signal), or nullopt when
    // the child is still running after `timeout`. Drains its output meanwhile.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = kWaitDeadline);
    bool running();
    void send_signal(int signal);
    // For failure texts: the program, whether it still runs or how it
    // ended, and what it wrote to stderr.
    std::string describe();

private:
    void pump(int timeout_ms);
    std::string name_;
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_buf_;
    std::string err_;
    std::vector<std::string> lines_;
    std::size_t next_line_ = 0;
    std::optional<int> status_;
    std::function<void(const std::string&)> on_end_;
};

// A dbus-daemon of its own with the test configuration (no service
// directories: nothing is started behind the test's back).
class PrivateBus {
public:
    explicit PrivateBus(const std::string& config_file = default_config());
    ~PrivateBus();
    const std::string& address() const { return address_; }
    bool ok() const { return !address_.empty(); }
    static std::string default_config();

private:
    std::optional<ChildProcess> daemon_;
    std::string address_;
};

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::string& path);

// Runs a command to its end and returns its exit status and stdout. A
// command still running at the deadline is killed and has status -1.
struct CommandResult {
    int status = -1;
    std::string out;
    std::string err;
    bool timed_out = false;
    std::chrono::milliseconds deadline{0};
    std::string command;  // the program and its arguments, for failure texts
    bool ok() const { return status == 0; }
    // What went wrong, for a failure message: the command, its status or
    // that it did not finish in time, and its stderr.
    std::string failure() const;
};
CommandResult run_command(const SpawnOptions& options, std::chrono::milliseconds timeout = kWaitDeadline);

}  // namespace telvar::desktop::test
