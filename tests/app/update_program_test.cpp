// Self-update through the real program started as an AppImage: a local
// release server with releases signed by the real minisign, the start-up
// check and the program's own commands, the restart into the installed
// file, and the updater facility's page commands.
#include <sys/stat.h>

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

constexpr const char* kBusName = "com.telvar.app.SingleInstance";

std::string fd_link(pid_t pid, int fd) {
    std::error_code ec;
    auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
    return ec ? "" : target.string();
}

bool process_alive(pid_t pid) {
    // A zombie no one reaps yet counts as gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Header pairs as the page writes them: [[name, value], ...].
json pairs(std::vector<std::vector<json>> list) {
    json out = json::array();
    for (auto& pair : list) out.push_back(json(std::move(pair)));
    return out;
}

class UpdateProgramTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        release_dir_ = std::make_unique<release::TempDir>();
        root_ = release_dir_->path() / "root";
        fs::create_directories(root_);
        fs::create_directories(release_dir_->path() / "no-certs");
        key_ = release::make_minisign_key(release_dir_->path(), "release");
        server_release_ = std::make_unique<release::ReleaseServer>(root_, release_dir_->path() / "requests.log");

        // The installed "AppImage": a small script that starts the program,
        // since the program finds its web extension beside its own file.
        apps_ = fs::path(home_->path()) / "apps";
        fs::create_directories(apps_);
        installed_ = apps_ / "TELVAR.AppImage";
        release::write_file(installed_, "#!/bin/sh\nexec '" + telvar_program() + "' \"$@\"\n");
        fs::permissions(installed_, fs::perms(0755));
        old_program_ = release::read_file(installed_);

        // The newer release: it writes down how it was started, then runs
        // the program with an endpoint that offers nothing more.
        started_report_ = release_dir_->path() / "new-program-started";
        // An ELF program with the AppImage type-2 magic in its header (the
        // kernel ignores those bytes), as the installer demands.
        package_ = release::read_file(TELVAR_UPDATE_PACKAGE_PROBE);
        package_.replace(8, 3, std::string("AI\x02", 3));
        package_ += "\n#telvar-probe-config\n" + started_report_.string() + "\n" + telvar_program() + "\n";
        release::write_file(root_ / "TELVAR-0.22.0.AppImage", package_);
        signature_ = release::minisign_sign(key_, root_ / "TELVAR-0.22.0.AppImage");
    }

    void TearDown() override {
        if (new_pid_ > 0) {
            kill(new_pid_, SIGTERM);
            const auto end = std::chrono::steady_clock::now() + kWaitDeadline;
            while (process_alive(new_pid_) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
            if (process_alive(new_pid_)) kill(new_pid_, SIGKILL);
        }
    }

    json manifest(const std::string& version, const std::string& url, const std::string& signature,
                  const std::string& key = "linux-x86_64-appimage") const {
        return {{"version", version},
                {"notes", "Release " + version},
                {"pub_date", "2026-12-20T10:00:00Z"},
                {"platforms", {{key, {{"url", url}, {"signature", signature}}}}}};
    }
    void serve(const std::string& path, const std::string& content) const { release::write_file(root_ / path, content); }

    std::map<std::string, std::optional<std::string>> update_env(const std::string& endpoint) const {
        return {
            {"APPIMAGE", installed_.string()},
            {"TELVAR_TEST_UPDATE_ENDPOINT", endpoint},
            {"TELVAR_TEST_UPDATE_PUBKEY", key_.pubkey_text()},
            {"SSL_CERT_FILE", (release::pki_dir() / "ca.pem").string()},
            {"SSL_CERT_DIR", (release_dir_->path() / "no-certs").string()},
        };
    }

    void show_page(const std::vector<std::pair<std::string, std::string>>& params) const {
        std::string url = own_origin() + "/updater.html";
        char sep = '?';
        for (const auto& [key, value] : params) {
            url += sep + key + "=" + query_value(value);
            sep = '&';
        }
        set_root(url);
    }

    json wait_type(const std::string& type, std::chrono::milliseconds timeout = kWaitDeadline) const {
        return wait_report([&](const json& r) { return r.value("type", "") == type; }, timeout);
    }

    // Runs page command steps in the program started as the AppImage and
    // returns the report of each step.
    std::vector<json> run_steps(const json& steps) {
        show_page({{"tag", "s"}, {"steps", steps.dump()}});
        program_ = start(installed_.string(), {}, update_env(server_release_->url("/") + "{{target}}"));
        EXPECT_FALSE(wait_type("steps-done", 120s).is_null()) << "the steps did not finish: " << program_->stderr_text();
        return reports_of("step", "s");
    }

    // The requests the release server saw, by path.
    std::vector<std::string> requested_paths() const {
        std::vector<std::string> paths;
        std::istringstream in(release::read_file(release_dir_->path() / "requests.log"));
        // The server may be writing the last line right now.
        for (std::string line; std::getline(in, line);)
            if (auto entry = json::parse(line, nullptr, false); entry.is_object()) paths.push_back(entry["path"]);
        return paths;
    }

    long name_owner_pid() const {
        auto r = run_tool({"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                           "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                           kBusName});
        const auto space = r.out.find(' ');
        if (r.status != 0 || space == std::string::npos) return -1;
        return std::stol(r.out.substr(space + 1));
    }

    std::unique_ptr<release::TempDir> release_dir_;
    fs::path root_;
    release::MinisignKey key_;
    std::unique_ptr<release::ReleaseServer> server_release_;
    fs::path apps_;
    fs::path installed_;
    std::string old_program_;
    fs::path started_report_;
    std::string package_;
    std::string signature_;
    std::unique_ptr<ChildProcess> program_;
    pid_t new_pid_ = -1;
};

// ---- the start-up check and the program's own commands --------------------

TEST_F(UpdateProgramTest, ANewerReleaseIsAnnouncedInstalledAndTheNewProgramTakesOver) {
    serve("latest.json", manifest("v0.22.0", server_release_->url("/TELVAR-0.22.0.AppImage"), signature_).dump());
    show_page({{"tag", "p"}, {"pending", "1"}, {"install", "1"}});
    // Standard input from a file of the test's, so that inheriting it can be
    // told from getting /dev/null; output and errors are the harness's pipes.
    const fs::path input = release_dir_->path() / "input.txt";
    release::write_file(input, "typed\n");
    // The manifest waits until the page listens, so the event cannot come
    // before the page subscribed.
    program_ = start("/bin/sh", {"-c", "exec \"$0\" \"$@\" < '" + input.string() + "'", installed_.string(),
                                 "telvar://chat/7"},
                     update_env(server_release_->url("/gate/open/latest.json")));
    ASSERT_FALSE(wait_type("listening").is_null()) << program_->stderr_text();
    const pid_t old_pid = program_->pid();
    const std::string streams[3] = {fd_link(old_pid, 0), fd_link(old_pid, 1), fd_link(old_pid, 2)};
    ASSERT_EQ(streams[0], input.string());
    serve("open", "");

    const json event = wait_type("event");
    ASSERT_FALSE(event.is_null()) << program_->stderr_text();
    EXPECT_EQ(event["event"], "update-available");
    EXPECT_EQ(event["payload"], "0.22.0");
    const json pending = wait_type("pending");
    EXPECT_EQ(pending["value"], "0.22.0");

    // The old program ends with status 0 and the new one starts in its place.
    EXPECT_EQ(program_->wait_exit(), std::optional<int>(0)) << program_->stderr_text();
    const auto end = std::chrono::steady_clock::now() + kWaitDeadline;
    while (!fs::exists(started_report_) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(started_report_)) << "the new program never started: " << program_->stderr_text();
    std::map<std::string, std::vector<std::string>> started;
    std::istringstream in(release::read_file(started_report_));
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) started[line.substr(0, eq)].push_back(line.substr(eq + 1));
    }
    new_pid_ = std::stoi(started["pid"].at(0));
    EXPECT_EQ(started["arg"], std::vector<std::string>{"telvar://chat/7"});
    EXPECT_EQ(started["fd0"].at(0), streams[0]);
    EXPECT_EQ(started["fd1"].at(0), streams[1]);
    EXPECT_EQ(started["fd2"].at(0), streams[2]);

    // The installed file is the new release, with the old permission bits.
    EXPECT_EQ(release::read_file(installed_), package_);
    EXPECT_EQ(fs::status(installed_).permissions() & fs::perms::all, fs::perms(0755));
    // The name was free for it: it is the running instance, not a hand-off.
    const auto owner_end = std::chrono::steady_clock::now() + kWaitDeadline;
    while (name_owner_pid() != new_pid_ && std::chrono::steady_clock::now() < owner_end)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(name_owner_pid(), new_pid_);
    EXPECT_TRUE(process_alive(new_pid_));
    // The install call was never answered.
    for (const auto& r : reports_of("install", "p")) EXPECT_TRUE(r.contains("pending")) << r.dump();
}

TEST_F(UpdateProgramTest, ABadSignatureIsRefusedAndThenNothingIsPending) {
    release::write_file(release_dir_->path() / "other", "other bytes");
    const std::string wrong = release::minisign_sign(key_, release_dir_->path() / "other");
    serve("latest.json", manifest("0.22.0", server_release_->url("/TELVAR-0.22.0.AppImage"), wrong).dump());
    show_page({{"tag", "p"}, {"pending", "1"}, {"install", "1"}});
    program_ = start(installed_.string(), {}, update_env(server_release_->url("/gate/open/latest.json")));
    ASSERT_FALSE(wait_type("listening").is_null()) << program_->stderr_text();
    serve("open", "");

    EXPECT_EQ(wait_type("event")["payload"], "0.22.0") << program_->stderr_text();
    EXPECT_EQ(wait_type("pending")["value"], "0.22.0");
    EXPECT_EQ(wait_type("install")["error"], "The signature verification failed");
    const json after = wait_type("pending-after");
    EXPECT_TRUE(after["ok"].get<bool>());
    EXPECT_TRUE(after["value"].is_null());
    const json again = wait_type("install-again");
    EXPECT_TRUE(again["ok"].get<bool>());
    EXPECT_TRUE(again["value"].is_null());
    // Downloaded once, never again; the old program stays and runs on.
    const auto paths = requested_paths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/TELVAR-0.22.0.AppImage"), 1);
    EXPECT_EQ(release::read_file(installed_), old_program_);
    EXPECT_TRUE(program_->running());
}

TEST_F(UpdateProgramTest, ADownloadAnsweredWith404GivesTheStatusText) {
    serve("latest.json", manifest("0.22.0", server_release_->url("/status/404"), signature_).dump());
    show_page({{"tag", "p"}, {"pending", "1"}, {"install", "1"}});
    program_ = start(installed_.string(), {}, update_env(server_release_->url("/gate/open/latest.json")));
    ASSERT_FALSE(wait_type("listening").is_null()) << program_->stderr_text();
    serve("open", "");
    EXPECT_EQ(wait_type("install")["error"], "`Download request failed with status: 404 Not Found`")
        << program_->stderr_text();
    EXPECT_TRUE(wait_type("install-again")["value"].is_null());
    EXPECT_EQ(release::read_file(installed_), old_program_);
}

// ---- the updater facility's page commands ---------------------------------
// The endpoint is ".../{{target}}": a check without a target asks for
// "/linux", one with a target for "/<target>", whose manifest then has an
// entry of that name.

TEST_F(UpdateProgramTest, CheckOffersAnOlderReleaseOnlyWhenDowngradesAreAllowed) {
    const json old = manifest("0.20.0", server_release_->url("/TELVAR-0.22.0.AppImage"), signature_);
    serve("linux", old.dump());
    const auto steps = run_steps(json::array({{"check", json::object()}, {"check", {{"allowDowngrades", true}}}}));
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_TRUE(steps[0]["ok"].get<bool>()) << steps[0].dump();
    EXPECT_TRUE(steps[0]["value"].is_null());
    const json summary = steps[1]["value"];
    ASSERT_TRUE(summary.is_object()) << steps[1].dump();
    EXPECT_TRUE(summary["rid"].is_number_integer());
    EXPECT_EQ(summary["version"], "0.20.0");
    EXPECT_EQ(summary["currentVersion"], "0.21.0");
    EXPECT_EQ(summary["date"], "2026-12-20T10:00:00Z");
    EXPECT_EQ(summary["body"], "Release 0.20.0");
    EXPECT_EQ(summary["rawJson"], old);
}

TEST_F(UpdateProgramTest, CheckLooksUpOnlyTheTargetAskedFor) {
    serve("linux-arm64", manifest("0.22.0", server_release_->url("/x"), signature_).dump());
    serve("special", manifest("0.22.0", server_release_->url("/x"), signature_, "special").dump());
    const auto steps = run_steps(
        json::array({{"check", {{"target", "linux-arm64"}}}, {"check", {{"target", "special"}}}}));
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0]["error"], "the platform `linux-arm64` was not found in the response `platforms` object");
    EXPECT_EQ(steps[1]["value"]["version"], "0.22.0") << steps[1].dump();
}

TEST_F(UpdateProgramTest, CheckRefusesBadHeadersBeforeAnyRequestAndLaterPairsReplaceEarlierOnes) {
    serve("linux", manifest("0.22.0", server_release_->url("/x"), signature_).dump());
    const auto steps = run_steps(json::array({
        {"check", {{"headers", pairs({{"Bad Name", "x"}})}}},
        {"check", {{"headers", pairs({{"X-Ok", "a\u0001b"}})}}},
        {"check", {{"headers", pairs({{"X-Only-Name"}})}}},
        {"check", {{"proxy", "not a url"}}},
        {"check", {{"headers", pairs({{"X-Test", "1"}, {"x-test", "2"}, {"Accept", "application/x-release"}})}}},
    }));
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(steps[0]["error"], "invalid HTTP header name");
    EXPECT_EQ(steps[1]["error"], "failed to parse header value");
    EXPECT_NE(steps[2].value("error", "").find("headers"), std::string::npos) << steps[2].dump();
    EXPECT_FALSE(steps[3]["ok"].get<bool>()) << steps[3].dump();
    EXPECT_TRUE(steps[4]["value"].is_object()) << steps[4].dump();
    // Only the last check reached the server, and the page's start-up check.
    std::vector<json> checks;
    std::istringstream in(release::read_file(release_dir_->path() / "requests.log"));
    for (std::string line; std::getline(in, line);)
        if (auto entry = json::parse(line, nullptr, false); entry.is_object()) checks.push_back(entry);
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[1]["headers"]["x-test"], "2");
    EXPECT_EQ(checks[1]["headers"]["Accept"], "application/x-release");
    EXPECT_FALSE(checks[1]["headers"].contains("X-Test"));
}

TEST_F(UpdateProgramTest, TheStoredUpdateKeepsTheChecksProxyAndHeadersButNotItsTimeLimit) {
    // A package that takes about 10 s to arrive, longer than the check's
    // limit; the limit itself is generous enough for the check on a loaded
    // machine.
    serve("slow", manifest("0.22.0", server_release_->url("/pieces/50/length/TELVAR-0.22.0.AppImage"), signature_,
                           "slow")
                      .dump());
    release::ConnectProxy proxy(release_dir_->path() / "proxy.log");
    const auto steps = run_steps(json::array({
        {"check", {{"target", "stall/1.5"}, {"timeout", 300}}},
        {"check",
         {{"target", "slow"}, {"proxy", proxy.url()}, {"headers", pairs({{"X-Release", "7"}})}, {"timeout", 8000}}},
        {"download", "$1.rid", {{"headers", pairs({{"X-Release", "8"}, {"X-Download", "1"}})}}},
    }));
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0]["error"], "error sending request for url (" + server_release_->url("/stall/1.5") + ")");
    ASSERT_TRUE(steps[2]["value"].is_number_integer()) << steps[1].dump() << steps[2].dump();
    // The check and the download went through the proxy, the start-up check not.
    const std::string tunnel = "127.0.0.1:" + std::to_string(server_release_->port()) + "\n";
    EXPECT_EQ(release::read_file(release_dir_->path() / "proxy.log"), tunnel + tunnel);
    std::vector<json> seen;
    std::istringstream in(release::read_file(release_dir_->path() / "requests.log"));
    for (std::string line; std::getline(in, line);)
        if (auto entry = json::parse(line, nullptr, false); entry.is_object()) seen.push_back(entry);
    ASSERT_FALSE(seen.empty());
    const json& download = seen.back();
    EXPECT_EQ(download["path"], "/pieces/50/length/TELVAR-0.22.0.AppImage");
    // Both values of X-Release were sent; the server's log keeps the last.
    EXPECT_EQ(download["headers"]["X-Release"], "8");
    EXPECT_EQ(download["headers"]["X-Download"], "1");
}

TEST_F(UpdateProgramTest, DownloadSendsStartedEachPieceAndFinishedInOrder) {
    // Small enough that each part is one TLS record, one piece; a download
    // alone does not install, so any bytes will do.
    const std::string small(3000, 'p');
    serve("small.AppImage", small);
    const std::string small_signature = release::minisign_sign(key_, root_ / "small.AppImage");
    json both = manifest("0.22.0", server_release_->url("/pieces/3/length/small.AppImage"), small_signature,
                         "paced");
    both["platforms"]["paced-no-length"] = {{"url", server_release_->url("/pieces/3/no-length/small.AppImage")},
                                      {"signature", small_signature}};
    serve("paced", both.dump());
    serve("paced-no-length", both.dump());
    const auto steps = run_steps(json::array({{"check", {{"target", "paced"}}},
                                              {"download", "$0.rid"},
                                              {"check", {{"target", "paced-no-length"}}},
                                              {"download", "$2.rid"}}));
    ASSERT_EQ(steps.size(), 4u);
    for (std::size_t i : {1u, 3u}) {
        ASSERT_TRUE(steps[i]["value"].is_number_integer()) << steps[i - 1].dump() << steps[i].dump();
        const json& events = steps[i]["events"];
        ASSERT_EQ(events.size(), 5u) << events.dump();
        const json length = i == 1 ? json(small.size()) : json(nullptr);
        EXPECT_EQ(events[0], (json{{"event", "Started"}, {"data", {{"contentLength", length}}}}));
        std::size_t total = 0;
        for (std::size_t e = 1; e <= 3; ++e) {
            EXPECT_EQ(events[e]["event"], "Progress");
            total += events[e]["data"]["chunkLength"].get<std::size_t>();
        }
        EXPECT_EQ(total, small.size());
        EXPECT_EQ(events[4], (json{{"event", "Finished"}}));
    }
}

TEST_F(UpdateProgramTest, InstallReleasesTheBytesAndDownloadAndInstallLeavesTheProgramRunning) {
    serve("linux", manifest("0.22.0", server_release_->url("/TELVAR-0.22.0.AppImage"), signature_).dump());
    const auto steps = run_steps(json::array({{"check", json::object()},
                                              {"download", "$0.rid"},
                                              {"install", "$0.rid", "$1"},
                                              {"install", "$0.rid", "$1"},
                                              {"install", "$1", "$1"},
                                              {"downloadAndInstall", "$0.rid"}}));
    ASSERT_EQ(steps.size(), 6u);
    const json bytes_rid = steps[1]["value"];
    ASSERT_TRUE(bytes_rid.is_number_integer()) << steps[1].dump();
    EXPECT_TRUE(steps[2]["ok"].get<bool>()) << steps[2].dump();
    EXPECT_TRUE(steps[2]["value"].is_null());
    EXPECT_EQ(steps[3]["error"], "The resource id " + bytes_rid.dump() + " is invalid.");
    // An id of the wrong kind is just as invalid.
    EXPECT_EQ(steps[4]["error"], "The resource id " + bytes_rid.dump() + " is invalid.");
    EXPECT_TRUE(steps[5]["ok"].get<bool>()) << steps[5].dump();
    EXPECT_EQ(release::read_file(installed_), package_);
    // No restart: the old program runs on and the new one was never started.
    EXPECT_TRUE(program_->running());
    EXPECT_FALSE(fs::exists(started_report_));
}

TEST_F(UpdateProgramTest, CheckFailsAtOnceOnABrokenBodyAndAcceptsALeapSecond) {
    serve("latest.json", manifest("0.22.0", server_release_->url("/x"), signature_).dump());
    json leap = manifest("0.22.0", server_release_->url("/x"), signature_, "leap");
    leap["pub_date"] = "2016-12-31T23:59:60Z";
    serve("leap", leap.dump());
    const auto steps = run_steps(json::array({
        {"check", {{"target", "cut/latest.json"}}},
        {"check", {{"target", "leap"}}},
        {"check", {{"target", "endless"}}},
    }));
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0]["error"], "request or response body error for url (" + server_release_->url("/cut/latest.json") + ")");
    EXPECT_EQ(steps[1]["value"]["date"], "2016-12-31T23:59:60Z") << steps[1].dump();
    EXPECT_EQ(steps[2]["error"],
              "The release manifest at " + server_release_->url("/endless") + " is larger than the limit of 4 MiB");
}

// ---- stalled release servers beside the page's other commands -----------

TEST_F(UpdateProgramTest, StalledChecksNeverHoldUpThePagesOtherCommands) {
    // 20 checks of a server that sends its headers and then nothing; the
    // shared task pool has fewer threads than that.
    show_page({{"tag", "w"}, {"stalled", "20"}, {"target", "x"}, {"wait", "10000"}});
    program_ = start(installed_.string(), {}, update_env(server_release_->url("/hang/120")));
    const json checks = wait_type("checks", 90s);
    ASSERT_FALSE(checks.is_null()) << program_->stderr_text();
    const auto others = reports_of("other", "w");
    ASSERT_EQ(others.size(), 4u);
    for (const auto& r : others) {
        EXPECT_TRUE(r.value("ok", false)) << r.dump();
        EXPECT_FALSE(r.contains("pending")) << r.dump();
    }
    // The checks were still waiting all along.
    EXPECT_EQ(checks["done"], 0) << checks.dump();
    EXPECT_TRUE(program_->running());
}

}  // namespace
}  // namespace telvar::test
