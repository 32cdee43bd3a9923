// Where the tray icon file goes, without a display: the PNG writer alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "harness.hpp"
#include "icon_pattern.hpp"
#include "shell/tray/icon_directory.hpp"
#include "shell/tray/tray_indicator.hpp"

namespace {

namespace fs = std::filesystem;
using telvar::shell::write_tray_icon_png;

// Sets XDG_RUNTIME_DIR and TMPDIR for one test and restores them after.
class TrayIconFile : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
            const char* v = std::getenv(name);
            saved_.emplace_back(name, v != nullptr ? std::optional<std::string>(v) : std::nullopt);
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    telvar::desktop::test::TempDir dir_;
    const std::vector<std::uint8_t> icon_ = telvar::desktop::test::icon_pattern();
};

TEST_F(TrayIconFile, GoesIntoAPrivateSubdirectoryOfTheRuntimeDirectory) {
    const std::string runtime = dir_.path() + "/run/user";  // missing: created
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const auto path = write_tray_icon_png("1-1", icon_.data());
    ASSERT_TRUE(path.ok()) << path.error();
    const fs::path file(path.value());
    EXPECT_EQ(file.parent_path().parent_path(), fs::path(runtime));
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

    // Another id of the same process gets a file of its own.
    const auto other = write_tray_icon_png("1-2", icon_.data());
    ASSERT_TRUE(other.ok());
    EXPECT_NE(other.value(), path.value());
    // The id cannot lead the file out of the directory.
    const auto odd = write_tray_icon_png("../../x/y", icon_.data());
    ASSERT_TRUE(odd.ok());
    EXPECT_EQ(fs::path(odd.value()).parent_path(), file.parent_path());
}

TEST_F(TrayIconFile, FallsBackToTheTemporaryDirectory) {
    unsetenv("XDG_RUNTIME_DIR");
    setenv("TMPDIR", dir_.path().c_str(), 1);
    const auto path = write_tray_icon_png("5-1", icon_.data());
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(fs::path(path.value()).parent_path().parent_path(), fs::path(dir_.path()));
    EXPECT_TRUE(fs::is_regular_file(path.value()));
}

// Someone else's name for our directory in a shared temporary directory:
// a link to elsewhere, a directory anyone can write to, another user's
// directory. It is left alone and the run gets a fresh private one beside it.
TEST_F(TrayIconFile, ADirectoryThatIsNotPrivateIsLeftAloneForAFreshOne) {
    unsetenv("XDG_RUNTIME_DIR");
    setenv("TMPDIR", dir_.path().c_str(), 1);
    const std::string ours = dir_.path() + "/telvar-tray-" + std::to_string(geteuid());
    const std::string elsewhere = dir_.path() + "/elsewhere";
    fs::create_directory(elsewhere);
    struct Case {
        const char* what;
        std::function<bool()> make;  // false: cannot be made here
    };
    const Case cases[] = {
        {"a link",
         [&] {
             fs::create_directory_symlink(elsewhere, ours);
             return true;
         }},
        {"writable by all",
         [&] {
             fs::create_directory(ours);
             chmod(ours.c_str(), 0777);
             return true;
         }},
        {"another user's",
         [&] {
             fs::create_directory(ours);
             chmod(ours.c_str(), 0755);
             return chown(ours.c_str(), 65534, 65534) == 0;  // root only
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(ours);
        if (!c.make()) continue;
        const auto path = write_tray_icon_png("5-1", icon_.data());
        ASSERT_TRUE(path.ok()) << path.error();
        const fs::path dir = fs::path(path.value()).parent_path();
        EXPECT_EQ(dir.parent_path(), fs::path(dir_.path()));
        EXPECT_EQ(dir.filename().string().rfind("telvar-tray-" + std::to_string(geteuid()) + "-", 0), 0u) << dir;
        EXPECT_FALSE(fs::is_symlink(dir));
        EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_TRUE(fs::is_empty(elsewhere));
        if (!fs::is_symlink(ours)) {
            EXPECT_TRUE(fs::is_empty(ours));
        }
        // Gone with its file: nothing of the run is left.
        telvar::shell::remove_tray_icon_file(path.value(), true);
        EXPECT_FALSE(fs::exists(dir));
    }
}

// Without any usable place the writer fails (and the program runs on
// without an icon).
TEST_F(TrayIconFile, FailsWithoutAnyUsableDirectory) {
    unsetenv("XDG_RUNTIME_DIR");
    const std::string file = dir_.path() + "/not-a-directory";
    std::ofstream(file) << "x";
    setenv("TMPDIR", file.c_str(), 1);
    const auto path = write_tray_icon_png("5-1", icon_.data());
    ASSERT_FALSE(path.ok());
    EXPECT_NE(path.error().find(file), std::string::npos) << path.error();
}

// Files of processes that ended are removed when a process first picks the
// directory; those of running processes and anything else stay.
TEST_F(TrayIconFile, FilesOfEndedProcessesAreRemovedAtTheFirstChoice) {
    unsetenv("XDG_RUNTIME_DIR");
    setenv("TMPDIR", dir_.path().c_str(), 1);
    const std::string tray = dir_.path() + "/telvar-tray-" + std::to_string(geteuid());
    const std::string earlier_fresh = tray + "-Ab12Cd";  // an earlier run's fresh directory
    const std::string starting_fresh = tray + "-Ef34Gh";  // another start's, not yet written to
    for (const auto& dir : {tray, earlier_fresh, starting_fresh}) {
        fs::create_directory(dir);
        chmod(dir.c_str(), 0700);
    }
    // An ended process: a child that has been reaped.
    const pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    waitpid(child, nullptr, 0);
    const std::string ended = std::to_string(child);
    const std::string running = std::to_string(getppid());  // alive for the whole test
    const std::vector<std::string> removed = {tray + "/tray-" + ended + "-1.png", tray + "/tray-" + ended + "-2.png",
                                              earlier_fresh + "/tray-" + ended + "-1.png"};
    const std::vector<std::string> kept = {tray + "/tray-" + running + "-1.png", tray + "/notes.txt",
                                           tray + "/tray-x-1.png", tray + "/tray-" + ended + "-1.svg"};
    for (const auto& f : removed) std::ofstream(f) << "png";
    for (const auto& f : kept) std::ofstream(f) << "png";

    const auto path = write_tray_icon_png("9-1", icon_.data());
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(fs::path(path.value()).parent_path(), fs::path(tray));
    for (const auto& f : removed) EXPECT_FALSE(fs::exists(f)) << f;
    for (const auto& f : kept) EXPECT_TRUE(fs::exists(f)) << f;
    EXPECT_FALSE(fs::exists(earlier_fresh)) << "an earlier run's fresh directory goes with its file";
    EXPECT_TRUE(fs::is_directory(starting_fresh));
}

// A page may choose where its icons' files go, but only a private
// directory among the temporary places: the file is written by name.
TEST_F(TrayIconFile, APageChosenDirectoryMustBeAPrivateTemporaryOne) {
    const std::string runtime = dir_.path() + "/runtime";
    const std::string tmp = dir_.path() + "/tmp";
    const std::string home = dir_.path() + "/home";
    for (const auto& d : {runtime, tmp, home, tmp + "/mine", runtime + "/mine", tmp + "/shared", home + "/.config"})
        fs::create_directories(d);
    for (const auto& d : {runtime, tmp + "/mine", runtime + "/mine", home + "/.config"}) chmod(d.c_str(), 0700);
    chmod((tmp + "/shared").c_str(), 0777);
    fs::create_directory_symlink(home + "/.config", tmp + "/link");
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("TMPDIR", tmp.c_str(), 1);
    struct Case {
        std::string dir;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {tmp + "/mine", ""},
        {runtime + "/mine", ""},
        {tmp + "/mine/../mine", ""},
        {home + "/.config", "the tray icon directory " + home + "/.config is not inside the runtime or the temporary directory"},
        {tmp + "/link", "the tray icon directory " + tmp + "/link is not inside the runtime or the temporary directory"},
        {tmp, "the tray icon directory " + tmp + " is not inside the runtime or the temporary directory"},
        {tmp + "/shared", "the tray icon directory " + tmp + "/shared is not a private directory of this user"},
        {tmp + "/none", "the tray icon directory " + tmp + "/none cannot be used: No such file or directory"},
        {"/", "the tray icon directory / is not inside the runtime or the temporary directory"},
    };
    for (const Case& c : cases) {
        auto written = telvar::shell::write_tray_icon_png("7-2", icon_.data(), 32, 32, c.dir);
        if (c.error.empty()) {
            ASSERT_TRUE(written.ok()) << c.dir << ": " << written.error();
            EXPECT_EQ(fs::path(written.value()).parent_path(), fs::canonical(c.dir));
        } else {
            EXPECT_EQ(written.ok() ? std::string("(accepted)") : written.error(), c.error) << c.dir;
        }
    }
    EXPECT_TRUE(fs::is_empty(home + "/.config"));
}

TEST(TrayId, IsThePidAndACounterFromOne) {
    const std::string pid = std::to_string(getpid());
    EXPECT_EQ(telvar::shell::next_tray_id(), pid + "-1");
    EXPECT_EQ(telvar::shell::next_tray_id(), pid + "-2");
}

}  // namespace
