// The bubblewrap trial on its own: the answer and the cause it names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "harness.hpp"
#include "shell/sandbox_check.hpp"

namespace telvar::test {
namespace {

using shell::check_web_sandbox;

TEST(SandboxCheck, NamesWhyBubblewrapCannotRun) {
    desktop::test::TempDir dir;
    const std::string refusing = dir.path() + "/bwrap";
    std::ofstream(refusing) << "#!/bin/sh\necho 'bwrap: No permissions to create new namespace' >&2\nexit 1\n";
    chmod(refusing.c_str(), 0755);
    struct Case {
        std::string bwrap;
        std::string cause;
    };
    const Case cases[] = {
        {dir.path() + "/none", dir.path() + "/none is missing"},
        {"/bin/false", "/bin/false exited with status 1"},
        {refusing, refusing + " exited with status 1: bwrap: No permissions to create new namespace"},
    };
    for (const auto& c : cases) {
        const auto check = check_web_sandbox(c.bwrap);
        EXPECT_FALSE(check.usable) << c.bwrap;
        EXPECT_EQ(check.cause, c.cause);
    }
}

}  // namespace
}  // namespace telvar::test
