// Outside links through the real program: the link script's decisions, the
// opener's commands as a service page meets them, and the web view's
// new-window requests. Recording fake launchers are the whole PATH and the
// desktop settings are the test's own, so no real browser ever starts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
    EXPECT_EQ(calls["missing"]["error"], "the item does not exist or cannot be accessed");
    EXPECT_EQ(calls["notPaths"]["error"],
              "invalid args `paths` for command `reveal_item_in_dir`: expected a string or an array of strings, "
              "found another value");
    EXPECT_TRUE(calls["reveal"]["ok"]) << calls["reveal"].dump();
    // Texts with a NUL character reach no launcher and no file manager cut short.
    EXPECT_EQ(calls["nulUrl"]["error"], "Not allowed to open url: it holds control characters");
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

namespace telvar::test {
namespace {

// A port on which nothing listens: bound once by the system's choice, then
// closed again.
int closed_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// Real clicks in the chat on addresses the view cannot show: mail and
// telephone go to the desktop's handler, a plain click, a location change
// and a form alike; other schemes are not followed; the chat stays shown.
// A frame of another origin reaches no launcher, with a click or without.
TEST_F(OpenerProgramTest, AddressesTheViewCannotShowNeverReplaceTheChat) {
    const std::string other = "https://127.0.0.1:" + std::to_string(second_port_);
    set_root("/navigations.html?frame=" + query_value(other + "/nav-frame.html") +
             "&fail=" + query_value("https://127.0.0.1:" + std::to_string(closed_port()) + "/"));
    program_ = start(telvar_program(), {}, opener_env());
    ASSERT_FALSE(wait_report([](const json& r) { return r.value("type", "") == "frame-load"; }, 30s).is_null())
        << program_->stderr_text();
    ASSERT_FALSE(wait_report([](const json& r) { return r.value("type", "") == "load"; }, 30s).is_null());
    const std::string wid = find_window(program_->pid());
    ASSERT_FALSE(wid.empty());

    struct Case {
        const char* name;
        int x, y;
        const char* launch;  // null: nothing is launched
    };
    const Case cases[] = {
        {"plain mailto", 100, 40, "xdg-open mailto:someone@example.test?subject=hello"},
        {"plain tel", 100, 100, "xdg-open tel:+15550100"},
        {"plain zoommtg", 100, 160, nullptr},
        {"location to mailto", 100, 220, "xdg-open mailto:location@example.test"},
        {"form to mailto", 100, 280, "xdg-open mailto:form@example.test"},
        {"_blank in a frame of another origin", 400, 50, nullptr},
        {"window.open in a frame of another origin", 400, 110, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int clicks = count_reports("click") + count_reports("frame-click");
        click(wid, c.x, c.y);
        EXPECT_FALSE(wait_report([&](const json&) {
                         return count_reports("click") + count_reports("frame-click") > clicks;
                     }).is_null());
        // By its start: a form adds its fields as the mailto: URL's query.
        auto launched = [&] {
            for (const auto& l : launches())
                if (l.rfind(c.launch, 0) == 0) return true;
            return false;
        };
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (c.launch && !launched() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
        if (c.launch) {
            EXPECT_TRUE(launched()) << testing::PrintToString(launches());
        }
    }
    // What was to be launched has been; give the rest the same time.
    std::this_thread::sleep_for(1s);
    for (const auto& launch : launches()) {
        EXPECT_EQ(launch.find("zoommtg"), std::string::npos) << launch;
        EXPECT_EQ(launch.find("from-frame"), std::string::npos) << launch;
        EXPECT_EQ(launch.find("frame-window-open"), std::string::npos) << launch;
    }
    // The address that was not followed is named on the page's console.
    const auto console = reports_of("console");
    ASSERT_EQ(console.size(), 1u) << reports().dump();
    EXPECT_EQ(console[0]["text"], "TELVAR did not follow a link to zoommtg: the program cannot show such addresses");
    // The chat is still there, and has not been loaded again.
    const int loads = count_reports("load");
    click(wid, 100, 160);
    auto last = wait_report([&](const json& r) { return r.value("type", "") == "click" && r["id"] == "zoom" &&
                                                        count_reports("click") >= 2; });
    ASSERT_FALSE(last.is_null());
    EXPECT_NE(last.value("href", "").find("/navigations.html"), std::string::npos) << last.dump();
    EXPECT_EQ(count_reports("load"), loads);

    // An address that fails shows WebKit's error page; reloading it brings
    // the service back rather than the failing address.
    click(wid, 100, 340);
    std::this_thread::sleep_for(2s);
    auto key = run_tool({"/usr/bin/xdotool", "mousemove", "--window", wid, "600", "400", "click", "1", "key", "F5"});
    ASSERT_EQ(key.status, 0) << key.err;
    EXPECT_FALSE(wait_report([&](const json&) { return count_reports("load") > loads; }, 20s).is_null())
        << "the service did not come back: " << program_->stderr_text();
    EXPECT_TRUE(program_->running());
}

}  // namespace
}  // namespace telvar::test
