// Where the scratch directories of an installation may go, read from the
// environment at call time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "install_support.hpp"
#include "support.hpp"
#include "update/scratch.hpp"

namespace telvar::update::test {
namespace {

using ::testing::TestWithParam;

// In the three variables nullopt means unset and "" means set but empty. The order of the expected
// paths counts.
struct LocationCase {
    const char* name;
    std::optional<std::string> tmpdir, cache_home, home;
    std::vector<std::string> expected;  // the installed file is /opt/t/T.AppImage
};

// GoogleTest finds this by argument-dependent lookup and prints a failing case by its name instead
// of its raw bytes.
void PrintTo(const LocationCase& c, std::ostream* os) { *os << c.name; }

class ScratchLocationsTest : public TestWithParam<LocationCase> {};

TEST_P(ScratchLocationsTest, ReadFromTheEnvironmentInOrder) {
    const auto& c = GetParam();
    // All three variables are set or unset in each case, so the environment of the test run cannot
    // affect the result; env puts it back at the end.
    ScopedEnvironment env;
    env.set("TMPDIR", c.tmpdir);
    env.set("XDG_CACHE_HOME", c.cache_home);
    env.set("HOME", c.home);
    std::vector<std::string> got;
    for (const auto& p : scratch_locations("/opt/t/T.AppImage")) got.push_back(p.string());
    EXPECT_EQ(got, c.expected);
}

// The list is the temporary directory, the cache directory and the installed file's own directory.
// A relative XDG_CACHE_HOME falls back to HOME/.cache, and with HOME unset or empty the cache
// entry is left out, which gives two paths. The names become test names, so they may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScratchLocationsTest,
    ::testing::Values(
        LocationCase{"all_set", "/var/tmp/x", "/c", "/h", {"/var/tmp/x", "/c", "/opt/t"}},
        LocationCase{"tmpdir_unset_means_tmp", std::nullopt, "/c", "/h", {"/tmp", "/c", "/opt/t"}},
        LocationCase{"empty_tmpdir_means_tmp", "", "/c", "/h", {"/tmp", "/c", "/opt/t"}},
        LocationCase{"cache_from_home", "/t", std::nullopt, "/h", {"/t", "/h/.cache", "/opt/t"}},
        LocationCase{"relative_cache_home_ignored", "/t", "rel/cache", "/h", {"/t", "/h/.cache", "/opt/t"}},
        LocationCase{"no_cache_when_undeterminable", "/t", std::nullopt, std::nullopt, {"/t", "/opt/t"}},
        LocationCase{"relative_cache_no_home", "/t", "rel", "", {"/t", "/opt/t"}}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(ScratchDirectoryTest, PrivateRandomlyNamedAndRemovedWithItsContents) {
    TempDir dir;
    // A umask that would take every bit away does not change the mode.
    const mode_t old_mask = umask(0777);
    // A plain mkdir with mode 0700 would give 0700 & ~0777 = 0 here.
    auto first = ScratchDirectory::make(dir.path(), "telvar-deb-");
    auto second = ScratchDirectory::make(dir.path(), "telvar-deb-");
    // The umask belongs to the whole process, so it is restored before the first assertion, which
    // could leave the test early.
    umask(old_mask);
    ASSERT_TRUE(first.ok()) << first.error().message();
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_NE(first->path(), second->path());
    for (const auto* made : {&*first, &*second}) {
        EXPECT_EQ(made->path().parent_path(), dir.path());
        // regex_match covers the whole name, so exactly six characters must follow the prefix.
        EXPECT_TRUE(std::regex_match(made->path().filename().string(), std::regex("telvar-deb-[A-Za-z0-9]{6}")))
            << made->path();
        EXPECT_EQ(permission_bits(made->path()), 0700);
    }
    // Copied now, because first is moved from below and its path is needed after that.
    const auto path = first->path();
    std::filesystem::create_directories(path / "sub");
    write_file(path / "sub" / "package.deb", "package");
    { auto moved = std::move(first).value(); }
    // The moved-to object died at the closing brace and took the directory and its contents with
    // it, although first is still in scope.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ScratchDirectoryTest, MissingLocationIsTheSystemsError) {
    TempDir dir;
    auto made = ScratchDirectory::make(dir / "missing", "telvar-rpm-");
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message(), "No such file or directory (os error 2)");
    // 2 is ENOENT: make does not create the missing parent but hands on the system's error number.
    EXPECT_EQ(made.error().code(), 2);
}

}  // namespace
}  // namespace telvar::update::test
