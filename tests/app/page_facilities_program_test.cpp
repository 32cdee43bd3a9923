// Images, menus and tray icons made by a page of the real program: every
// page-API helper against its real command, a page's own tray icon next to
// the program's on a test StatusNotifierWatcher (driven over dbusmenu as a
// tray host would), and a menu that the page pops up in its window.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "program_fixture.hpp"

namespace telvar::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kWatcher = std::string(TELVAR_TEST_SUPPORT_DIR) + "/sni_watcher.py";

class PageFacilitiesTest : public OwnDisplayProgramTest {
protected:
    void start_watcher() {
        SpawnOptions options = command({"/usr/bin/python3", kWatcher, "serve"});
        options.env = program_env();
        watcher_ = std::make_unique<ChildProcess>(options);
        ASSERT_EQ(watcher_->read_line().value_or("<nothing>"), "ready") << watcher_->stderr_text();
    }
    CommandResult watcher(std::vector<std::string> args) const {
        std::vector<std::string> argv{"/usr/bin/python3", kWatcher};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_tool(std::move(argv));
    }
    std::string wait_registered() {
        auto line = watcher_->wait_for_line("registered ");
        EXPECT_TRUE(line) << "no tray item registered; watcher: " << watcher_->stderr_text()
                          << "\nprogram: " << program_->stderr_text();
        return line ? line->substr(std::string("registered ").size()) : std::string();
    }
    // The program's own tray item and the page's, as they register.
    void wait_own_and_page_items(std::string& own, std::string& page) {
        const std::string pid = std::to_string(program_->pid());
        for (int i = 0; i < 2; ++i) {
            const std::string item = wait_registered();
            ASSERT_FALSE(item.empty());
            (item.find("/" + pid + "_1") != std::string::npos ? own : page) = item;
        }
    }
    // The item's properties as the watcher reads them (none for an item
    // that is gone); a watcher that fails adds a test failure.
    json props(const std::string& item) const {
        auto r = watcher({"props", item});
        auto parsed = json::parse(r.out, nullptr, false);
        if (!r.ok() || !parsed.is_object()) {
            ADD_FAILURE() << r.failure() << r.out;
            return json::object();
        }
        return parsed;
    }
    json menu(const std::string& item) const {
        auto r = watcher({"menu", item});
        auto entries = json::parse(r.out, nullptr, false);
        return r.status == 0 && !entries.is_discarded() ? entries : json::array();
    }
    std::vector<std::string> labels(const std::string& item) const {
        std::vector<std::string> out;
        for (const auto& e : menu(item)) out.push_back(e["type"] == "separator" ? "---" : e["label"].get<std::string>());
        return out;
    }
    void click(const std::string& item, const std::string& label) const {
        auto r = watcher({"click", item, label});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    json wait_type(const std::string& type, std::function<bool(const json&)> extra = nullptr) const {
        return wait_report([&](const json& r) { return r.value("type", "") == type && (!extra || extra(r)); });
    }

    std::unique_ptr<ChildProcess> watcher_;
    std::unique_ptr<ChildProcess> program_;
};

TEST_F(PageFacilitiesTest, EveryHelperReachesItsRealCommand) {
    const std::string png = std::string(TELVAR_SOURCE_DIR) + "/icons/32x32.png";
    const std::string dir = home_->path() + "/tmp/tray-icons";
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    set_root("/facilities.html?mode=helpers&png=" + query_value(png) + "&dir=" + query_value(dir));
    program_ = start(telvar_program());
    ASSERT_FALSE(wait_type("helpers-done").is_null()) << program_->stderr_text() << reports().dump();

    std::map<std::string, json> seen;
    for (const auto& r : reports_of("helper")) seen[r["name"]] = r;
    auto value = [&](const std::string& name) {
        EXPECT_TRUE(seen[name].value("ok", false)) << name << ": " << seen[name].dump();
        return seen[name].value("value", json());
    };
    const std::map<std::string, json> values{
        {"image.rgba", {{"bytes", {1, 2, 3, 4, 5, 6, 7, 8}}}},
        {"image.size", {{"width", 2}, {"height", 1}}},
        {"image.new from an array", {{"bytes", {9, 9, 9, 9}}}},
        {"image.size decoded", {{"width", 4}, {"height", 3}}},
        {"menu.get", "c"},
        {"menu.removeAt", "s"},
        {"menu.text", "N"},
        {"menu.isEnabled", true},
        {"menu.isChecked", true},
        {"tray.getById", true},
        {"tray.getById removed", nullptr},
    };
    for (const auto& [name, expected] : values) EXPECT_EQ(value(name), expected) << name;
    const json items = value("menu.items");
    ASSERT_EQ(items.size(), 5u) << items.dump();
    EXPECT_EQ(json(std::vector<json>(items.begin(), items.begin() + 4)), json({"s", "i", "n", "c"}));
    for (const char* name : {"set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_windows_menu_for_nsapp",
                             "set_as_window_menu"}) {
        const std::string helper = name == std::string("set_as_app_menu") ? "menu.setAsAppMenu"
                                   : name == std::string("set_as_help_menu_for_nsapp") ? "menu.setAsHelpMenuForNSApp"
                                   : name == std::string("set_as_windows_menu_for_nsapp") ? "menu.setAsWindowsMenuForNSApp"
                                                                                          : "menu.setAsWindowMenu";
        EXPECT_EQ(seen[helper].value("error", std::string()), std::string(name) + " is not supported on this platform")
            << seen[helper].dump();
        seen.erase(helper);
    }
    // Everything else resolved.
    for (const auto& [name, r] : seen) EXPECT_TRUE(r.value("ok", false)) << name << ": " << r.dump();
    EXPECT_GE(seen.size(), 40u);
    EXPECT_TRUE(program_->running());
}

TEST_F(PageFacilitiesTest, APageTrayIconSitsNextToTheProgramsWithItsOwnMenu) {
    ASSERT_NO_FATAL_FAILURE(start_watcher());
    set_root("/facilities.html?mode=tray");
    program_ = start(telvar_program());
    const std::string pid = std::to_string(program_->pid());
    std::string own, page;
    ASSERT_NO_FATAL_FAILURE(wait_own_and_page_items(own, page));
    ASSERT_FALSE(own.empty());
    ASSERT_FALSE(page.empty());
    auto ready = wait_type("tray-ready");
    ASSERT_FALSE(ready.is_null()) << program_->stderr_text();
    EXPECT_EQ(ready["id"], pid + "-2") << "page icons continue the process's counter";

    // The program's icon is out of the page's reach.
    EXPECT_EQ(ready["results"]["getOwn"], json({{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(ready["results"]["removeOwn"], json({{"ok", false}, {"error", "tray icon " + pid + "-1 not found"}}));
    EXPECT_EQ(ready["results"]["removeUnknown"]["error"], "tray icon " + pid + "-99 not found");
    EXPECT_EQ(ready["results"]["changedOthers"], 0);
    const auto own_props = props(own);
    EXPECT_EQ(own_props.value("XAyatanaLabel", "?"), "");
    EXPECT_EQ(own_props.value("Status", ""), "Active");

    const auto page_props = props(page);
    EXPECT_EQ(page_props.value("Id", ""), pid + "-2");
    EXPECT_EQ(page_props.value("Title", ""), "Page tray");
    EXPECT_EQ(page_props.value("XAyatanaLabel", ""), "page title");
    EXPECT_EQ(page_props.value("Status", ""), "Active");
    EXPECT_EQ(labels(page), (std::vector<std::string>{"Say hello", "Mute", "More", "---", "Drop me", "Remove icon", "Leave page"}));
    EXPECT_EQ(labels(own), (std::vector<std::string>{"Open TELVAR", "Quit TELVAR"}));

    click(page, "Say hello");
    EXPECT_FALSE(wait_type("menu-event", [](const json& r) { return r["id"] == "hello"; }).is_null());
    // A check item toggles with each choice.
    click(page, "Mute");
    EXPECT_FALSE(wait_type("menu-event", [](const json& r) { return r["id"] == "mute" && r["checked"] == true; }).is_null());
    click(page, "Mute");
    EXPECT_FALSE(wait_type("menu-event", [](const json& r) { return r["id"] == "mute" && r["checked"] == false; }).is_null());

    // A click the host reports on the icon reaches the page.
    const std::string bus = page.substr(0, page.find('/'));
    const std::string path = page.substr(page.find('/'));
    run_tool({"/usr/bin/gdbus", "call", "--session", "--dest", bus, "--object-path", path, "--method",
              "org.kde.StatusNotifierItem.Activate", "12", "34"});
    auto clicked = wait_type("tray-event");
    ASSERT_FALSE(clicked.is_null()) << program_->stderr_text();
    EXPECT_EQ(clicked["event"], json({{"type", "Click"}, {"id", pid + "-2"}, {"button", "Left"}, {"buttonState", "Up"},
                                      {"position", {{"x", 12}, {"y", 34}}}}));

    // A removed item is gone from the exported menu.
    click(page, "Drop me");
    auto dropped = wait_type("dropped");
    ASSERT_FALSE(dropped.is_null());
    EXPECT_EQ(dropped["items"], json({"hello", "mute", "more", "sep", "remove", "leave"}));
    const auto end = std::chrono::steady_clock::now() + kWaitDeadline;
    while (labels(page).size() != 6 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(labels(page), (std::vector<std::string>{"Say hello", "Mute", "More", "---", "Remove icon", "Leave page"}));

    // The page takes its icon away; the program's stays and keeps working.
    click(page, "Remove icon");
    ASSERT_FALSE(wait_type("tray-removed").is_null()) << program_->stderr_text();
    const auto gone_by = std::chrono::steady_clock::now() + kWaitDeadline;
    while (props(page).contains("Id") &&
           std::chrono::steady_clock::now() < gone_by)
        std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(props(page).contains("Id"))
        << "the page's item is still on the bus";
    EXPECT_EQ(props(own).value("Id", ""), pid + "-1");
    EXPECT_EQ(labels(own), (std::vector<std::string>{"Open TELVAR", "Quit TELVAR"}));
    const std::string wid = find_window(program_->pid());
    ASSERT_FALSE(wid.empty());
    ASSERT_TRUE(hide_window(wid));
    click(own, "Open TELVAR");
    EXPECT_TRUE(wait_window_prop(wid, "mapped", "1")) << program_->stderr_text();
    click(own, "Quit TELVAR");
    EXPECT_EQ(program_->wait_exit(), 0) << program_->stderr_text();
}

// The next document starts with nothing of the last one's: its tray icon
// goes with it.
TEST_F(PageFacilitiesTest, APagesTrayIconEndsWithItsDocument) {
    ASSERT_NO_FATAL_FAILURE(start_watcher());
    set_root("/facilities.html?mode=tray");
    program_ = start(telvar_program());
    std::string own, page;
    ASSERT_NO_FATAL_FAILURE(wait_own_and_page_items(own, page));
    ASSERT_FALSE(wait_type("tray-ready").is_null());
    click(page, "Leave page");
    ASSERT_FALSE(wait_type("load").is_null()) << "the next page never loaded: " << program_->stderr_text();
    const auto end = std::chrono::steady_clock::now() + kWaitDeadline;
    while (props(page).contains("Id") &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(props(page).contains("Id"));
    EXPECT_EQ(labels(own), (std::vector<std::string>{"Open TELVAR", "Quit TELVAR"}));
}

// A page cannot fill the tray: beyond 16 icons at once it gets a clear
// refusal, and a removed icon makes room again.
TEST_F(PageFacilitiesTest, APageMakesAtMostSixteenTrayIcons) {
    set_root("/facilities.html?mode=tray-limit");
    program_ = start(telvar_program());
    auto done = wait_type("tray-limit");
    ASSERT_FALSE(done.is_null()) << program_->stderr_text() << reports().dump();
    EXPECT_EQ(done["made"], 16) << done.dump();
    EXPECT_EQ(done.value("error", json()).dump(),
              json("too many tray icons: pages may keep at most 16 at once; remove one first").dump());
    EXPECT_TRUE(done["again"].is_string() && done["again"].get<std::string>().rfind("refused", 0) != 0)
        << done.dump();
    EXPECT_TRUE(program_->running());
}

// The resident memory of the program's own process, in KiB.
long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Native objects made through the bridge go when the page closes them: ten
// thousand images and menus later the program holds what it held after the
// first thousand (allocator pools and caches warm).
TEST_F(PageFacilitiesTest, ImagesAndMenusClosedByAPageLeaveNoMemoryBehind) {
    set_root("/facilities.html?mode=churn");
    program_ = start(telvar_program());
    auto warm = wait_report([](const json& r) { return r.value("type", "") == "churned"; }, 120s);
    ASSERT_FALSE(warm.is_null()) << program_->stderr_text();
    ASSERT_EQ(warm["phase"], "warm") << warm.dump();
    const long before = resident_kib(program_->pid());
    post_report({{"type", "measured"}});
    auto done = wait_report(
        [](const json& r) { return r.value("type", "") == "churned" && r.value("phase", "") != "warm"; }, 240s);
    ASSERT_FALSE(done.is_null()) << program_->stderr_text();
    ASSERT_EQ(done["phase"], "done") << done.dump();
    const long after = resident_kib(program_->pid());
    ASSERT_GT(before, 0);
    EXPECT_LT(after - before, 8 * 1024) << "resident memory grew from " << before << " KiB to " << after << " KiB";
    EXPECT_TRUE(program_->running());
}

// A tray menu as deep as a page may build it is one a tray host can read:
// deeper ones once made the bus drop the program (a layout nests three
// D-Bus containers a level), taking its own icon and later ones with it.
TEST_F(PageFacilitiesTest, ADeepPageTrayMenuKeepsTheProgramOnTheBus) {
    ASSERT_NO_FATAL_FAILURE(start_watcher());
    set_root("/facilities.html?mode=deep-tray");
    program_ = start(telvar_program());
    const std::string pid = std::to_string(program_->pid());
    std::string own, page;
    ASSERT_NO_FATAL_FAILURE(wait_own_and_page_items(own, page));
    auto ready = wait_type("deep-tray");
    ASSERT_FALSE(ready.is_null()) << program_->stderr_text();
    EXPECT_EQ(ready["refused"], "the menu would be too deep: 9 levels, at most 8 (a menu and its submenus)");
    // The host asks for the whole layout, every level.
    auto layout = watcher({"menu", page});
    ASSERT_EQ(layout.status, 0) << layout.err;
    EXPECT_EQ(labels(page), std::vector<std::string>{"Level 7"});
    EXPECT_TRUE(program_->running());
    EXPECT_EQ(labels(own), (std::vector<std::string>{"Open TELVAR", "Quit TELVAR"}));
    // Later icons still register.
    auto cue = run_command(command({"/usr/bin/curl", "-s", "--cacert", pki_ + "/ca.pem", "-X", "POST", "--data",
                                    json{{"type", "cue"}}.dump(), own_origin() + "/__report"}));
    ASSERT_EQ(cue.status, 0) << cue.err;
    ASSERT_FALSE(wait_type("second-tray").is_null()) << program_->stderr_text();
    EXPECT_FALSE(wait_registered().empty());
}

// Images that are slow to decode are refused or decoded aside: the other
// commands of the page are answered meanwhile.
TEST_F(PageFacilitiesTest, AnImageFloodLeavesOtherCommandsAnswered) {
    set_root("/facilities.html?mode=image-flood");
    program_ = start(telvar_program());
    auto flood = wait_type("image-flood");
    ASSERT_FALSE(flood.is_null()) << program_->stderr_text();
    EXPECT_TRUE(flood["granted"].is_boolean()) << flood.dump();
    EXPECT_EQ(flood["errors"], json({{"unsupported image format: use PNG, JPEG, GIF, BMP or ICO", 45}}));
    EXPECT_TRUE(program_->running());
}

TEST_F(PageFacilitiesTest, APoppedUpMenuTellsThePageTheChosenItem) {
    set_root("/facilities.html?mode=popup");
    program_ = start(telvar_program());
    auto popped = wait_type("popped");
    ASSERT_FALSE(popped.is_null()) << program_->stderr_text();
    ASSERT_FALSE(popped.contains("error")) << popped.dump();
    // Keys go to the menu, which holds the keyboard while it is open: the
    // first item, chosen.
    const auto end = std::chrono::steady_clock::now() + kWaitDeadline;
    json chosen;
    while (chosen.is_null() && std::chrono::steady_clock::now() < end) {
        run_tool({"/usr/bin/xdotool", "key", "--delay", "50", "Down", "Return"});
        chosen = wait_report([](const json& r) { return r.value("type", "") == "menu-event"; }, 1s);
    }
    ASSERT_FALSE(chosen.is_null()) << program_->stderr_text();
    EXPECT_EQ(chosen["id"], "first");
    EXPECT_TRUE(program_->running());
}

}  // namespace
}  // namespace telvar::test
