// The packaging step rewrites the marker in a built file; the rewritten
// program then reports the new kind.
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.hpp"

namespace telvar::test {
using namespace ::telvar::desktop::test;
namespace {
SpawnOptions command(std::vector<std::string> argv) {
    SpawnOptions options;
    options.argv = std::move(argv);
    return options;
}
}  // namespace
}  // namespace telvar::test

namespace telvar::test {
namespace {

CommandResult rewrite(const std::string& file, const std::string& code) {
    return run_command(command({std::string(TELVAR_SOURCE_DIR) + "/tools/set-package-type", file, code}));
}

TEST(PackageMarker, RewrittenProgramReportsTheNewKind) {
    TempDir dir;
    const std::string copy = dir.path() + "/probe";
    std::filesystem::copy_file(PACKAGE_TYPE_PROBE, copy);
    EXPECT_EQ(run_command(command({copy})).out, "appimage\n");
    struct Case {
        const char* code;
        const char* reported;
    };
    for (const Case& c : {Case{"DEB", "deb\n"}, Case{"RPM", "rpm\n"}, Case{"MSI", "msi\n"}, Case{"NSS", "nsis\n"},
                          Case{"APP", "appimage\n"}}) {
        ASSERT_EQ(rewrite(copy, c.code).status, 0) << c.code;
        EXPECT_EQ(run_command(command({copy})).out, c.reported) << c.code;
    }
}

TEST(PackageMarker, TheProgramCarriesExactlyOneMarker) {
    TempDir dir;
    const std::string copy = dir.path() + "/telvar";
    std::filesystem::copy_file(TELVAR_PROGRAM, copy);
    EXPECT_EQ(rewrite(copy, "DEB").status, 0);
    // An unknown code is refused, the file is left alone.
    EXPECT_NE(rewrite(copy, "XYZ").status, 0);
}

}  // namespace
}  // namespace telvar::test
