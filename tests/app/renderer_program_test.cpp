// The renderer the program picks: software GL (WebKit's DMA-BUF renderer,
// GDK's GL) only where a GPU render node exists, the user's own choice
// always kept.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "program_fixture.hpp"
#include "shell/renderer.hpp"

namespace telvar::test {
namespace {

using namespace std::chrono_literals;

// Checks which renderer settings reach the web process of the real program. The first test probes
// the render node lookup against a made-up directory; the others start the program with chosen
// variables, wait for the page's load report, then read the web process's environment from /proc
// and compare two variables. What is expected for a variable the test passes as nullopt depends on
// whether the machine running the test has a render node.
bool is_load(const nlohmann::json& r) { return r.value("type", "") == "load"; }

TEST(RenderNode, OnlyARenderNodeTheUserMayOpenCounts) {
    TempDir dri_dir;
    const std::filesystem::path dri = dri_dir.path();
    EXPECT_FALSE(shell::has_gpu_render_node(dri));
    EXPECT_FALSE(shell::has_gpu_render_node(dri / "missing"));
    // The temporary stream closes at the end of the statement, so the file exists before the next
    // check. A plain file is enough here: the name decides, not a real device.
    std::ofstream(dri / "card0").put('x');
    EXPECT_FALSE(shell::has_gpu_render_node(dri)) << "a display node is no render node";
    std::ofstream(dri / "renderD128").put('x');
    EXPECT_TRUE(shell::has_gpu_render_node(dri));
}

// `root` and every process below it.
std::vector<pid_t> process_tree(pid_t root) {
    // Maps each parent to its children, built in one pass over /proc, so the tree can be walked
    // without reading it again.
    std::multimap<pid_t, pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Skips entries such as "self" and "sys", which also keeps std::stoi below from throwing.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        // The command name may hold spaces and parentheses: the fields
        // after it start behind the last ')'.
        auto close = text.rfind(')');
        // A process may end between the listing and the read; its text is then empty and it is
        // left out.
        if (close == std::string::npos) continue;
        // For "42 (a) b) S 7 ..." this leaves " S 7 ...", so state is "S" and parent is 7.
        std::istringstream rest(text.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        children.emplace(parent, std::stoi(name));
    }
    std::vector<pid_t> tree{root};
    // The list grows while it is walked, hence the index: push_back may invalidate iterators into
    // it. With 1 the parent of 5 and 6, and 5 of 9, the result is 1, 5, 6, 9.
    for (std::size_t i = 0; i < tree.size(); ++i) {
        auto [first, last] = children.equal_range(tree[i]);
        for (auto it = first; it != last; ++it) tree.push_back(it->second);
    }
    return tree;
}

// The variables the program's web process started with, read from the
// first WebKitWebProcess found below `root`.
std::optional<std::map<std::string, std::string>> web_process_environment(pid_t root) {
    const auto end = std::chrono::steady_clock::now() + kWaitDeadline;
    do {
        for (pid_t pid : process_tree(root)) {
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string name;
            std::getline(comm, name);
            // The kernel cuts a command name to 15 characters, so the final "s" is missing.
            if (name.rfind("WebKitWebProces", 0) != 0) continue;
            std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
            std::map<std::string, std::string> env;
            // Entries end in a NUL byte, and a value may itself hold '=', so only the first one
            // splits.
            for (std::string entry; std::getline(file, entry, '\0');)
                if (auto eq = entry.find('='); eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
            return env;
        }
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
}

class RendererProgramTest : public ProgramTest {};

TEST_F(RendererProgramTest, WithoutARenderNodeSoftwareGlIsOff) {
    auto program = start(telvar_program(), {}, {{"WEBKIT_DISABLE_DMABUF_RENDERER", std::nullopt}, {"GDK_GL", std::nullopt}});
    ASSERT_FALSE(wait_report(is_load).is_null()) << program->stderr_text();
    auto env = web_process_environment(program->pid());
    ASSERT_TRUE(env) << "no web process found";
    if (shell::has_gpu_render_node()) {
        EXPECT_FALSE(env->contains("WEBKIT_DISABLE_DMABUF_RENDERER"));
        EXPECT_FALSE(env->contains("GDK_GL"));
    } else {
        // On a missing variable operator[] yields an empty string, so the comparison fails
        // cleanly.
        EXPECT_EQ((*env)["WEBKIT_DISABLE_DMABUF_RENDERER"], "1");
        EXPECT_EQ((*env)["GDK_GL"], "disable");
    }
}

TEST_F(RendererProgramTest, TheUsersChoiceIsKept) {
    auto program = start(telvar_program(), {}, {{"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}, {"GDK_GL", "always"}});
    ASSERT_FALSE(wait_report(is_load).is_null()) << program->stderr_text();
    auto env = web_process_environment(program->pid());
    ASSERT_TRUE(env) << "no web process found";
    EXPECT_EQ((*env)["WEBKIT_DISABLE_DMABUF_RENDERER"], "0");
    EXPECT_EQ((*env)["GDK_GL"], "always");
}

TEST_F(RendererProgramTest, OneChoiceOfTheUsersLeavesTheOtherToTheProgram) {
    auto program = start(telvar_program(), {}, {{"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}, {"GDK_GL", std::nullopt}});
    ASSERT_FALSE(wait_report(is_load).is_null()) << program->stderr_text();
    auto env = web_process_environment(program->pid());
    ASSERT_TRUE(env) << "no web process found";
    EXPECT_EQ((*env)["WEBKIT_DISABLE_DMABUF_RENDERER"], "0");
    // With a render node present, GDK_GL goes unchecked here.
    if (!shell::has_gpu_render_node()) {
        EXPECT_EQ((*env)["GDK_GL"], "disable");
    }
}

}  // namespace
}  // namespace telvar::test
