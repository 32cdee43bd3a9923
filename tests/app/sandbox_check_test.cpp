// The bubblewrap trial on its own: the answer and the cause it names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "harness.hpp"
#include "shell/sandbox_check.hpp"

namespace telvar::test {
namespace {

using shell::check_web_sandbox;

std::string write_script(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
    return path;
}

TEST(SandboxCheck, NamesWhyBubblewrapCannotRun) {
    desktop::test::TempDir dir;
    const std::string refusing =
        write_script(dir.path() + "/bwrap", "echo 'bwrap: No permissions to create new namespace' >&2\nexit 1\n");
    const std::string killed = write_script(dir.path() + "/killed", "kill -KILL $$\n");
    // More than a pipe holds: the trial must not hang on its own errors.
    const std::string talkative =
        write_script(dir.path() + "/talkative", "yes 'bwrap: busy' | head -n 50000 >&2\nexit 1\n");
    struct Case {
        std::string bwrap;
        std::string cause;
    };
    const Case cases[] = {
        {dir.path() + "/none", dir.path() + "/none is missing"},
        {"/bin/false", "/bin/false exited with status 1"},
        {refusing, refusing + " exited with status 1: bwrap: No permissions to create new namespace"},
        {killed, killed + " ended by signal 9"},
        {talkative, talkative + " exited with status 1: bwrap: busy"},
    };
    for (const auto& c : cases) {
        const auto check = check_web_sandbox(c.bwrap);
        EXPECT_FALSE(check.usable) << c.bwrap;
        EXPECT_EQ(check.cause, c.cause);
    }
}

TEST(SandboxCheck, TheTrialGetsTheGivenEnvironmentAndNoneOfTheProgramsDescriptors) {
    desktop::test::TempDir dir;
    // A descriptor the program holds open without close-on-exec.
    const int held = open("/dev/null", O_RDONLY);
    ASSERT_GE(held, 3);
    const std::string bwrap = write_script(
        dir.path() + "/bwrap", "if [ -e /proc/$$/fd/" + std::to_string(held) +
                                   " ]; then echo 'descriptor leaked' >&2; exit 3; fi\n"
                                   "if [ \"$TELVAR_TRIAL_MARK\" != yes ]; then echo 'no mark' >&2; exit 4; fi\n");
    const auto given = check_web_sandbox(bwrap, {"TELVAR_TRIAL_MARK=yes", "PATH=/usr/bin:/bin"});
    EXPECT_TRUE(given.usable) << given.cause;
    // An empty list means the program's own environment, which has no mark.
    unsetenv("TELVAR_TRIAL_MARK");
    EXPECT_EQ(check_web_sandbox(bwrap).cause, bwrap + " exited with status 4: no mark");
    close(held);
}

}  // namespace
}  // namespace telvar::test
