// Outside links through the real program: the link script's decisions, the
// opener's commands as a service page meets them, and the web view's
// new-window requests. Recording fake launchers are the whole PATH and the
// desktop settings are the test's own, so no real browser ever starts.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "program_fixture.hpp"

namespace telvar::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kSupport = TELVAR_TEST_SUPPORT_DIR;

class OpenerProgramTest : public OwnDisplayProgramTest {
protected:
    void SetUp() override {
        OwnDisplayProgramTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const std::string& h = home_->path();
        bin_ = h + "/fake-bin";
        records_ = h + "/launches";
        for (const auto& dir : {bin_, records_, h + "/config", h + "/data/applications", h + "/data-dirs"})
            std::filesystem::create_directories(dir);
        for (const char* name : {"xdg-open", "gio", "gnome-open", "kde-open", "wslview"})
            std::filesystem::create_symlink(kSupport + "/fake_launcher.sh", bin_ + "/" + name);
        // The system's data minus its applications: GLib needs its schemas
        // and the MIME database, but no handler of this machine may be found.
        for (const char* part : {"glib-2.0", "mime", "icons"})
            std::filesystem::create_directory_symlink(std::string("/usr/share/") + part, h + "/data-dirs/" + part);
        // Should anything consult the desktop's handlers after all, they
        // name a program that does not exist.
        std::ofstream(h + "/config/mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/http=none.desktop\nx-scheme-handler/https=none.desktop\n"
               "x-scheme-handler/mailto=none.desktop\n";
    }

    std::map<std::string, std::optional<std::string>> opener_env() const {
        return {{"PATH", bin_},
                {"TELVAR_LAUNCH_RECORD", records_},
                {"XDG_DATA_DIRS", home_->path() + "/data-dirs"},
                {"XDG_CURRENT_DESKTOP", std::nullopt},
                {"BROWSER", std::nullopt}};
    }

    // The addresses the fake launchers were started with, by launcher
    // name ("xdg-open https://…").
    std::multiset<std::string> launches() const {
        std::multiset<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(records_)) {
            if (entry.path().filename().string().starts_with(".")) continue;
            std::ifstream in(entry.path());
            std::string name, args;
            for (std::string line; std::getline(in, line);) {
                if (line.starts_with("name=")) name = line.substr(5);
                if (line.starts_with("arg=")) args += " " + line.substr(4);
            }
            found.insert(name + args);
        }
        return found;
    }
    bool wait_launch(const std::string& launch, std::chrono::milliseconds timeout = kWaitDeadline) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        do {
            if (launches().count(launch)) return true;
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    void start_links(const std::string& query = "") {
        set_root("/links.html" + query);
        program_ = start(telvar_program(), {}, opener_env());
    }

    std::map<std::string, json> calls_by_name() const {
        std::map<std::string, json> calls;
        for (const auto& r : reports_of("call")) calls[r.value("name", "")] = r;
        return calls;
    }

    // A real pointer click at window coordinates, with keys held.
    void click(const std::string& wid, int x, int y, const std::vector<std::string>& keys = {}) const {
        std::vector<std::string> argv{"/usr/bin/xdotool", "mousemove", "--window", wid, std::to_string(x),
                                      std::to_string(y)};
        for (const auto& k : keys) argv.insert(argv.end(), {"keydown", k});
        argv.insert(argv.end(), {"click", "1"});
        for (const auto& k : keys) argv.insert(argv.end(), {"keyup", k});
        auto r = run_tool(argv);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    std::string bin_;
    std::string records_;
    std::unique_ptr<ChildProcess> program_;
};

TEST_F(OpenerProgramTest, TheLinkScriptTakesOnlyLinksMeantToOpenElsewhere) {
    const std::string shown = home_->path() + "/shown.txt";
    std::ofstream(shown) << "x";
    SpawnOptions fm_options = command({"/usr/bin/python3", kSupport + "/fake_file_manager.py"});
    fm_options.env = program_env();
    ChildProcess fm(fm_options);
    ASSERT_EQ(fm.read_line().value_or("<nothing>"), "ready") << fm.stderr_text();

    start_links("?reveal=" + shown + "&missing=" + home_->path() + "/missing.txt");
    auto done = wait_report([](const json& r) { return r.value("type", "") == "cases-done"; });
    if (done.is_null()) program_->wait_exit(1s);
    ASSERT_FALSE(done.is_null()) << program_->stderr_text() << reports().dump();
    ASSERT_TRUE(wait_launch("xdg-open https://example.test/sentinel")) << program_->stderr_text();

    // Whether the script took the click: it cancelled the default action
    // and handed the address to a launcher.
    const std::string own = own_origin() + "/index.html?own";
    const std::vector<std::pair<std::string, std::string>> taken = {
        {"blank", "https://example.test/blank"},   {"ctrl", "https://example.test/ctrl"},
        {"shift", "https://example.test/shift"},   {"nested-inner", "https://example.test/nested"},
        {"mail", "mailto:nobody@example.test?subject=case"}, {"phone", "tel:+15550100"},
        {"own", own},                              {"shadow-inner", "https://example.test/shadow"},
    };
    const std::vector<std::pair<std::string, std::string>> left = {
        {"plain", "https://example.test/plain"},   {"self", "https://example.test/self"},
        {"alt", "https://example.test/alt"},       {"meta", "https://example.test/meta"},
        {"middle", "https://example.test/middle"}, {"right", "https://example.test/right"},
        {"prevented", "https://example.test/prevented"}, {"ftp", "ftp://example.test/ftp"},
        {"nohref", ""},
    };
    std::map<std::string, bool> prevented;
    for (const auto& r : reports_of("click")) prevented[r.value("id", "")] = r.value("defaultPrevented", false);
    const auto seen = launches();
    for (const auto& [id, url] : taken) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(seen.count("xdg-open " + url)) << "not handed to the launcher";
        EXPECT_TRUE(prevented[id]) << "the default action was not cancelled";
    }
    for (const auto& [id, url] : left) {
        SCOPED_TRACE(id);
        if (!url.empty()) {
            EXPECT_FALSE(seen.count("xdg-open " + url)) << "handed to the launcher";
        }
        EXPECT_EQ(prevented[id], id == "prevented") << "the script cancelled a click it must leave alone";
    }
    EXPECT_EQ(seen.size(), taken.size() + 1) << "those and the sentinel, nothing else";

    auto calls = calls_by_name();
    EXPECT_EQ(calls["file"]["error"], "Not allowed to open url file:///etc/passwd");
    EXPECT_EQ(calls["withProgram"]["error"], "Not allowed to open url https://example.test/with with firefox");
    EXPECT_EQ(calls["openPath"]["error"], "Command plugin:opener|open_path not allowed by ACL");
    EXPECT_EQ(calls["missing"]["error"], "No such file or directory");
    EXPECT_EQ(calls["notPaths"]["error"],
              "invalid args `paths` for command `reveal_item_in_dir`: expected a string or an array of strings, "
              "found another value");
    EXPECT_TRUE(calls["reveal"]["ok"]) << calls["reveal"].dump();
    // Texts with a NUL character reach no launcher and no file manager cut short.
    EXPECT_EQ(calls["nulUrl"]["error"], std::string("Not allowed to open url https://example.test/nul") + '\0' + "evil");
    EXPECT_EQ(calls["nulPath"]["error"], "the path holds a NUL character");
    EXPECT_EQ(calls["windows"]["value"], json::array({"main"}));
    auto shown_call = json::parse(fm.read_line().value_or("null"));
    EXPECT_EQ(shown_call["uris"], json::array({"file://" + std::filesystem::canonical(shown).string()}));
    EXPECT_EQ(shown_call["sender_pid"], program_->pid());
    EXPECT_EQ(done["href"], own_origin() + "/links.html?reveal=" + shown + "&missing=" + home_->path() +
                                "/missing.txt")
        << "the page stayed where it was";
}

// Real clicks, which count as user gestures: window.open and a _blank link
// the script leaves alone reach WebKit's new-window requests, which open no
// window; web addresses among them go to the launcher.
TEST_F(OpenerProgramTest, NewWindowRequestsOpenNoWindow) {
    start_links();
    ASSERT_FALSE(wait_report([](const json& r) { return r.value("type", "") == "cases-done"; }).is_null())
        << program_->stderr_text();
    const std::string wid = find_window(program_->pid());
    ASSERT_FALSE(wid.empty());

    click(wid, 100, 40);
    ASSERT_TRUE(wait_launch("xdg-open https://example.test/real-blank")) << program_->stderr_text();

    click(wid, 100, 200);
    ASSERT_TRUE(wait_launch("xdg-open https://example.test/window-open")) << program_->stderr_text();
    auto opened = wait_report([](const json& r) { return r.value("type", "") == "window-open"; });
    ASSERT_FALSE(opened.is_null());
    EXPECT_EQ(opened["opened"], false) << "window.open must not give the page a window";

    // An ftp link to a new window: not the script's, and dropped by the
    // new-window handler. A Ctrl-click on the same place shows the page was
    // still there and listening afterwards.
    click(wid, 100, 120);
    auto ftp = wait_report([](const json& r) { return r.value("type", "") == "click" && r["id"] == "real-ftp"; });
    ASSERT_FALSE(ftp.is_null());
    EXPECT_EQ(ftp["trusted"], true);
    EXPECT_EQ(ftp["defaultPrevented"], false);
    click(wid, 100, 40, {"ctrl"});
    const auto end = std::chrono::steady_clock::now() + kWaitDeadline;
    while (launches().count("xdg-open https://example.test/real-blank") < 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    auto seen = launches();
    EXPECT_EQ(seen.count("xdg-open https://example.test/real-blank"), 2u);
    for (const auto& launch : seen) EXPECT_EQ(launch.find("ftp:"), std::string::npos) << launch;

    // Still one window: the main one.
    EXPECT_EQ(find_window(program_->pid()), wid);
    auto r = run_tool({"/usr/bin/xdotool", "search", "--all", "--pid", std::to_string(program_->pid()),
                       "--onlyvisible", "--name", "."});
    std::istringstream lines(r.out);
    int visible = 0;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) ++visible;
    EXPECT_EQ(visible, 1) << r.out;
    EXPECT_TRUE(program_->running());
}

}  // namespace
}  // namespace telvar::test

namespace telvar::test {
namespace {

// The context menu of a link offers "Open Link in Browser" where WebKit's
// "Open Link in New Window" would open nothing; chosen with the keyboard,
// it hands the link to the launcher and the page stays.
TEST_F(OpenerProgramTest, TheLinkContextMenuOpensTheLinkInTheBrowser) {
    start_links();
    ASSERT_FALSE(wait_report([](const json& r) { return r.value("type", "") == "cases-done"; }).is_null())
        << program_->stderr_text();
    const std::string wid = find_window(program_->pid());
    ASSERT_FALSE(wid.empty());
    const auto before = launches().size();
    auto r = run_tool({"/usr/bin/xdotool", "mousemove", "--window", wid, "100", "40", "click", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The menu holds "Open Link", "Open Link in Browser", "Copy Link Address".
    // Waits for the menu's window beside the main one.
    const auto end = std::chrono::steady_clock::now() + kWaitDeadline;
    int visible = 0;
    do {
        auto windows = run_tool({"/usr/bin/xdotool", "search", "--all", "--onlyvisible", "--pid",
                                 std::to_string(program_->pid()), "--class", "."});
        std::istringstream lines(windows.out);
        visible = 0;
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) ++visible;
    } while (visible < 2 && std::chrono::steady_clock::now() < end);
    ASSERT_GE(visible, 2) << "no context menu appeared";
    r = run_tool({"/usr/bin/xdotool", "key", "Down", "Down", "Return"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(wait_launch("xdg-open https://example.test/real-blank")) << program_->stderr_text();
    EXPECT_EQ(launches().size(), before + 1);
    EXPECT_EQ(find_window(program_->pid()), wid);
    EXPECT_TRUE(program_->running());
}

}  // namespace
}  // namespace telvar::test
