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

TEST(TrayId, IsThePidAndACounterFromOne) {
    const std::string pid = std::to_string(getpid());
    EXPECT_EQ(telvar::shell::next_tray_id(), pid + "-1");
    EXPECT_EQ(telvar::shell::next_tray_id(), pid + "-2");
}

}  // namespace
