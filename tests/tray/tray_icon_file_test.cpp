// Where the tray icon file goes, without a display: the PNG writer alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "harness.hpp"
#include "icon_pattern.hpp"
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

TEST_F(TrayIconFile, RefusesADirectoryThatIsNotPrivate) {
    unsetenv("XDG_RUNTIME_DIR");
    setenv("TMPDIR", dir_.path().c_str(), 1);
    // Someone else's name for our directory: a link to elsewhere, or a
    // directory anyone can write to.
    const std::string ours = dir_.path() + "/telvar-tray-" + std::to_string(geteuid());
    const std::string elsewhere = dir_.path() + "/elsewhere";
    fs::create_directory(elsewhere);
    fs::create_directory_symlink(elsewhere, ours);
    auto linked = write_tray_icon_png("5-1", icon_.data());
    EXPECT_FALSE(linked.ok());
    EXPECT_TRUE(fs::is_empty(elsewhere));

    fs::remove(ours);
    fs::create_directory(ours);
    chmod(ours.c_str(), 0777);
    auto shared = write_tray_icon_png("5-1", icon_.data());
    EXPECT_FALSE(shared.ok());
    EXPECT_NE(shared.ok() ? std::string() : shared.error(), "");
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
