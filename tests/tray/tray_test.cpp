// The tray icon published through the real app-indicator library, under
// Xvfb, to a StatusNotifierWatcher on a private session bus; the menu is read
// and clicked over com.canonical.dbusmenu as a tray host would.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "icon_pattern.hpp"

namespace {

using telvar::desktop::test::ChildProcess;
using telvar::desktop::test::CommandResult;
using telvar::desktop::test::PrivateBus;
using telvar::desktop::test::SpawnOptions;
using telvar::desktop::test::TempDir;
using namespace std::chrono_literals;

// One script plays two parts: with "serve" it is the long-running watcher, and with "props",
// "menu", "click" or "items" it is a short client that prints its answer and ends.
const std::string kWatcher = std::string(TELVAR_TEST_SUPPORT_DIR) + "/sni_watcher.py";

// The three words after "tray" in the probe's first line. They are split at whitespace, so neither
// an id nor a path with a space in it would survive parse_published().
struct Published {
    std::string id;
    std::string library;
    std::string icon_path;
};

// Gives each test its own bus, home directory and watcher, so items left by one test can't be
// counted by the next. A test starts a probe, reads its first line, then asks the watcher what
// arrived.
class TrayTest : public ::testing::Test {
protected:
    // A skip or a failed ASSERT here also keeps the test body from running, so the bodies may use
    // watcher_ without checking it.
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0') {
            GTEST_SKIP() << "DISPLAY is not set: the tray tests need an X server (run under xvfb-run)";
        }
        ASSERT_TRUE(bus_.ok()) << "the private dbus-daemon did not start";
        // Made before the first child starts, because options() gives every child this path as
        // XDG_RUNTIME_DIR.
        std::filesystem::create_directories(runtime_dir());
        watcher_ = std::make_unique<ChildProcess>(options({"/usr/bin/python3", kWatcher, "serve"}));
        // Waiting for "ready" settles the order: a probe started earlier could look for a watcher
        // before there is one on the bus.
        ASSERT_EQ(watcher_->read_line().value_or("<nothing>"), "ready") << watcher_->stderr_text();
    }

    std::string runtime_dir() const { return home_.path() + "/run"; }

    // Points home, config, runtime and temporary directories into home_, so the user's own files
    // stay out of the test. The memory backend keeps GSettings from reading or storing real
    // settings, and NO_AT_BRIDGE keeps GTK off the accessibility bus.
    SpawnOptions options(std::vector<std::string> argv) const {
        SpawnOptions o;
        o.argv = std::move(argv);
        o.env = {
            {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
            {"HOME", home_.path()},
            {"XDG_RUNTIME_DIR", runtime_dir()},
            {"XDG_CONFIG_HOME", home_.path() + "/config"},
            {"TMPDIR", home_.path()},
            {"GSETTINGS_BACKEND", "memory"},
            {"NO_AT_BRIDGE", "1"},
        };
        return o;
    }

    // Returns as soon as the process is started. The probe's first output line is the sign that
    // publishing has succeeded or failed, so tests read that line before checking anything else.
    std::unique_ptr<ChildProcess> start_probe(std::vector<std::string> args = {}) {
        std::vector<std::string> argv = {TRAY_PROBE};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<ChildProcess>(options(argv));
    }

    // Gives nullopt for "no-tray", for a line with fewer than four words and for the empty string
    // that callers pass when no line came. "tray 4711-1 lib.so /run/x/i.png" gives the id
    // "4711-1", the library "lib.so" and the path.
    static std::optional<Published> parse_published(const std::string& line) {
        std::istringstream in(line);
        std::string word;
        Published p;
        if (!(in >> word) || word != "tray" || !(in >> p.id >> p.library >> p.icon_path)) {
            return std::nullopt;
        }
        return p;
    }

    // Runs the script as a new client process on the same bus and waits for it to end, so its
    // whole output and exit status are there on return.
    CommandResult watcher_command(std::vector<std::string> args) const {
        std::vector<std::string> argv = {"/usr/bin/python3", kWatcher};
        argv.insert(argv.end(), args.begin(), args.end());
        return telvar::desktop::test::run_command(options(argv));
    }

    // The item the watcher saw register, "<bus name><object path>".
    std::string wait_registered(ChildProcess& probe) {
        const auto line = watcher_->wait_for_line("registered ");
        // EXPECT and not ASSERT, because ASSERT returns without a value and can't be used in a
        // function that returns a string. Callers have to check for the empty string themselves.
        EXPECT_TRUE(line) << "watcher: " << watcher_->stderr_text()
                          << "\nprobe: " << (probe.running() ? "running" : "ended") << "\n"
                          << probe.read_line(10ms).value_or("") << probe.stderr_text();
        return line ? line->substr(std::string("registered ").size()) : std::string();
    }

    // Members are destroyed in reverse order, so the watcher goes first, while its bus and its
    // directories still exist.
    PrivateBus bus_;
    TempDir home_;
    std::unique_ptr<ChildProcess> watcher_;
};

TEST_F(TrayTest, ItemRegistersAndItsMenuItemsRunTheirHandlers) {
    auto probe = start_probe();
    const auto published = parse_published(probe->read_line().value_or(""));
    ASSERT_TRUE(published) << probe->stderr_text();
    // The id is the process id and a counter starting at 1, so the first icon of process 4711 is
    // "4711-1".
    EXPECT_EQ(published->id, std::to_string(probe->pid()) + "-1");
    EXPECT_EQ(published->library, "libayatana-appindicator3.so.1");

    const std::string item = wait_registered(*probe);
    ASSERT_FALSE(item.empty());
    // D-Bus object paths allow only letters, digits and underscores between the slashes, so
    // "4711-1" has to appear in the path as "4711_1".
    std::string id_in_path = published->id;
    for (char& c : id_in_path) c = c == '-' ? '_' : c;
    EXPECT_NE(item.find("/" + id_in_path), std::string::npos) << item;

    const CommandResult props = watcher_command({"props", item});
    ASSERT_EQ(props.status, 0) << props.err;
    const auto p = nlohmann::json::parse(props.out);
    EXPECT_EQ(p["Id"], published->id);
    EXPECT_EQ(p["IconName"], published->icon_path);
    EXPECT_EQ(p["Status"], "Active");
    EXPECT_EQ(p["Category"], "ApplicationStatus");
    // No text beside the icon.
    EXPECT_EQ(p["XAyatanaLabel"], "");

    const CommandResult menu = watcher_command({"menu", item});
    ASSERT_EQ(menu.status, 0) << menu.err;
    const auto entries = nlohmann::json::parse(menu.out);
    ASSERT_EQ(entries.size(), 2u) << menu.out;
    EXPECT_EQ(entries[0]["label"], "Open TELVAR");
    EXPECT_EQ(entries[1]["label"], "Quit TELVAR");
    for (const auto& e : entries) {
        EXPECT_EQ(e["type"], "standard");
        EXPECT_TRUE(e["enabled"].get<bool>());
        EXPECT_TRUE(e["visible"].get<bool>());
    }

    // Quit comes first on purpose of the check: the second click can only be answered if the probe
    // merely reported the first. Reading one line after each click ties each handler to its own
    // label.
    for (const char* label : {"Quit TELVAR", "Open TELVAR"}) {
        const CommandResult click = watcher_command({"click", item, label});
        ASSERT_EQ(click.status, 0) << click.err;
        EXPECT_EQ(probe->read_line().value_or("<nothing>"), std::string("activated ") + label);
    }

    // The item goes away with its process.
    probe->send_signal(SIGTERM);
    // Status 0 means that the probe's SIGTERM handler left the main loop and main() returned;
    // death by the signal itself would not give 0.
    EXPECT_EQ(probe->wait_exit(), 0);
    // The watcher hears of the lost client some time after the exit, so this wait has to come
    // before the list of items is expected to be empty.
    EXPECT_EQ(watcher_->wait_for_line("unregistered ").value_or(""), "unregistered " + item);
    EXPECT_EQ(watcher_command({"items"}).out, "");
}

TEST_F(TrayTest, IconIsA32By32PngInTheRuntimeDirectory) {
    auto probe = start_probe();
    const auto published = parse_published(probe->read_line().value_or(""));
    ASSERT_TRUE(published) << probe->stderr_text();
    const std::filesystem::path icon(published->icon_path);
    // Taking the parent twice removes the file name and one directory, so the icon must lie
    // exactly one directory below the runtime directory.
    EXPECT_EQ(icon.parent_path().parent_path(), std::filesystem::path(runtime_dir()));
    EXPECT_EQ(icon.extension(), ".png");

    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(published->icon_path.c_str(), &error);
    ASSERT_NE(pixbuf, nullptr) << error->message;
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 32);
    EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 32);
    // Fatal, because the loop below reads four bytes per pixel and would run over the rows of an
    // image without alpha.
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
    const auto expected = telvar::desktop::test::icon_pattern();
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    // Rows of a pixbuf may be padded, so its rows start at y * stride, while the expected bytes
    // are packed at 32 * 4 = 128 a row. Byte 5 of row 2 is expected[261].
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    int differing = 0;
    for (int y = 0; y < 32; ++y) {
        for (int i = 0; i < 32 * 4; ++i) {
            // Each comparison adds 0 or 1, so a wrong image gives one failure with a count instead
            // of up to 4096 failures.
            differing += pixels[y * stride + i] != expected[static_cast<std::size_t>(y * 128 + i)];
        }
    }
    EXPECT_EQ(differing, 0);
    g_object_unref(pixbuf);

    probe->send_signal(SIGTERM);
    EXPECT_EQ(probe->wait_exit(), 0);
}

// The library asks for the bus connection and for the watcher's owner at
// once; when the owner's answer came first it built its watcher proxy on no
// connection (a GLib critical) and the item never registered. Here on one
// CPU shared with two busy loops, so that threads are put off often, that
// happened about once in 250 icons, so most runs of this test caught it.
TEST_F(TrayTest, ManyIconsMadeOnABusyCpuEachRegisterOnceWithoutACritical) {
    // The CPU this test is running on is one it is allowed to use, which a fixed number such as 0
    // need not be under a restricted CPU set.
    const int cpu = sched_getcpu();
    ASSERT_GE(cpu, 0);
    const std::string pin = std::to_string(cpu);
    std::vector<std::unique_ptr<ChildProcess>> spinners;
    for (int i = 0; i < 2; ++i)
        spinners.push_back(std::make_unique<ChildProcess>(
            options({"/usr/bin/taskset", "-c", pin, "/bin/sh", "-c", "while :; do :; done"})));
    constexpr int kIcons = 150;
    auto probe = std::make_unique<ChildProcess>(
        options({"/usr/bin/taskset", "-c", pin, TRAY_PROBE, "--many", std::to_string(kIcons)}));
    EXPECT_EQ(probe->read_line().value_or("<nothing>"), "published " + std::to_string(kIcons)) << probe->stderr_text();
    // The load is needed only while the icons are made; the registrations still under way may
    // finish without it.
    for (auto& spinner : spinners) spinner->send_signal(SIGKILL);

    // A set, so that an item registered twice counts once: 150 lines with one repeat leave 149
    // entries and fail the check below.
    std::set<std::string> items;
    for (int i = 0; i < kIcons; ++i) {
        const auto line = watcher_->wait_for_line("registered ");
        // Stops at the first wait that yields nothing, instead of sitting through one for each
        // missing icon.
        if (!line) break;
        items.insert(*line);
    }
    EXPECT_EQ(items.size(), static_cast<std::size_t>(kIcons)) << probe->stderr_text();
    EXPECT_EQ(probe->stderr_text().find("CRITICAL"), std::string::npos) << probe->stderr_text();
    probe->send_signal(SIGTERM);
    EXPECT_EQ(probe->wait_exit(), 0);
}

TEST_F(TrayTest, FirstLoadableLibraryOfTheListIsUsed) {
    auto probe = start_probe({"--libs",
                              "libtelvar-no-such-indicator.so.1:/nonexistent/libappindicator3.so:"
                              "libappindicator3.so.1:libayatana-appindicator3.so.1"});
    const auto published = parse_published(probe->read_line().value_or(""));
    ASSERT_TRUE(published) << probe->stderr_text();
    // The first two names can't be loaded, and the fourth would also do, so the third shows that
    // the search goes in list order and stops at the first success.
    EXPECT_EQ(published->library, "libappindicator3.so.1");
    EXPECT_FALSE(wait_registered(*probe).empty());
}

TEST_F(TrayTest, WithoutAnyLibraryTheErrorListsEachAttemptAndTheProgramRunsOn) {
    auto probe = start_probe({"--libs",
                              "libtelvar-bogus-1.so:libtelvar-bogus-2.so.1:"
                              "/nonexistent/libtelvar-bogus-3.so:libtelvar-bogus-4.so"});
    EXPECT_EQ(probe->read_line().value_or("<nothing>"), "no-tray");
    std::vector<std::string> lines;
    // The probe flushes stderr before it prints "no-tray", so once that line has been read the
    // whole error text has been written.
    std::istringstream err(probe->stderr_text());
    for (std::string line; std::getline(err, line);) lines.push_back(line);
    // One heading and one line for each of the four names.
    ASSERT_EQ(lines.size(), 5u) << probe->stderr_text();
    EXPECT_NE(lines[0].find("Failed to load the app-indicator library"), std::string::npos);
    const char* names[] = {"libtelvar-bogus-1.so", "libtelvar-bogus-2.so.1",
                           "/nonexistent/libtelvar-bogus-3.so", "libtelvar-bogus-4.so"};
    for (int i = 0; i < 4; ++i) {
        // rfind() with position 0 matches only at the start of the line, so line i + 1 must begin
        // with name i, in the order of the list.
        EXPECT_EQ(lines[static_cast<std::size_t>(i + 1)].rfind(names[i], 0), 0u) << lines[static_cast<std::size_t>(i + 1)];
        EXPECT_NE(lines[static_cast<std::size_t>(i + 1)].find("No such file or directory"), std::string::npos);
    }
    // No icon file is left behind when nothing is published.
    EXPECT_FALSE(std::filesystem::exists(runtime_dir() + "/telvar-tray") &&
                 !std::filesystem::is_empty(runtime_dir() + "/telvar-tray"));

    // Leaves time for a late crash or exit to show; running() checked at once could be true for a
    // process about to end.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(probe->running());
    probe->send_signal(SIGTERM);
    EXPECT_EQ(probe->wait_exit(), 0);
}

}  // namespace
