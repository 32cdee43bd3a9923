// Helpers of the installation tests: environment variables set for one
// test, a private mount namespace with small tmpfs mounts, and files.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace telvar::update::test {

// Sets or unsets variables; puts the old values back when destroyed.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment();
    void set(const std::string& name, const std::optional<std::string>& value);

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Mounts seen by this process and its children only; unmounted again when
// destroyed, so the directories under them can be removed.
class PrivateMounts {
public:
    PrivateMounts() = default;
    PrivateMounts(const PrivateMounts&) = delete;
    PrivateMounts& operator=(const PrivateMounts&) = delete;
    ~PrivateMounts();

    // Moves the calling process into a mount namespace of its own. False
    // (with the reason in `why`) where that is not allowed.
    static bool enter_namespace(std::string& why);
    // A tmpfs of `size` bytes mounted on `dir` (made if missing).
    void tmpfs(const std::filesystem::path& dir, std::size_t size);
    // `source` bind-mounted on `target`, read-only when asked.
    void bind(const std::filesystem::path& source, const std::filesystem::path& target, bool read_only = false);

private:
    std::vector<std::filesystem::path> mounted_;
};

// Pseudo-random bytes, the same for the same seed.
std::string random_bytes(std::size_t size, unsigned seed);
void write_file_with_mode(const std::filesystem::path& path, std::string_view content, mode_t mode);
mode_t permission_bits(const std::filesystem::path& path);
// Names of everything below `dir`, relative to it, sorted.
std::vector<std::string> tree(const std::filesystem::path& dir);

// The package bytes as a span, as the installer takes them.
inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace telvar::update::test
