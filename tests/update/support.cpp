/*
 * Runs real tools and small local servers as child processes and exchanges data with them mostly
 * through files in temporary directories. run() waits for a command and gives back only its
 * status, so the minisign helpers pick up their results from files. PortProcess instead keeps its
 * child alive as long as the object and learns the port through a pipe, which ReleaseServer and
 * ConnectProxy build on. The certificates behind pki_dir() are shared by the whole process and
 * made on first use. ReleaseServerTest joins these: SetUp prepares directories and environment
 * before the server starts, and requests() later parses the log that the server wrote.
 */
#include "support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace telvar::update::test {
namespace {

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    // The pointers borrow the strings of `argv`, which must outlive the result; execvp does not
    // write to them, hence the const_cast.
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    // execvp finds the end of the arguments by this null pointer.
    out.push_back(nullptr);
    return out;
}

}  // namespace

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. With TMPDIR=/var/tmp the pattern is
    // /var/tmp/telvar-update-XXXXXX.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/telvar-update-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // mkdtemp has replaced the X's in place, so the real name is known only now.
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string, which requests() relies on before the
// first request is logged.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A program that cannot be executed gives 127, from the child; -1 means that fork or waitpid
// failed or that a signal ended the child.
int run(const std::vector<std::string>& argv) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        auto args = c_argv(argv);
        execvp(args[0], args.data());
        // _exit skips the exit handlers and static destructors copied from the parent; running
        // them here could delete the directory of pki_dir() under the running tests.
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string base64(std::string_view bytes) {
    // The length includes a NUL: 3 bytes need 4 characters, so size is 5 and the string is cut to
    // 4 below. Empty input gives 1, then an empty string.
    const std::size_t size = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string out(size, '\0');
    sodium_bin2base64(out.data(), size, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(size - 1);  // the terminating NUL
    return out;
}

std::string unbase64(std::string_view text) {
    // Decoding never grows the text (4 characters give at most 3 bytes), so its own length is room
    // enough.
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    // No characters are set to be ignored and no end pointer is passed, so a line break or
    // trailing text makes this fail instead of being skipped.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        throw std::runtime_error("not Base64");
    }
    out.resize(length);
    return out;
}

MinisignKey make_minisign_key(const std::filesystem::path& dir, std::string_view name) {
    MinisignKey key{dir / (std::string(name) + ".pub"), dir / (std::string(name) + ".key")};
    // -W makes the key without a password, since run() gives the tool no terminal input to answer
    // a prompt; -f replaces an earlier pair of the same name.
    const int status = run({"minisign", "-G", "-W", "-f", "-p", key.public_file.string(), "-s",
                            key.secret_file.string()});
    if (status != 0) throw std::runtime_error("minisign -G failed");
    return key;
}

std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file, bool legacy,
                          std::string_view trusted_comment) {
    // The signature lands beside the signed file: pkg.bin gives pkg.bin.minisig, so that directory
    // must be writable.
    const std::string sig = file.string() + ".minisig";
    std::vector<std::string> argv = {"minisign", "-S", "-s", key.secret_file.string(), "-m", file.string(),
                                     "-x", sig, "-t", std::string(trusted_comment)};
    if (legacy) argv.push_back("-l");
    if (run(argv) != 0) throw std::runtime_error("minisign -S failed");
    return base64(read_file(sig));
}

PortProcess::PortProcess(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        auto args = c_argv(argv);
        execvp(args[0], args.data());
        _exit(127);
    }
    // The parent must drop its write end, or a child that dies early would not cause end of file
    // and the loop would wait out the full minute.
    close(fds[1]);
    std::string line;
    char c = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        // The time left is computed anew for each byte, so the limit covers the whole line and a
        // slow trickle cannot extend it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
        // One byte per successful poll means that read does not block waiting for more. End of
        // file, an error or the newline ends the line.
        if (read(fds[0], &c, 1) != 1 || c == '\n') break;
        line += c;
    }
    close(fds[0]);
    // An empty or non-numeric line becomes 0, which is treated as no port.
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) {
        // The destructor does not run when a constructor throws, so the child is killed and reaped
        // here.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        throw std::runtime_error("helper process gave no port: " + argv.front() + " " + argv.at(1));
    }
}

PortProcess::~PortProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Waits until the child has really gone, so no zombie stays behind.
        waitpid(pid_, nullptr, 0);
    }
}

const std::filesystem::path& pki_dir() {
    static TempDir dir;
    // Initialised once, after `dir`. A failed script is remembered too: later calls throw again
    // without a retry.
    static const bool made = [] {
        return run({"sh", std::string(TELVAR_TEST_SUPPORT_DIR) + "/pki.sh", dir.path().string()}) == 0;
    }();
    if (!made) throw std::runtime_error("pki.sh failed");
    return dir.path();
}

namespace {
std::string script(std::string_view name) { return std::string(TELVAR_UPDATE_TEST_DIR) + "/" + std::string(name); }
}  // namespace

ReleaseServer::ReleaseServer(const std::filesystem::path& root, const std::filesystem::path& log,
                             std::string_view certificate)
    : process_({"python3", script("release_server.py"), "--cert",
                (pki_dir() / (std::string(certificate) + ".pem")).string(), "--key",
                (pki_dir() / (std::string(certificate) + ".key")).string(), "--root", root.string(), "--log",
                log.string()}) {}

std::string ReleaseServer::url(std::string_view path) const {
    // `path` needs its own leading slash, as it directly follows the port number.
    return "https://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

ConnectProxy::ConnectProxy(const std::filesystem::path& log)
    : process_({"python3", script("connect_proxy.py"), "--log", log.string()}) {}

int closed_port() {
    // The socket stays open (and so the port taken) until the process ends.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free one; getsockname then tells which.
    address.sin_port = 0;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot bind a port on 127.0.0.1");
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

std::uint64_t peak_rss_bytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;  // reported in KiB
}

void use_test_trust_and_no_proxy(const std::filesystem::path& empty_dir) {
    setenv("SSL_CERT_FILE", (pki_dir() / "ca.pem").c_str(), 1);
    // An empty directory replaces OpenSSL's default one, so certificates installed on the system
    // are not found there either.
    setenv("SSL_CERT_DIR", empty_dir.c_str(), 1);
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
        unsetenv(name);
    }
}

void ReleaseServerTest::SetUp() {
    root_ = dir_ / "root";
    std::filesystem::create_directory(root_);
    // Must exist before the trust settings name it. The environment comes before the server so
    // that the child inherits it.
    std::filesystem::create_directory(dir_ / "no-certs");
    use_test_trust_and_no_proxy(dir_ / "no-certs");
    server_ = std::make_unique<ReleaseServer>(root_, dir_ / "requests.log");
}

std::vector<nlohmann::json> ReleaseServerTest::requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(read_file(dir_ / "requests.log"));
    for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line));
    return out;
}

std::string elf_program_bytes(std::string_view rest) {
    std::string head(64, '\0');
    // The literal is split because E is a hex digit and would otherwise be read as part of the
    // \x7f escape.
    head.replace(0, 4, "\x7f" "ELF");
    head[4] = 2;   // 64-bit
    head[5] = 1;   // little-endian
    head[6] = 1;   // ELF version
    // Bytes 16 and 18 each start a 16-bit little-endian field; the high bytes stay 0.
    head[16] = 3;  // a position-independent executable
    head[18] = 62;  // x86-64
    return head + std::string(rest);
}

std::string appimage_bytes(std::string_view rest) {
    std::string bytes = elf_program_bytes(rest);
    // Overwrites three bytes of the identification padding, so the length and the other header
    // fields do not change.
    bytes.replace(8, 3, std::string("AI\x02", 3));
    return bytes;
}

}  // namespace telvar::update::test
