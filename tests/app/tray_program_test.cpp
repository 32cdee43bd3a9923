// The real program's tray icon, seen by a StatusNotifierWatcher on the test's
// private session bus and driven over com.canonical.dbusmenu as a tray host
// would: its one item, its two-entry menu, and what each entry does to the
// process and its window.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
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

bool is_load(const json& r) { return r.value("type", "") == "load"; }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

class TrayProgramTest : public OwnDisplayProgramTest {
protected:
    void SetUp() override {
        OwnDisplayProgramTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        set_root("/presence.html");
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

    // The item the watcher saw register: "<bus name><object path>".
    std::string wait_registered(ChildProcess& program) {
        auto line = watcher_->wait_for_line("registered ");
        if (!line) program.wait_exit(100ms);  // collects what it wrote
        EXPECT_TRUE(line) << "no tray item registered; watcher: " << watcher_->stderr_text()
                          << "\nprogram: " << program.stderr_text();
        return line ? line->substr(std::string("registered ").size()) : std::string();
    }

    json menu(const std::string& item) const {
        auto r = watcher({"menu", item});
        EXPECT_EQ(r.status, 0) << r.err;
        auto entries = json::parse(r.out, nullptr, false);
        return entries.is_discarded() ? json::array() : entries;
    }

    void click(const std::string& item, const std::string& label, const std::string& token = "") const {
        std::vector<std::string> args{"click", item, label};
        if (!token.empty()) args.push_back(token);
        auto r = watcher(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // Starts `program` and waits for its window, its page and its tray item.
    void start_with_tray(const std::string& program,
                         std::map<std::string, std::optional<std::string>> extra_env = {}) {
        program_ = start(program, {}, std::move(extra_env));
        wid_ = find_window(program_->pid());
        ASSERT_FALSE(wid_.empty()) << program_->stderr_text();
        ASSERT_FALSE(wait_report(is_load).is_null()) << "the page never loaded: " << program_->stderr_text();
        item_ = wait_registered(*program_);
        ASSERT_FALSE(item_.empty());
    }

    std::unique_ptr<ChildProcess> watcher_;
    std::unique_ptr<ChildProcess> program_;
    std::string wid_;
    std::string item_;
};

TEST_F(TrayProgramTest, TheProgramPublishesOneItemWithTheTwoEntryMenu) {
    ASSERT_NO_FATAL_FAILURE(start_with_tray(telvar_program()));
    const std::string id = std::to_string(program_->pid()) + "-1";
    std::string id_in_path = id;
    for (char& c : id_in_path) c = c == '-' ? '_' : c;
    EXPECT_NE(item_.find("/" + id_in_path), std::string::npos) << item_;

    auto props = watcher({"props", item_});
    ASSERT_EQ(props.status, 0) << props.err;
    const auto p = json::parse(props.out);
    EXPECT_EQ(p["Id"], id);
    EXPECT_EQ(p["Status"], "Active");
    EXPECT_EQ(p["XAyatanaLabel"], "") << "no text beside the icon";

    const json entries = menu(item_);
    ASSERT_EQ(entries.size(), 2u) << entries.dump();
    EXPECT_EQ(entries[0]["label"], "Open TELVAR");
    EXPECT_EQ(entries[1]["label"], "Quit TELVAR");
    for (const auto& e : entries) {
        EXPECT_EQ(e["type"], "standard") << "no separator: " << entries.dump();
        EXPECT_TRUE(e["enabled"].get<bool>());
        EXPECT_TRUE(e["visible"].get<bool>());
    }
    // Exactly one icon for the whole run.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(lines_of(watcher({"items"}).out), std::vector<std::string>{item_});
}

TEST_F(TrayProgramTest, OpenFocusesTheWindowAndBringsItBackWhenHidden) {
    ASSERT_NO_FATAL_FAILURE(start_with_tray(telvar_program()));
    ASSERT_TRUE(take_focus_away(wid_)) << "the window kept the focus: " << reports().dump();

    std::size_t before = next_report_seq();
    click(item_, "Open TELVAR");
    EXPECT_TRUE(wait_page_focused(before)) << "a visible window was not given the focus: " << reports().dump();

    // Closing hides the window; the icon and its menu stay and keep working,
    // however often that happens.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(hide_window(wid_));
        EXPECT_EQ(menu(item_).size(), 2u);
        before = next_report_seq();
        click(item_, "Open TELVAR");
        EXPECT_TRUE(wait_window_prop(wid_, "mapped", "1")) << program_->stderr_text();
        EXPECT_TRUE(wait_page_focused(before)) << "the page never saw the focus: " << reports().dump();
    }
    EXPECT_EQ(count_reports("load"), 1) << "the page was loaded again instead of shown";
    EXPECT_TRUE(program_->running());
}

TEST_F(TrayProgramTest, OpenPresentsWithTheActivationTokenTheHostProvided) {
    ASSERT_NO_FATAL_FAILURE(start_with_tray(telvar_program()));
    ASSERT_TRUE(hide_window(wid_));
    // On X11 the token is a startup notification id: it lands on the window.
    click(item_, "Open TELVAR", "tray-host-1_TIME4242");
    EXPECT_TRUE(wait_window_prop(wid_, "mapped", "1")) << program_->stderr_text();
    EXPECT_TRUE(wait_window_prop(wid_, "startup_id", "tray-host-1_TIME4242")) << program_->stderr_text();
}

class TrayQuitTest : public TrayProgramTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TrayQuitTest, QuitEndsTheProcessWithStatusZeroAfterTheExitHooks) {
    ASSERT_NO_FATAL_FAILURE(start_with_tray(shell_probe_program()));
    if (GetParam()) {
        ASSERT_TRUE(hide_window(wid_));
    }
    click(item_, "Quit TELVAR");
    EXPECT_TRUE(program_->wait_for_line("exit-hooks-ran")) << program_->stderr_text();
    EXPECT_EQ(program_->wait_exit(), 0) << program_->stderr_text();
    // The item leaves the bus with the process.
    EXPECT_EQ(watcher_->wait_for_line("unregistered ").value_or(""), "unregistered " + item_);
}

std::string shown_or_hidden(const ::testing::TestParamInfo<bool>& hidden) {
    return hidden.param ? "Hidden" : "Shown";
}
INSTANTIATE_TEST_SUITE_P(WindowShownOrHidden, TrayQuitTest, ::testing::Bool(), shown_or_hidden);

// Hides the app-indicator library from the program the honest way: in a
// mount namespace of its own, every name of the list resolves to a file that
// is no library at all.
TEST_F(TrayProgramTest, WithoutAnAppIndicatorLibraryTheProgramRunsOnWithoutAnIcon) {
    if (geteuid() != 0 || run_tool({"/usr/bin/unshare", "--mount", "/bin/true"}).status != 0)
        GTEST_SKIP() << "hiding the system library needs a mount namespace of the test's own (root)";
    std::vector<std::string> files;
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1", "libayatana-appindicator3.so",
                             "libappindicator3.so"}) {
        for (const char* dir : {"/usr/lib/x86_64-linux-gnu/", "/lib/x86_64-linux-gnu/", "/usr/lib/", "/usr/local/lib/"}) {
            std::error_code ec;
            auto real = std::filesystem::canonical(std::string(dir) + name, ec);
            if (!ec && std::find(files.begin(), files.end(), real.string()) == files.end())
                files.push_back(real.string());
        }
    }
    std::string script;
    for (const auto& f : files) script += "mount --bind /dev/null '" + f + "' && ";
    script += "exec \"$0\"";
    auto program = start("/usr/bin/unshare", {"--mount", "--propagation", "private", "/bin/sh", "-c", script,
                                              shell_probe_program()});
    const std::string wid = find_window(program->pid());
    ASSERT_FALSE(wid.empty()) << program->stderr_text();
    ASSERT_FALSE(wait_report(is_load).is_null()) << program->stderr_text();
    ASSERT_FALSE(program->wait_exit(500ms)) << "it ended: " << program->stderr_text();

    const auto err = lines_of(program->stderr_text());
    auto first = std::find_if(err.begin(), err.end(), [](const std::string& l) {
        return l.rfind("Failed to load the app-indicator library", 0) == 0;
    });
    ASSERT_NE(first, err.end()) << "the library was still reachable: " << program->stderr_text();
    ASSERT_GE(err.end() - first, 5) << program->stderr_text();
    const char* names[] = {"libayatana-appindicator3.so.1", "libappindicator3.so.1", "libayatana-appindicator3.so",
                           "libappindicator3.so"};
    // One load error per name, in the order tried (a name found on disk is
    // reported by its full path).
    for (int i = 0; i < 4; ++i) EXPECT_NE(first[i + 1].find(names[i]), std::string::npos) << first[i + 1];
    EXPECT_EQ(watcher({"items"}).out, "") << "no icon can be published";

    // The window still comes back without a tray: through a second start.
    ASSERT_TRUE(hide_window(wid));
    auto second = start(telvar_program());
    EXPECT_EQ(second->wait_exit(), 0) << second->stderr_text();
    EXPECT_TRUE(wait_window_prop(wid, "mapped", "1"));

    program->send_signal(SIGHUP);
    EXPECT_TRUE(program->wait_for_line("exit-hooks-ran"));
    EXPECT_EQ(program->wait_exit(), 0);
}

// ---- the icon's file ---------------------------------------------------------------

namespace fs = std::filesystem;

std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A pid that no process has any more: a child that has been reaped.
pid_t ended_pid() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

// A run leaves no icon file behind: its own goes at exit, and the files of
// runs that ended without removing theirs go at the next start. A running
// process's file stays.
TEST_F(TrayProgramTest, ARunRemovesItsIconFileAtExitAndThoseOfEndedRunsAtStart) {
    const std::string dir = home_->path() + "/runtime/telvar-tray";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    const std::string stale = "tray-" + std::to_string(ended_pid()) + "-1.png";
    const std::string other = "tray-" + std::to_string(watcher_->pid()) + "-1.png";  // runs all along
    for (const auto& name : {stale, other}) std::ofstream(dir + "/" + name) << "png";

    ASSERT_NO_FATAL_FAILURE(start_with_tray(telvar_program()));
    const std::string own = "tray-" + std::to_string(program_->pid()) + "-" + std::to_string(program_->pid()) + "-1.png";
    const auto props = json::parse(watcher({"props", item_}).out);
    EXPECT_EQ(props["IconName"], dir + "/" + own);
    EXPECT_EQ(files_in(dir), (std::vector<std::string>{other, own}));

    click(item_, "Quit TELVAR");
    EXPECT_EQ(program_->wait_exit(), 0) << program_->stderr_text();
    EXPECT_EQ(files_in(dir), std::vector<std::string>{other});
}

// Without XDG_RUNTIME_DIR the icon goes to the temporary directory, which
// others share: another user's directory of the expected name does not stop
// the program, which makes a private one of its own and removes it at exit.
TEST_F(TrayProgramTest, AForeignDirectoryInASharedTemporaryDirectoryIsLeftAlone) {
    const std::string tmp = home_->path() + "/tmp";
    const std::string foreign = tmp + "/telvar-tray-" + std::to_string(geteuid());
    fs::create_directories(foreign);
    fs::permissions(foreign, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    }

    ASSERT_NO_FATAL_FAILURE(start_with_tray(telvar_program(), {{"XDG_RUNTIME_DIR", std::nullopt}}));
    const auto props = json::parse(watcher({"props", item_}).out);
    const fs::path icon = props["IconName"].get<std::string>();
    EXPECT_EQ(icon.parent_path().parent_path(), fs::path(tmp));
    EXPECT_EQ(icon.parent_path().filename().string().rfind("telvar-tray-" + std::to_string(geteuid()) + "-", 0), 0u)
        << icon;
    EXPECT_TRUE(fs::exists(icon));
    EXPECT_TRUE(fs::is_empty(foreign));

    click(item_, "Quit TELVAR");
    EXPECT_EQ(program_->wait_exit(), 0) << program_->stderr_text();
    EXPECT_FALSE(fs::exists(icon.parent_path())) << "the run's own directory goes with its file";
    EXPECT_TRUE(fs::is_directory(foreign));
}

// With no usable place for the file at all the program runs on without a
// tray icon and says so once.
TEST_F(TrayProgramTest, WithoutAnyPlaceForTheIconFileTheProgramRunsOnWithoutAnIcon) {
    const std::string not_a_dir = home_->path() + "/tmp/file";
    std::ofstream(not_a_dir) << "x";
    auto program = start(telvar_program(), {}, {{"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", not_a_dir}});
    const std::string wid = find_window(program->pid());
    ASSERT_FALSE(wid.empty()) << program->stderr_text();
    ASSERT_FALSE(wait_report(is_load).is_null()) << program->stderr_text();
    ASSERT_FALSE(program->wait_exit(1s)) << "it ended: " << program->stderr_text();
    const auto err = lines_of(program->stderr_text());
    const auto said = std::count_if(err.begin(), err.end(), [](const std::string& l) {
        return l.rfind("Running without a tray icon", 0) == 0;
    });
    EXPECT_EQ(said, 1) << program->stderr_text();
    EXPECT_EQ(watcher({"items"}).out, "");
}

}  // namespace
}  // namespace telvar::test
