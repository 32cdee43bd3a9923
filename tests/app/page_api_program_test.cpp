// The page API's helpers against the real program's commands: every helper
// of the window, webview, app, path and event objects is called once by a
// service page, and each must get its answer, not an argument error.
#include "program_fixture.hpp"

namespace telvar::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class PageApiProgramTest : public ProgramTest {};

TEST_F(PageApiProgramTest, EveryHelperIsAnsweredByTheRealCommand) {
    set_root("/helpers.html");
    auto program = start(telvar_program());
    auto done = wait_report([](const json& r) { return r.value("type", "") == "helpers-done"; }, 60s);
    ASSERT_FALSE(done.is_null()) << program->stderr_text();
    ASSERT_FALSE(done.value("noApi", false));
    const auto names = done["names"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(names.begin(), names.end(), "webview.internalToggleDevtools"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "window.startDragging"), names.end());

    std::map<std::string, json> outcome;
    for (const auto& r : reports_of("helper")) outcome[r["name"].get<std::string>()] = r;
    for (const auto& name : names) {
        ASSERT_TRUE(outcome.count(name)) << name << " was never answered";
        EXPECT_TRUE(outcome[name]["ok"].get<bool>()) << name << ": " << outcome[name].dump();
    }
    // A few answers that show the command behind the helper ran.
    const std::map<std::string, json> values = {
        {"app.getVersion", TELVAR_PROJECT_VERSION},
        {"app.getName", "TELVAR"},
        {"app.getIdentifier", "com.telvar.app"},
        {"window.title", "TELVAR"},
        {"window.getAllWindows", json::array({"main"})},
        {"path.join", "a/c"},
        {"path.basename", "b"},
    };
    for (const auto& [name, value] : values) EXPECT_EQ(outcome[name]["value"], value) << name;
    EXPECT_TRUE(program->running()) << program->stderr_text();
}

}  // namespace
}  // namespace telvar::test
