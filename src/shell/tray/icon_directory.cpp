#include "shell/tray/icon_directory.hpp"

#include <dirent.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

namespace telvar::shell {
namespace {

constexpr std::string_view kFreshSuffix = "-XXXXXX";

// Read at each call (not cached as g_get_tmp_dir does) so the directory
// follows the environment the caller set.
std::string temporary_directory() {
    const char* tmp = g_getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : g_get_tmp_dir();
}

struct Expected {
    std::string parent;
    std::string name;
    std::string path() const { return parent + "/" + name; }
};

Expected expected_directory() {
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    // The runtime directory is private to the user; the temporary one is
    // shared, so there the name carries the user id.
    if (runtime != nullptr && *runtime != '\0') return {runtime, "telvar-tray"};
    return {temporary_directory(), "telvar-tray-" + std::to_string(geteuid())};
}

// A real directory (no link) of this user that nobody else can write to.
bool is_private_directory(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool process_exists(long pid) {
    // EPERM: it exists, it is only not ours to signal.
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The pid of an icon file name "tray-<pid>-<id>.png", or 0.
long owner_pid(std::string_view name) {
    constexpr std::string_view kPrefix = "tray-";
    if (!name.starts_with(kPrefix) || !name.ends_with(".png")) return 0;
    name.remove_prefix(kPrefix.size());
    const auto dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 9) return 0;
    long pid = 0;
    for (char c : name.substr(0, dash)) {
        if (c < '0' || c > '9') return 0;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (const dirent* e = readdir(d)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    closedir(d);
    return names;
}

// Removes the icon files of ended processes from a private directory of
// ours; returns how many went.
int sweep_files(const std::string& dir) {
    int removed = 0;
    for (const auto& name : entries(dir)) {
        const long pid = owner_pid(name);
        if (pid <= 0 || process_exists(pid)) continue;
        const std::string path = dir + "/" + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && g_remove(path.c_str()) == 0) ++removed;
    }
    return removed;
}

// Sweeps the expected directory (when it is ours) and the fresh
// directories earlier runs made beside it, removing those left empty.
void sweep(const Expected& expected) {
    if (is_private_directory(expected.path())) sweep_files(expected.path());
    const std::string prefix = expected.name + "-";
    for (const auto& name : entries(expected.parent)) {
        if (name.size() != expected.name.size() + kFreshSuffix.size() || name.rfind(prefix, 0) != 0) continue;
        const std::string dir = expected.parent + "/" + name;
        if (!is_private_directory(dir)) continue;
        // Only a directory that held an ended run's file: an empty one may
        // be another start's, made a moment ago and not yet written to.
        // Removing fails while a running process's file is there.
        if (sweep_files(dir) > 0) g_rmdir(dir.c_str());
    }
}

Result<TrayIconDirectory> choose(const Expected& expected) {
    const std::string path = expected.path();
    if (g_mkdir_with_parents(expected.parent.c_str(), 0700) != 0)
        return Failure{"cannot create the directory " + expected.parent + ": " + g_strerror(errno)};
    // Someone else may have made the expected name first (in a shared
    // directory); it is then left alone and the run makes its own.
    if (g_mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return Failure{"cannot create the tray icon directory " + path + ": " + g_strerror(errno)};
    if (is_private_directory(path)) return TrayIconDirectory{path, false};
    std::string fresh = path + std::string(kFreshSuffix);
    if (g_mkdtemp_full(fresh.data(), 0700) == nullptr)
        return Failure{path + " is not a private directory of this user, and a fresh one beside it could not be made: " +
                       g_strerror(errno)};
    return TrayIconDirectory{fresh, true};
}

}  // namespace

Result<TrayIconDirectory> tray_icon_directory() {
    static std::mutex mutex;
    static std::map<std::string, TrayIconDirectory> chosen;
    const std::lock_guard lock(mutex);
    const Expected expected = expected_directory();
    auto it = chosen.find(expected.path());
    if (it != chosen.end() && is_private_directory(it->second.path)) return it->second;
    sweep(expected);
    auto dir = choose(expected);
    if (dir.ok()) chosen[expected.path()] = dir.value();
    return dir;
}

void remove_tray_icon_file(const std::string& path, bool fresh_directory) {
    if (path.empty()) return;
    g_remove(path.c_str());
    if (fresh_directory) {
        gchar* dir = g_path_get_dirname(path.c_str());
        g_rmdir(dir);
        g_free(dir);
    }
}

}  // namespace telvar::shell
