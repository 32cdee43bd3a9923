// Package verification and download of a 256 MiB update, each against the
// tool that does the same job, measured in the same run:
//   verification  verify_release_signature on the package in memory vs
//                 `minisign -Vm` on the same file (goal: ratio <= 1.0)
//   download      download phase over loopback HTTPS, the package kept in
//                 memory, vs the curl command line keeping it in a file,
//                 and vs curl discarding it (goal: throughput ratio >= 0.9)
//   memory        peak resident memory of a fresh process that downloads
//                 and verifies the package (goal: <= size + 32 MiB)
//   install path  peak resident memory of a fresh process that runs the
//                 program's install_update on a pending update: download,
//                 verification and the AppImage installed over a file of
//                 the same size (goal: <= size + 64 MiB)
// Usage: bench_update [MiB [RUNS]]   (default 256 MiB, 5 runs)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support.hpp"
#include "update/download.hpp"
#include "update/install.hpp"
#include "update/minisign.hpp"

namespace test = telvar::update::test;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Wall time of a command, run `times` times; the median.
double time_command(const std::vector<std::string>& argv, int times) {
    std::vector<double> runs;
    for (int i = 0; i < times; ++i) {
        const auto start = Clock::now();
        if (test::run(argv) != 0) {
            std::fprintf(stderr, "command failed: %s\n", argv.front().c_str());
            std::exit(1);
        }
        runs.push_back(seconds_since(start));
    }
    return median(runs);
}

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The child of the memory measurement: downloads and verifies, then prints
// its download time in seconds and its peak resident memory in KiB.
int child_download(const char* url, const char* signature, const char* pubkey) {
    telvar::update::AvailableUpdate update;
    update.download_url = telvar::net::Url::parse(url).value();
    update.signature = signature;
    update.pubkey = pubkey;
    const auto start = Clock::now();
    double download_seconds = 0;
    const auto bytes = telvar::update::download_and_verify(update, nullptr, [&] { download_seconds = seconds_since(start); });
    if (!bytes.ok()) {
        std::fprintf(stderr, "download failed: %s\n", bytes.error().message().c_str());
        return 1;
    }
    std::printf("%f %ld\n", download_seconds, peak_rss_kib());
    return 0;
}

// The child of the install-path measurement: what install_update does with
// the update it took from the pending slot (download, verification, the
// AppImage put in place over `installed`); prints its peak resident memory
// in KiB once the update is in place, where the program would restart.
int child_install(const char* url, const char* signature, const char* pubkey, const char* installed) {
    telvar::update::AvailableUpdate update;
    update.download_url = telvar::net::Url::parse(url).value();
    update.signature = signature;
    update.pubkey = pubkey;
    update.installed_file_path = installed;
    const auto done = telvar::update::fetch_and_install_update(
        update, [](std::size_t, std::optional<std::uint64_t>) {}, [] {},
        [](std::span<const std::uint8_t> bytes, const telvar::update::AvailableUpdate& u) {
            return telvar::update::install_update_package(u, bytes, telvar::update::PackageType::AppImage);
        });
    if (!done.ok()) {
        std::fprintf(stderr, "install failed: %s\n", done.error().message().c_str());
        return 1;
    }
    std::printf("0 %ld\n", peak_rss_kib());
    return 0;
}

struct ChildResult {
    double download_seconds;
    long peak_kib;
};

ChildResult run_child(const std::string& self, const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        std::vector<char*> argv{const_cast<char*>(self.c_str())};
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(self.c_str(), argv.data());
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
        std::sscanf(out.c_str(), "%lf %ld", &result.download_seconds, &result.peak_kib) != 2) {
        std::fprintf(stderr, "download child failed\n");
        std::exit(1);
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--child-download") == 0) {
        telvar::update::ensure_certificate_environment();
        return child_download(argv[2], argv[3], argv[4]);
    }
    if (argc == 6 && std::strcmp(argv[1], "--child-install") == 0) {
        telvar::update::ensure_certificate_environment();
        return child_install(argv[2], argv[3], argv[4], argv[5]);
    }
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const std::size_t size = mib << 20;
    const int kRuns = argc > 2 ? std::atoi(argv[2]) : 5;

    test::TempDir dir;
    std::filesystem::create_directory(dir / "root");
    std::filesystem::create_directory(dir / "no-certs");
    {
        std::vector<std::uint8_t> data(size);
        std::mt19937_64 random(42);
        for (std::size_t i = 0; i + 8 <= size; i += 8) {
            const std::uint64_t word = random();
            std::memcpy(data.data() + i, &word, 8);
        }
        // An AppImage's header, as the installer demands.
        const std::string header = test::appimage_bytes("");
        std::memcpy(data.data(), header.data(), std::min(header.size(), data.size()));
        test::write_file(dir / "root" / "package.AppImage",
                         std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    }
    const auto key = test::make_minisign_key(dir.path(), "release");
    const auto package_path = dir / "root" / "package.AppImage";
    const std::string signature = test::minisign_sign(key, package_path);
    const std::string pubkey = key.pubkey_text();

    // Verification.
    const std::string package = test::read_file(package_path);
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(package.data()), package.size());
    const std::vector<std::string> minisign = {"minisign", "-V", "-q", "-p", key.public_file.string(), "-m",
                                               package_path.string(), "-x", package_path.string() + ".minisig"};
    std::vector<double> ours;
    std::vector<double> theirs;
    for (int i = 0; i < kRuns; ++i) {
        const auto start = Clock::now();
        if (!telvar::update::verify_release_signature(bytes, signature, pubkey).ok()) {
            std::fprintf(stderr, "verification failed\n");
            return 1;
        }
        ours.push_back(seconds_since(start));
        theirs.push_back(time_command(minisign, 1));
    }
    const double verify_ours = median(ours);
    const double verify_minisign = median(theirs);

    // Download over loopback HTTPS, against the same server.
    test::use_test_trust_and_no_proxy(dir / "no-certs");
    telvar::update::ensure_certificate_environment();
    test::ReleaseServer server(dir / "root", dir / "requests.log");
    const std::string url = server.url("/package.AppImage");
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    // Alternating runs, so that a change of load on the machine hits both sides.
    const std::string ca = (test::pki_dir() / "ca.pem").string();
    const std::string kept = (dir / "downloaded").string();
    const std::vector<std::string> curl_null = {"curl", "-s", "-f", "-o", "/dev/null", "--cacert", ca, url};
    const std::vector<std::string> curl_file = {"curl", "-s", "-f", "-o", kept, "--cacert", ca, url};
    std::vector<double> downloads;
    std::vector<double> null_downloads;
    std::vector<double> file_downloads;
    long peak_kib = 0;
    for (int i = 0; i < kRuns; ++i) {
        const auto child = run_child(self, {"--child-download", url, signature, pubkey});
        downloads.push_back(child.download_seconds);
        peak_kib = std::max(peak_kib, child.peak_kib);
        null_downloads.push_back(time_command(curl_null, 1));
        file_downloads.push_back(time_command(curl_file, 1));
        std::filesystem::remove(kept);
    }
    // The whole install path, over an installed file of the package's size.
    const auto installed = dir / "apps" / "TELVAR.AppImage";
    std::filesystem::create_directory(dir / "apps");
    long install_peak_kib = 0;
    for (int i = 0; i < kRuns; ++i) {
        std::filesystem::copy_file(package_path, installed, std::filesystem::copy_options::overwrite_existing);
        const auto child = run_child(self, {"--child-install", url, signature, pubkey, installed.string()});
        install_peak_kib = std::max(install_peak_kib, child.peak_kib);
    }
    const double download_ours = median(downloads);
    const double download_null = median(null_downloads);
    const double download_file = median(file_downloads);

    const double mb = static_cast<double>(size) / (1 << 20);
    const double peak_mib = static_cast<double>(peak_kib) / 1024;
    std::printf("package: %zu MiB, median of %d runs\n\n", mib, kRuns);
    std::printf("%-34s %12s %12s %8s %s\n", "measure", "TELVAR", "baseline", "ratio", "goal");
    std::printf("%-34s %10.3f s %10.3f s %8.2f %s\n", "verification (vs minisign -Vm)", verify_ours, verify_minisign,
                verify_ours / verify_minisign, "<= 1.00");
    std::printf("%-34s %8.1f MiB/s %6.1f MiB/s %8.2f %s\n", "download (vs curl -o FILE)", mb / download_ours,
                mb / download_file, download_file / download_ours, ">= 0.90");
    std::printf("%-34s %8.1f MiB/s %6.1f MiB/s %8.2f %s\n", "download (vs curl -o /dev/null)", mb / download_ours,
                mb / download_null, download_null / download_ours, ">= 0.90");
    std::printf("%-34s %8.1f MiB %8.1f MiB %8.2f %s\n", "peak memory (vs package + 32 MiB)", peak_mib, mb + 32,
                peak_mib / (mb + 32), "<= 1.00");
    const double install_peak_mib = static_cast<double>(install_peak_kib) / 1024;
    std::printf("%-34s %8.1f MiB %8.1f MiB %8.2f %s\n", "install_update (vs package + 64 MiB)", install_peak_mib,
                mb + 64, install_peak_mib / (mb + 64), "<= 1.00");
    return 0;
}
