/*
 * Sets up system state for installation tests and reads back what an installation left behind.
 * Environment values and mounts are recorded as they change, and the destructors undo them, so an
 * object's lifetime bounds its effect. enter_namespace has to succeed before tmpfs or bind is
 * called, since otherwise those mounts land in the namespace shared with the machine.
 */
#include "install_support.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

#include "support.hpp"

namespace telvar::update::test {

ScopedEnvironment::~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
        // An empty optional means the variable did not exist before, which differs from one
        // holding an empty string, so it is removed again.
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
}

void ScopedEnvironment::set(const std::string& name, const std::optional<std::string>& value) {
    // Just the first change of a name is recorded: after set("A", "1") and set("A", "2") the
    // destructor restores what A held before the first call.
    if (!saved_.contains(name)) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
        setenv(name.c_str(), value->c_str(), 1);
    } else {
        unsetenv(name.c_str());
    }
}

PrivateMounts::~PrivateMounts() {
    // Newest first, so a mount placed inside an earlier one goes before it. MNT_DETACH takes a
    // mount out of the tree even while files on it are open.
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
}

bool PrivateMounts::enter_namespace(std::string& why) {
    if (unshare(CLONE_NEWNS) != 0) {
        why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        return false;
    }
    // Mounts made from here on must not reach the machine's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = std::string("making / private: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void PrivateMounts::tmpfs(const std::filesystem::path& dir, std::size_t size) {
    std::filesystem::create_directories(dir);
    const std::string options = "size=" + std::to_string(size) + ",mode=0755";
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
        throw std::runtime_error("mount tmpfs on " + dir.string() + ": " + std::strerror(errno));
    mounted_.push_back(dir);
}

void PrivateMounts::bind(const std::filesystem::path& source, const std::filesystem::path& target, bool read_only) {
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        throw std::runtime_error("bind mount on " + target.string() + ": " + std::strerror(errno));
    // Recorded before the read-only remount, so the destructor still unmounts the target if that
    // step throws.
    mounted_.push_back(target);
    // A bind mount takes the read-only flag only on a remount.
    if (read_only &&
        mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        throw std::runtime_error("read-only remount of " + target.string() + ": " + std::strerror(errno));
}

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 engine(seed);
    std::string out(size, '\0');
    // Each 32-bit output is cut to its low 8 bits. The standard fixes the mt19937 sequence, so a
    // seed gives the same bytes with every library.
    for (auto& c : out) c = static_cast<char>(engine());
    return out;
}

void write_file_with_mode(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    // The mode is set after writing, so the umask has no say in it and a read-only mode does not
    // block the write.
    write_file(path, content);
    if (chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod " + path.string());
}

mode_t permission_bits(const std::filesystem::path& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return 0;
    // Drops the file type but keeps setuid, setgid and sticky: 0100644 becomes 0644. A failed stat
    // also gives 0, the same as a file with no permissions.
    return st.st_mode & 07777;
}

std::vector<std::string> tree(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // A directory that cannot be opened gives an empty list, and an error during the walk ends it
    // with the names found so far.
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        out.push_back(std::filesystem::relative(it->path(), dir).string());
    }
    // Directory order is unspecified, so tests can compare lists only once they are sorted.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace telvar::update::test
