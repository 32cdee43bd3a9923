/*
 * Finds and deletes what interrupted installations left in the scratch locations. An entry must
 * pass the name pattern, then the owner and file type, then the age test before it is removed.
 * process_start_time works out from /proc a cut-off suitable for that age test, erring towards an
 * earlier time so that fewer entries qualify.
 */
#include "update/leftovers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "update/scratch.hpp"

namespace telvar::update {
namespace {

namespace fs = std::filesystem;

bool is_random_suffix(std::string_view text) {
    return text.size() == 6 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

// The prefix test comes first, which keeps substr within the name. "telvar-deb-a1B2c3" matches;
// "telvar-deb-a1B2" does not, its suffix being 4 characters long.
bool has_pattern(std::string_view name, std::string_view prefix) {
    return name.starts_with(prefix) && is_random_suffix(name.substr(prefix.size()));
}

std::chrono::system_clock::time_point time_of(const timespec& t) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(t.tv_sec) +
                                                                        std::chrono::nanoseconds(t.tv_nsec)));
}

}  // namespace

bool is_install_temporary_name(std::string_view name) { return has_pattern(name, ".telvar-update-"); }

bool is_install_scratch_name(std::string_view name) {
    return has_pattern(name, "telvar-appimage-") || has_pattern(name, "telvar-deb-") ||
           has_pattern(name, "telvar-rpm-");
}

std::chrono::system_clock::time_point process_start_time() {
    const auto now = std::chrono::system_clock::now();
    // Field 22 of /proc/self/stat: clock ticks from boot to the start; the
    // boot time is "btime" of /proc/stat. The command name (field 2) may
    // hold spaces and parentheses, so fields are counted after its last ")".
    std::ifstream stat_file("/proc/self/stat");
    std::string stat;
    std::getline(stat_file, stat);
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return now;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    unsigned long long ticks = 0;
    // Counting starts at 3 because the first field after the command name is field 3, the process
    // state.
    for (int index = 3; fields >> field; ++index) {
        if (index == 22) {
            ticks = std::stoull(field);
            break;
        }
    }
    std::ifstream boot_file("/proc/stat");
    std::string line;
    long long boot = -1;
    while (std::getline(boot_file, line)) {
        if (line.starts_with("btime ")) boot = std::stoll(line.substr(6));
    }
    // Ticks become milliseconds through the clock rate: with btime 1000, 12345 ticks and 100 ticks
    // a second, the start is 1000 + 123.45 - 1 = 1122.45 seconds.
    const long hz = sysconf(_SC_CLK_TCK);
    if (ticks == 0 || boot < 0 || hz <= 0) return now;
    // btime is whole seconds: a second earlier keeps the files of this very
    // process safe.
    const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(boot)) +
                       std::chrono::milliseconds(ticks * 1000 / static_cast<unsigned long long>(hz)) -
                       std::chrono::seconds(1);
    // A wall clock set back since boot could put the computed start in the future; the result is
    // never later than now.
    return std::min(start, now);
}

std::vector<fs::path> remove_install_leftovers(const fs::path& installed_file,
                                               std::chrono::system_clock::time_point started) {
    std::vector<fs::path> removed;
    std::vector<fs::path> directories = scratch_locations(installed_file);
    // unique drops only neighbouring duplicates, hence the sort; each listed path is then scanned
    // once.
    std::sort(directories.begin(), directories.end());
    directories.erase(std::unique(directories.begin(), directories.end()), directories.end());
    const uid_t me = geteuid();
    for (const auto& directory : directories) {
        std::error_code error;
        // A directory that cannot be opened or read further is left, and the scan goes on with the
        // next one.
        for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            const bool temporary = is_install_temporary_name(name);
            if (!temporary && !is_install_scratch_name(name)) continue;
            struct stat info{};
            // lstat looks at the entry itself, so a symbolic link fails the type test below
            // instead of passing as its target.
            if (::lstat(it->path().c_str(), &info) != 0 || info.st_uid != me) continue;
            if (temporary ? !S_ISREG(info.st_mode) : !S_ISDIR(info.st_mode)) continue;
            // The status-change time: the modification time of the new
            // program comes from the package and may be any.
            if (time_of(info.st_ctim) >= started) continue;
            std::error_code ignored;
            // An entry that has already vanished gives 0 and a partial removal sets the error, so
            // neither is reported as removed. Deleting a backup hard link takes away one name
            // only; the installed program keeps its data.
            if (fs::remove_all(it->path(), ignored) > 0 && !ignored) removed.push_back(it->path());
        }
    }
    return removed;
}

}  // namespace telvar::update
