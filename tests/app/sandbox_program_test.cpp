// WebKit's web-process sandbox in the real program: on where bubblewrap
// runs, and where it cannot run the program still shows its window, with
// the pages outside the sandbox and one line on standard error saying why.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "program_fixture.hpp"

namespace telvar::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNoSandboxLine = "telvar: the pages run without WebKit's sandbox: ";

bool is_load(const nlohmann::json& r) { return r.value("type", "") == "load"; }

int count_lines_starting(const std::string& text, const std::string& prefix) {
    std::istringstream in(text);
    int n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) ++n;
    return n;
}

// The parent and the name of a process, from /proc.
std::pair<pid_t, std::string> parent_and_name(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    std::getline(stat, all);
    const auto open = all.find('('), close = all.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return {0, ""};
    std::istringstream rest(all.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    return {ppid, all.substr(open + 1, close - open - 1)};
}

// Whether a bubblewrap process runs below `ancestor`.
bool bubblewrap_below(pid_t ancestor) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto [parent, comm] = parent_and_name(std::stoi(name));
        if (comm != "bwrap") continue;
        for (int depth = 0; parent > 1 && depth < 20; ++depth) {
            if (parent == ancestor) return true;
            parent = parent_and_name(parent).first;
        }
    }
    return false;
}

class SandboxProgramTest : public ProgramTest {};

TEST_F(SandboxProgramTest, WhereBubblewrapRunsThePagesRunInsideIt) {
    auto program = start(telvar_program());
    ASSERT_FALSE(find_window(program->pid()).empty()) << program->stderr_text();
    ASSERT_FALSE(wait_report(is_load).is_null()) << program->stderr_text();
    EXPECT_TRUE(bubblewrap_below(program->pid())) << "the web process is not in WebKit's sandbox";
    program->wait_exit(200ms);  // collects what it wrote so far
    EXPECT_EQ(count_lines_starting(program->stderr_text(), kNoSandboxLine), 0) << program->stderr_text();
}

// In a mount namespace of the test's own, /usr/bin/bwrap is /bin/false: it
// starts and fails at once, as it does where namespaces are restricted.
TEST_F(SandboxProgramTest, WhereBubblewrapCannotRunTheWindowStillAppearsAndTheCauseIsSaidOnce) {
    if (geteuid() != 0 || run_tool({"/usr/bin/unshare", "--mount", "/bin/true"}).status != 0)
        GTEST_SKIP() << "replacing /usr/bin/bwrap needs a mount namespace of the test's own (root)";
    auto program = start("/usr/bin/unshare", {"--mount", "--propagation", "private", "/bin/sh", "-c",
                                              "mount --bind /bin/false /usr/bin/bwrap && exec \"$0\"",
                                              telvar_program()});
    ASSERT_FALSE(find_window(program->pid()).empty()) << program->stderr_text();
    ASSERT_FALSE(wait_report(is_load).is_null()) << "the page never loaded: " << program->stderr_text();
    ASSERT_FALSE(program->wait_exit(1s)) << "it ended: " << program->stderr_text();
    const std::string& err = program->stderr_text();
    EXPECT_EQ(count_lines_starting(err, std::string(kNoSandboxLine) + "/usr/bin/bwrap exited with status 1"), 1)
        << err;
    EXPECT_FALSE(bubblewrap_below(program->pid()));
}

}  // namespace
}  // namespace telvar::test
