// The AppImage of this build updating itself the way a user's does: the
// same build packaged once more as a newer version (tools/package
// --version), published with tools/release under a key made by minisign for
// the test, and served over HTTPS. The program's own start-up check offers
// it to a real page, install_update replaces the file the program was
// started from, and the program that starts in its place is the new one.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "program_fixture.hpp"
#include "support.hpp"

namespace telvar::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace release = ::telvar::update::test;

const std::string kVersion = TELVAR_PACKAGE_VERSION;
const std::string kAppImage = std::string(TELVAR_PACKAGE_DIR) + "/TELVAR-" + kVersion + "-x86_64.AppImage";
constexpr const char* kBusName = "com.telvar.app.SingleInstance";

// The next patch release after `version` (MAJOR.MINOR.PATCH).
std::string next_patch(const std::string& version) {
    const auto dot = version.rfind('.');
    return version.substr(0, dot + 1) + std::to_string(std::stoi(version.substr(dot + 1)) + 1);
}
const std::string kNewer = next_patch(kVersion);

std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Packaging and publishing compress a whole AppImage: minutes on a loaded
// machine.
CommandResult sh(const std::string& script, std::chrono::milliseconds timeout = 600s) {
    SpawnOptions options;
    options.argv = {"/bin/sh", "-c", script};
    return run_command(options, timeout);
}

bool process_alive(pid_t pid) {
    // A zombie no one reaps yet counts as gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

class AppImageUpdate : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(fs::exists(kAppImage)) << kAppImage << " is missing: the packages_build test makes it";
        work_ = fs::path(home_->path()) / "publisher";
        site_ = work_ / "site";
        fs::create_directories(site_);
        fs::create_directories(work_ / "no-certs");
        key_ = release::make_minisign_key(work_, "release");

        // The same build packaged as the next patch release: its program
        // reports the newer version, so what starts after the update tells
        // which file it came from. Without bundled libraries (this machine
        // has them) it is made quickly.
        const fs::path newer = work_ / "newer";
        auto packaged = sh(quote(std::string(TELVAR_SOURCE_DIR) + "/tools/package") + " --version " + kNewer +
                           " --no-bundle " + quote(TELVAR_BINARY_DIR) + " " + quote(newer.string()));
        ASSERT_TRUE(packaged.ok()) << packaged.failure() << packaged.out;
        new_appimage_ = newer / ("TELVAR-" + kNewer + "-x86_64.AppImage");

        releases_ = std::make_unique<release::ReleaseServer>(site_, work_ / "requests.log");
        auto published = sh(quote(std::string(TELVAR_SOURCE_DIR) + "/tools/release") + " --key " +
                            quote(key_.secret_file.string()) + " --pubkey " + quote(key_.public_file.string()) +
                            " --base-url " + quote(releases_->url("/")) + " --appimage " +
                            quote(new_appimage_.string()) + " --deb " +
                            quote((newer / ("telvar_" + kNewer + "_amd64.deb")).string()) + " --rpm " +
                            quote((newer / ("telvar-" + kNewer + "-1.x86_64.rpm")).string()) + " --notes " +
                            quote("Release " + kNewer) + " --out " + quote(site_.string()));
        ASSERT_TRUE(published.ok()) << published.failure() << published.out;

        // The user's copy of the AppImage of this build.
        installed_ = fs::path(home_->path()) / "Applications" / "TELVAR.AppImage";
        fs::create_directories(installed_.parent_path());
        fs::copy_file(kAppImage, installed_);
        fs::permissions(installed_, fs::perms(0755));
    }

    void TearDown() override {
        // The new program is no child of the test's: end it and wait until
        // its runtime has taken down its mount or copy below the home.
        if (new_pid_ > 0) {
            kill(new_pid_, SIGTERM);
            const auto end = std::chrono::steady_clock::now() + kWaitDeadline;
            while (process_alive(new_pid_) && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(50ms);
            if (process_alive(new_pid_)) kill(new_pid_, SIGKILL);
            while (read_file("/proc/self/mounts").find(" " + home_->path() + "/") != std::string::npos &&
                   std::chrono::steady_clock::now() < end + kWaitDeadline)
                std::this_thread::sleep_for(50ms);
        }
    }

    std::map<std::string, std::optional<std::string>> update_env(const std::string& endpoint) const {
        return {
            {"TELVAR_TEST_UPDATE_ENDPOINT", endpoint},
            {"TELVAR_TEST_UPDATE_PUBKEY", key_.pubkey_text()},
            {"SSL_CERT_FILE", (release::pki_dir() / "ca.pem").string()},
            {"SSL_CERT_DIR", (work_ / "no-certs").string()},
        };
    }

    json wait_type(const std::string& type, std::chrono::milliseconds timeout = kWaitDeadline) const {
        return wait_report([&](const json& r) { return r.value("type", "") == type; }, timeout);
    }

    long name_owner_pid() const {
        auto r = run_tool({"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                           "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                           kBusName});
        const auto space = r.out.find(' ');
        if (r.status != 0 || space == std::string::npos) return -1;
        return std::stol(r.out.substr(space + 1));
    }

    fs::path work_, site_, new_appimage_, installed_;
    release::MinisignKey key_;
    std::unique_ptr<release::ReleaseServer> releases_;
    std::unique_ptr<ChildProcess> program_;
    pid_t new_pid_ = -1;
};

TEST_F(AppImageUpdate, APublishedNewerAppImageIsOfferedInstalledAndRestartedInto) {
    // Every program that loads the page asks for its version and bundle
    // type; the one that gets "update-available" installs it.
    const json steps = json::array({{"invoke", "plugin:app|version"}, {"invoke", "plugin:app|bundle_type"}});
    set_root(own_origin() + "/updater.html?tag=u&pending=1&install=1&steps=" + query_value(steps.dump()));
    // The manifest waits until the page listens, so the event cannot come
    // before the page subscribed.
    program_ = start(installed_.string(), {}, update_env(releases_->url("/gate/open/latest.json")));
    ASSERT_FALSE(wait_type("listening", 120s).is_null()) << program_->describe();
    const std::string environ = read_file("/proc/" + std::to_string(program_->pid()) + "/environ");
    EXPECT_NE(environ.find("APPIMAGE=" + installed_.string() + '\0'), std::string::npos);
    release::write_file(site_ / "open", "");

    const json event = wait_type("event");
    ASSERT_FALSE(event.is_null()) << program_->stderr_text();
    EXPECT_EQ(event["event"], "update-available");
    EXPECT_EQ(event["payload"], kNewer);
    EXPECT_EQ(wait_type("pending")["value"], kNewer);

    // The old program ends with status 0; the file it was started from is
    // now the published AppImage, with the old permission bits.
    EXPECT_EQ(program_->wait_exit(120s), std::optional<int>(0)) << program_->describe();
    EXPECT_TRUE(read_file(installed_.string()) == read_file(new_appimage_.string()))
        << "the installed file is not the published AppImage";
    EXPECT_EQ(fs::status(installed_).permissions() & fs::perms::all, fs::perms(0755));

    // The program started in its place runs from that file and reports the
    // newer version to the page.
    const json answered = wait_report(
        [&](const json& r) { return r.value("type", "") == "step" && r.value("i", -1) == 0 && r["value"] == kNewer; },
        120s);
    ASSERT_FALSE(answered.is_null()) << "no program of " << kNewer << " answered: " << program_->stderr_text();
    const auto step_done = std::chrono::steady_clock::now() + kWaitDeadline;
    while (reports_of("step", "u").size() < 4 && std::chrono::steady_clock::now() < step_done)
        std::this_thread::sleep_for(50ms);
    std::vector<json> versions, types;
    for (const json& r : reports_of("step", "u")) (r["i"] == 0 ? versions : types).push_back(r["value"]);
    EXPECT_EQ(versions, (std::vector<json>{kVersion, kNewer}));
    EXPECT_EQ(types, (std::vector<json>{"appimage", "appimage"}));

    const auto owner_end = std::chrono::steady_clock::now() + kWaitDeadline;
    while (name_owner_pid() <= 0 && std::chrono::steady_clock::now() < owner_end) std::this_thread::sleep_for(100ms);
    new_pid_ = static_cast<pid_t>(name_owner_pid());
    ASSERT_GT(new_pid_, 0) << "the new program holds no single-instance name";
    EXPECT_NE(new_pid_, program_->pid());
    const std::string new_environ = read_file("/proc/" + std::to_string(new_pid_) + "/environ");
    EXPECT_NE(new_environ.find("APPIMAGE=" + installed_.string() + '\0'), std::string::npos);
    std::error_code error;
    const std::string exe = fs::read_symlink("/proc/" + std::to_string(new_pid_) + "/exe", error).string();
    EXPECT_EQ(exe.rfind(home_->path() + "/tmp/", 0), 0u) << "the new program does not run from the image: " << exe;

    // It checked too, and found nothing newer than itself.
    const auto checks = [&] {
        std::size_t n = 0;
        std::istringstream log(read_file((work_ / "requests.log").string()));
        // The server may be writing the last line right now.
        for (std::string line; std::getline(log, line);)
            n += json::parse(line, nullptr, false).value("path", "") == "/gate/open/latest.json";
        return n;
    };
    const auto check_end = std::chrono::steady_clock::now() + kWaitDeadline;
    while (checks() < 2 && std::chrono::steady_clock::now() < check_end) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(checks(), 2u);
    EXPECT_EQ(reports_of("event", "u").size(), 1u) << "the new program was offered its own version";
}

}  // namespace
}  // namespace telvar::test
