// Installing an AppImage update, against the shell doing the same job, in
// the same run and the same directory:
//   time    install_update_package with a package in memory vs
//           `cp` + `sync FILE` + `mv` of the same bytes, and vs the same
//           with a plain `sync` of everything (goal: ratio <= 1.1)
//   memory  peak resident memory of a fresh process that holds the package
//           and installs it (goal: <= package size + 32 MiB)
// Usage: bench_install [MiB [RUNS [DIR]]]   (default 256 MiB, 5 runs, TMPDIR)
// DIR should be on the disk whose speed matters, not on a tmpfs.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support.hpp"
#include "update/install.hpp"

namespace test = telvar::update::test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The child: holds the package in memory as a download leaves it, installs
// it, and prints the install time, its peak resident memory and the peak
// before installing (both KiB).
int child_install(const char* installed, const char* package_file) {
    std::vector<std::uint8_t> bytes(fs::file_size(package_file));
    {
        std::FILE* in = std::fopen(package_file, "rb");
        if (in == nullptr || std::fread(bytes.data(), 1, bytes.size(), in) != bytes.size()) return 1;
        std::fclose(in);
    }
    const long before_kib = peak_rss_kib();
    telvar::update::AvailableUpdate update;
    update.installed_file_path = installed;
    const auto start = Clock::now();
    const auto result =
        telvar::update::install_update_package(update, bytes, telvar::update::PackageType::AppImage);
    const double seconds = seconds_since(start);
    if (!result) {
        std::fprintf(stderr, "install failed: %s\n", result.error().message().c_str());
        return 1;
    }
    std::printf("%f %ld %ld\n", seconds, peak_rss_kib(), before_kib);
    return 0;
}

struct ChildResult {
    double seconds;
    long peak_kib;
    long before_kib;
};

ChildResult run_child(const std::string& self, const fs::path& installed, const fs::path& package) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        execl(self.c_str(), self.c_str(), "--child-install", installed.c_str(), package.c_str(), nullptr);
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buffer[256];
    ssize_t n = 0;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ChildResult result{};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(out.c_str(), "%lf %ld %ld", &result.seconds, &result.peak_kib, &result.before_kib) != 3) {
        std::fprintf(stderr, "install child failed\n");
        std::exit(1);
    }
    return result;
}

double time_commands(const std::vector<std::vector<std::string>>& commands) {
    const auto start = Clock::now();
    for (const auto& argv : commands) {
        if (test::run(argv) != 0) {
            std::fprintf(stderr, "command failed: %s\n", argv.front().c_str());
            std::exit(1);
        }
    }
    return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--child-install") == 0) return child_install(argv[2], argv[3]);
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const std::size_t size = mib << 20;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    if (argc > 3) setenv("TMPDIR", argv[3], 1);

    test::TempDir dir;
    const fs::path package = dir / "package.bin";
    {
        std::string data(size, '\0');
        std::mt19937_64 random(42);
        for (std::size_t i = 0; i + 8 <= size; i += 8) {
            const std::uint64_t word = random();
            std::memcpy(data.data() + i, &word, 8);
        }
        // An AppImage's header, as the installer demands.
        const std::string header = test::appimage_bytes("");
        data.replace(0, std::min(header.size(), data.size()), header.substr(0, std::min(header.size(), data.size())));
        test::write_file(package, data);
    }
    const fs::path installed = dir / "Telvar.AppImage";
    const fs::path copied = dir / "Copied.AppImage";
    for (const auto& target : {installed, copied}) {
        test::write_file(target, "old program");
        chmod(target.c_str(), 0755);
    }
    const fs::path temporary = dir / ".Copied.AppImage.new";
    const std::vector<std::vector<std::string>> shell = {
        {"cp", package.string(), temporary.string()},
        {"sync", temporary.string()},
        {"mv", temporary.string(), copied.string()},
    };

    // The same with a sync of every file system, as a shell script would do
    // it; it also waits for other programs' writes, so it is shown apart.
    const std::vector<std::vector<std::string>> shell_sync_all = {
        {"cp", package.string(), temporary.string()},
        {"sync"},
        {"mv", temporary.string(), copied.string()},
    };

    const std::string self = fs::canonical("/proc/self/exe").string();
    std::vector<double> ours, theirs, theirs_sync_all;
    long peak_kib = 0, before_kib = 0;
    // Alternating runs, so that a change of load on the machine hits both sides.
    for (int i = 0; i < runs; ++i) {
        const auto child = run_child(self, installed, package);
        ours.push_back(child.seconds);
        peak_kib = std::max(peak_kib, child.peak_kib);
        before_kib = std::max(before_kib, child.before_kib);
        theirs.push_back(time_commands(shell));
        theirs_sync_all.push_back(time_commands(shell_sync_all));
    }
    if (test::read_file(installed) != test::read_file(copied)) {
        std::fprintf(stderr, "the installed file differs from the copy\n");
        return 1;
    }

    const double install = median(ours);
    const double baseline = median(theirs);
    // The ratio is the median of the ratios of each pair of runs made one
    // after the other, which a change of load on a shared machine disturbs
    // less than a ratio of two medians.
    const auto paired_ratio = [&](const std::vector<double>& other) {
        std::vector<double> ratios;
        for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / other[i]);
        return median(ratios);
    };
    const double mb = static_cast<double>(mib);
    const double peak_mib = static_cast<double>(peak_kib) / 1024;
    std::printf("package: %zu MiB in %s, median of %d runs\n\n", mib, dir.path().c_str(), runs);
    std::printf("%-40s %12s %12s %8s %s\n", "measure", "TELVAR", "baseline", "ratio", "goal");
    std::printf("%-40s %10.3f s %10.3f s %8.2f %s\n", "install (vs cp + sync FILE + mv)", install, baseline,
                paired_ratio(theirs), "<= 1.10");
    const double baseline_sync_all = median(theirs_sync_all);
    std::printf("%-40s %10.3f s %10.3f s %8.2f %s\n", "install (vs cp + sync + mv)", install, baseline_sync_all,
                paired_ratio(theirs_sync_all), "<= 1.10");
    std::printf("%-40s %8.1f MiB %8.1f MiB %8.2f %s\n", "peak memory (vs package + 32 MiB)", peak_mib, mb + 32,
                peak_mib / (mb + 32), "<= 1.00");
    std::printf("%-40s %8.1f MiB\n", "  of which before installing", static_cast<double>(before_kib) / 1024);
    return 0;
}
