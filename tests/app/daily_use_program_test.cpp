// Starting at login in the real program: the autostart entry the service's
// page writes and removes, and a start into the tray with --hidden.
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

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class DailyUseTest : public OwnDisplayProgramTest {};

TEST_F(DailyUseTest, ThePageSwitchesTheAutostartEntryWhichStartsTheInstalledProgramHidden) {
    // Run as an AppImage would: the entry names the image, not the program
    // inside it. A path with a blank and a quote shows the quoting.
    const std::string image = home_->path() + "/Apps dir/TEL\"VAR.AppImage";
    set_root("/notify.html?cases=autostart");
    auto program = start(telvar_program(), {}, {{"APPIMAGE", image}});
    const std::string entry = home_->path() + "/config/autostart/com.telvar.app.desktop";
    ASSERT_FALSE(wait_report([](const json& r) { return r.value("type", "") == "autostart-enabled"; }, 30s).is_null())
        << program->stderr_text();
    const std::string text = read_file(entry);
    EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExec=\"" + home_->path() + "/Apps dir/TEL\\\\\"VAR.AppImage\" --hidden\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nName=TELVAR\n"), std::string::npos) << text;
    // The desktop's own parser reads the same command line back.
    auto parsed = run_tool({"/usr/bin/python3", "-c",
                            "import sys, gi\n"
                            "gi.require_version('GLib', '2.0')\n"
                            "from gi.repository import GLib\n"
                            "import json\n"
                            "entry = GLib.KeyFile()\n"
                            "entry.load_from_file(sys.argv[1], GLib.KeyFileFlags.NONE)\n"
                            "line = entry.get_string('Desktop Entry', 'Exec')\n"
                            "print(json.dumps(GLib.shell_parse_argv(line)[1]))",
                            entry});
    EXPECT_EQ(json::parse(parsed.out, nullptr, false), json({image, "--hidden"})) << parsed.out << parsed.err;

    ASSERT_FALSE(wait_report([](const json& r) { return r.value("type", "") == "cases-done"; }, 30s).is_null());
    auto cases = reports_of("case");
    ASSERT_EQ(cases.size(), 1u);
    EXPECT_EQ(cases[0]["value"], json({{"before", false}, {"enabled", true}, {"after", false}})) << cases[0].dump();
    EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(DailyUseTest, AHiddenStartShowsOnlyTheTrayIconUntilASecondStart) {
    SpawnOptions options = command({"/usr/bin/python3", kWatcher, "serve"});
    options.env = program_env();
    ChildProcess watcher(options);
    ASSERT_EQ(watcher.read_line(10s).value_or("<nothing>"), "ready") << watcher.stderr_text();
    set_root("/presence.html");
    auto program = start(telvar_program(), {"--hidden"});
    ASSERT_TRUE(watcher.wait_for_line("registered ", 15s)) << program->stderr_text();
    ASSERT_FALSE(wait_report([](const json& r) { return r.value("type", "") == "load"; }, 30s).is_null())
        << "the page loads behind the tray: " << program->stderr_text();
    const std::string wid = find_window(program->pid());
    if (!wid.empty()) {
        EXPECT_EQ(window_props(wid)["mapped"], "0") << "the window stays hidden";
    }

    auto second = start(telvar_program());
    EXPECT_EQ(second->wait_exit(15s), 0) << second->stderr_text();
    const std::string shown = find_window(program->pid());
    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(wait_window_prop(shown, "mapped", "1")) << "a second start shows the window";
    EXPECT_TRUE(program->running());
}

}  // namespace
}  // namespace telvar::test
