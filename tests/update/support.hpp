// Test helpers for the update tests: temporary directories, child
// processes, the real minisign tool, and the local HTTPS servers.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

namespace telvar::update::test {

// A fresh directory under TMPDIR (or /tmp), removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

// Runs a program found on PATH with stdin from /dev/null and its output
// discarded; returns its exit status (-1 when it could not run).
int run(const std::vector<std::string>& argv);

// Standard Base64 with padding, as minisign files are handed to the program.
std::string base64(std::string_view bytes);
std::string unbase64(std::string_view text);

// An x86-64 ELF header (64 bytes) carrying the AppImage type-2 magic,
// then `rest`: what the installer takes for an AppImage.
std::string appimage_bytes(std::string_view rest);
// The same header without the AppImage magic: a program, not an AppImage.
std::string elf_program_bytes(std::string_view rest);

// A minisign key pair made by the real tool, without a password.
struct MinisignKey {
    std::filesystem::path public_file;
    std::filesystem::path secret_file;
    std::string pubkey_text() const { return base64(read_file(public_file)); }
};
MinisignKey make_minisign_key(const std::filesystem::path& dir, std::string_view name);

// Signs `file` with the tool; returns the Base64 text of the .minisig file.
// `legacy` makes the "Ed" form over the raw bytes.
std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file, bool legacy = false,
                          std::string_view trusted_comment = "timestamp:1 file:package");

// A child process whose first line of standard output is its port number.
// Throws when none comes within a minute (generous for a loaded machine).
class PortProcess {
public:
    explicit PortProcess(const std::vector<std::string>& argv);
    ~PortProcess();
    PortProcess(const PortProcess&) = delete;
    PortProcess& operator=(const PortProcess&) = delete;
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// The test CA and certificates of tests/support/pki.sh, made once per process.
const std::filesystem::path& pki_dir();

// The release server (release_server.py) over HTTPS on 127.0.0.1 with the
// given certificate ("server" or "untrusted"), serving files from `root`
// and appending one JSON line per request to `log`.
class ReleaseServer {
public:
    ReleaseServer(const std::filesystem::path& root, const std::filesystem::path& log,
                  std::string_view certificate = "server");
    int port() const { return process_.port(); }
    std::string url(std::string_view path) const;

private:
    PortProcess process_;
};

// A CONNECT proxy (connect_proxy.py) on 127.0.0.1 that appends each tunnel
// target ("127.0.0.1:4431") to `log`.
class ConnectProxy {
public:
    explicit ConnectProxy(const std::filesystem::path& log);
    int port() const { return process_.port(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }

private:
    PortProcess process_;
};

// The peak resident memory of this process so far, in bytes.
std::uint64_t peak_rss_bytes();

// A port on 127.0.0.1 where nothing listens: bound for the rest of the
// process but never listening, so connections to it are refused and no
// server of a parallel test can get it.
int closed_port();

// Trust only the test CA; no proxy variables. Call in SetUp.
void use_test_trust_and_no_proxy(const std::filesystem::path& empty_dir);

// A release server over files in a fresh directory, with only the test CA
// trusted and no proxy in the environment.
class ReleaseServerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void serve(std::string_view name, std::string_view content) { write_file(root_ / std::string(name), content); }
    std::string url(std::string_view path) const { return server_->url(path); }
    // The requests the server saw, in order: {"path": ..., "headers": {...}}.
    std::vector<nlohmann::json> requests() const;

    TempDir dir_;
    std::filesystem::path root_;
    std::unique_ptr<ReleaseServer> server_;
};

}  // namespace telvar::update::test
