#include "update/privileged.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "update/install_internal.hpp"

extern char** environ;

namespace telvar::update::detail {
namespace {

// Bytes of a password: in memory that is locked against swapping and
// wiped when it is given back, including on every growth.
class SecretBytes {
public:
    SecretBytes() = default;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() {
        if (data_ != nullptr) sodium_free(data_);  // wipes before freeing
    }

    bool append(const std::uint8_t* bytes, std::size_t count) {
        if (size_ + count > capacity_) {
            std::size_t capacity = capacity_ == 0 ? 256 : capacity_;
            while (capacity < size_ + count) capacity *= 2;
            auto* grown = static_cast<std::uint8_t*>(sodium_malloc(capacity));
            if (grown == nullptr) return false;
            if (size_ > 0) std::memcpy(grown, data_, size_);
            if (data_ != nullptr) sodium_free(data_);
            data_ = grown;
            capacity_ = capacity;
        }
        if (count > 0) std::memcpy(data_ + size_, bytes, count);
        size_ += count;
        return true;
    }
    bool append(std::uint8_t byte) { return append(&byte, 1); }

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// The replacement character U+FFFD in UTF-8.
constexpr std::uint8_t kReplacement[] = {0xEF, 0xBF, 0xBD};

// UTF-8 decoding that replaces each maximal invalid subpart by U+FFFD
// (Unicode Standard, chapter 3, "U+FFFD Substitution of Maximal
// Subparts"). Written here rather than taken from GLib because GLib's
// version replaces byte by byte and leaves copies of the text in freed
// memory.
bool decode_lossy(std::span<const std::uint8_t> in, SecretBytes& out) {
    std::size_t i = 0;
    while (i < in.size()) {
        const std::uint8_t lead = in[i];
        if (lead < 0x80) {
            if (!out.append(lead)) return false;
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint8_t low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        std::size_t taken = 1;
        if (length > 0) {
            while (taken < length && i + taken < in.size()) {
                const std::uint8_t next = in[i + taken];
                const bool fits = taken == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
                if (!fits) break;
                ++taken;
            }
        }
        const bool ok = length > 0 && taken == length;
        if (!(ok ? out.append(in.data() + i, length) : out.append(kReplacement, sizeof kReplacement))) return false;
        i += taken;
    }
    return true;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The code point of valid UTF-8 starting at `p` and its length.
char32_t code_point_at(const std::uint8_t* p, std::size_t& length) {
    if (p[0] < 0x80) return length = 1, p[0];
    if (p[0] < 0xE0) return length = 2, char32_t((p[0] & 0x1F) << 6 | (p[1] & 0x3F));
    if (p[0] < 0xF0) return length = 3, char32_t((p[0] & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F));
    return length = 4, char32_t((p[0] & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F));
}

// The dialog's output as a password line for sudo: UTF-8 with invalid
// sequences replaced, white space removed at both ends, a line feed added.
// Nothing when memory for it runs out.
std::optional<std::span<const std::uint8_t>> password_line(const SecretBytes& output, SecretBytes& decoded,
                                                           SecretBytes& line) {
    if (!decode_lossy(output.bytes(), decoded)) return std::nullopt;
    const std::uint8_t* begin = decoded.data();
    const std::uint8_t* end = begin + decoded.size();
    while (begin < end) {
        std::size_t length = 0;
        if (!is_white_space(code_point_at(begin, length))) break;
        begin += length;
    }
    while (end > begin) {
        const std::uint8_t* last = end - 1;
        while (last > begin && (*last & 0xC0) == 0x80) --last;
        std::size_t length = 0;
        if (!is_white_space(code_point_at(last, length))) break;
        end = last;
    }
    if (!line.append(begin, static_cast<std::size_t>(end - begin)) || !line.append('\n')) return std::nullopt;
    return line.bytes();
}

enum class Streams {
    Inherited,  // the program's own three streams
    Dialog,     // input from /dev/null, output captured, errors inherited
    AllPiped,   // all three piped
};

struct Child {
    pid_t pid = -1;
    UniqueFd input;   // AllPiped
    UniqueFd output;  // Dialog, AllPiped
    UniqueFd errors;  // AllPiped
};

struct SpawnActions {
    posix_spawn_file_actions_t actions{};
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};

Result<std::pair<UniqueFd, UniqueFd>, UpdateError> make_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return Failure{UpdateError::io(errno)};
    return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Starts `argv` from PATH with the given streams. Descriptors other than
// the three standard ones are not passed on.
Result<Child, UpdateError> spawn(const std::vector<std::string>& argv, Streams streams) {
    SpawnActions file_actions;
    auto* actions = &file_actions.actions;
    Child child;
    // The child's ends; closed here once the child has its copies.
    UniqueFd child_input, child_output, child_errors;
    if (streams == Streams::Dialog) {
        posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (streams == Streams::AllPiped) {
        auto in = make_pipe();
        if (!in) return Failure{std::move(in).error()};
        child_input = std::move(in->first);
        child.input = std::move(in->second);
        posix_spawn_file_actions_adddup2(actions, child_input.get(), 0);
    }
    if (streams != Streams::Inherited) {
        auto out = make_pipe();
        if (!out) return Failure{std::move(out).error()};
        child.output = std::move(out->first);
        child_output = std::move(out->second);
        posix_spawn_file_actions_adddup2(actions, child_output.get(), 1);
    }
    if (streams == Streams::AllPiped) {
        auto err = make_pipe();
        if (!err) return Failure{std::move(err).error()};
        child.errors = std::move(err->first);
        child_errors = std::move(err->second);
        posix_spawn_file_actions_adddup2(actions, child_errors.get(), 2);
    }
    posix_spawn_file_actions_addclosefrom_np(actions, 3);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int error = posix_spawnp(&child.pid, args[0], actions, nullptr, args.data(), environ);
    if (error != 0) return Failure{UpdateError::io(error)};
    return child;
}

// The exit status, or -1 when the child did not exit normally.
Result<int, UpdateError> wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return Failure{UpdateError::io(errno)};
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// How one way to administrator rights went.
struct Attempt {
    bool started = false;  // false: the program was not found (or could not be run)
    int status = -1;
};

Attempt attempt(const std::vector<std::string>& argv, Streams streams) {
    auto child = spawn(argv, streams);
    if (!child) return {};
    auto status = wait_for(child->pid);
    return {true, status.ok() ? *status : -1};
}

// The root side, run by `/bin/sh -c` with the digest, the tool, its
// argument and the package path as $1..$4. The copy is read once from the
// user's file and only the copy is checked and installed, so a swap at any
// moment either fails the check or comes too late.
constexpr const char* kRootSide = R"(set -u
umask 077
expected=$1 program=$2 argument=$3 package=$4
dir=$(mktemp -d) || exit 70
trap 'rm -rf -- "$dir"' EXIT
copy=$dir/${package##*/}
if ! cat -- "$package" > "$copy"; then
  echo "telvar: cannot read the update package $package" >&2
  exit 70
fi
actual=$(sha256sum -- "$copy") || exit 70
if [ "${actual%% *}" != "$expected" ]; then
  echo "telvar: the update package changed after it was verified; nothing was installed" >&2
  exit 65
fi
"$program" "$argument" "$copy"
)";

// Reads a descriptor to its end into `out`.
bool read_all(int fd, SecretBytes& out) {
    std::uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            sodium_memzero(buffer, sizeof buffer);
            return false;
        }
        if (!out.append(buffer, static_cast<std::size_t>(n))) {
            sodium_memzero(buffer, sizeof buffer);
            return false;
        }
    }
    sodium_memzero(buffer, sizeof buffer);
    return true;
}

// Runs a password dialog; its trimmed answer as a line, when it exited 0.
bool ask_password(const std::vector<std::string>& dialog, SecretBytes& line, bool& started) {
    auto child = spawn(dialog, Streams::Dialog);
    started = child.ok();
    if (!child) return false;
    SecretBytes output;
    const bool read = read_all(child->output.get(), output);
    child->output.reset();
    auto status = wait_for(child->pid);
    if (!read || !status.ok() || *status != 0) return false;
    SecretBytes decoded;
    return password_line(output, decoded, line).has_value();
}

// write(2) to a pipe whose reader may be gone: EPIPE instead of SIGPIPE
// ending the program. SIGPIPE of a write goes to the writing thread, so
// blocking it there is enough; one left pending is taken away again.
Status<UpdateError> write_without_sigpipe(int fd, std::span<const std::uint8_t> bytes) {
    sigset_t pipe_only, previous;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    auto written = write_all(fd, bytes);
    if (!written && written.error().code() == EPIPE) {
        const timespec no_wait{0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written;
}

// Reads both pipes until both end, dropping what arrives: the tools' chatter
// must not fill a pipe and stall them.
Status<UpdateError> drain(UniqueFd& output, UniqueFd& errors) {
    char buffer[4096];
    pollfd fds[2] = {{output.get(), POLLIN, 0}, {errors.get(), POLLIN, 0}};
    int open_count = 2;
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return Failure{UpdateError::io(errno)};
        }
        for (auto& p : fds) {
            if (p.fd < 0 || p.revents == 0) continue;
            const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                p.fd = -1;
                --open_count;
            }
        }
    }
    output.reset();
    errors.reset();
    return Ok{};
}

std::string by_hand(const PrivilegedInstall& install) {
    const std::string extension = install.package.substr(install.package.rfind('.') + 1);
    return install.program + " " + install.argument + " <the release's ." + extension + " file>";
}

std::vector<std::string> prefixed(std::initializer_list<std::string> head, const std::vector<std::string>& tail) {
    std::vector<std::string> out(head);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

}  // namespace

std::vector<std::string> root_side_command(const PrivilegedInstall& install) {
    return {"/bin/sh", "-c", kRootSide, "telvar-install-update", install.sha256, install.program, install.argument,
            install.package};
}

Status<UpdateError> run_privileged(const PrivilegedInstall& install) {
    // The password's memory comes from the library's guarded allocator.
    if (sodium_init() < 0) return Failure{UpdateError::other("the cryptography library could not be initialised")};
    const std::vector<std::string> command = root_side_command(install);
    std::string tried;
    auto note = [&tried](const char* tool, const char* outcome) {
        tried += std::string(tried.empty() ? "" : ", ") + tool + " (" + outcome + ")";
    };
    const Attempt pkexec = attempt(prefixed({"pkexec"}, command), Streams::Inherited);
    if (pkexec.started && pkexec.status == 0) return Ok{};
    if (pkexec.status == kPackageChangedStatus) return Failure{UpdateError::package_changed()};
    note("pkexec", pkexec.started ? "refused" : "not found");

    {
        SecretBytes password;
        bool have_password = false;
        for (const auto& dialog : {std::vector<std::string>{"zenity", "--password", "--title=Authentication Required",
                                                            "--text=Enter your password to install the update:"},
                                   std::vector<std::string>{"kdialog", "--password",
                                                            "Enter your password to install the update:"}}) {
            bool started = false;
            have_password = ask_password(dialog, password, started);
            note(dialog[0].c_str(), have_password ? "answered" : started ? "cancelled" : "not found");
            if (have_password) break;
        }
        if (have_password) {
            auto sudo = spawn(prefixed({"sudo", "-S"}, command), Streams::AllPiped);
            if (!sudo) return Failure{std::move(sudo).error()};
            auto written = write_without_sigpipe(sudo->input.get(), password.bytes());
            sudo->input.reset();
            auto drained = written ? drain(sudo->output, sudo->errors) : Status<UpdateError>(Ok{});
            // The child is reaped in every case, also after a failed write.
            sudo->output.reset();
            sudo->errors.reset();
            auto status = wait_for(sudo->pid);
            if (!written) return written;
            if (!drained) return drained;
            if (!status) return Failure{std::move(status).error()};
            if (*status == 0) return Ok{};
            if (*status == kPackageChangedStatus) return Failure{UpdateError::package_changed()};
            note("sudo -S", "refused");
        }
    }

    auto sudo = spawn(prefixed({"sudo"}, command), Streams::Inherited);
    if (!sudo) {
        if (sudo.error().code() != ENOENT) return Failure{std::move(sudo).error()};
        note("sudo", "not found");
        return Failure{UpdateError::no_privilege_tool(tried, by_hand(install))};
    }
    auto status = wait_for(sudo->pid);
    if (!status) return Failure{std::move(status).error()};
    if (*status == kPackageChangedStatus) return Failure{UpdateError::package_changed()};
    if (*status != 0) return Failure{UpdateError::package_install_failed()};
    return Ok{};
}

}  // namespace telvar::update::detail
