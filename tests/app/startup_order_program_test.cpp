// The order of the start-up's phases, as the program marks them with
// TELVAR_STARTUP_TRACE: the single-instance claim before everything else
// that touches the bus or the display, the main window's load before what
// the first page does not need (the tray, the update check). Only the order
// is checked, never a time.
#include <algorithm>
#include <chrono>
#include <sstream>

#include "program_fixture.hpp"

namespace telvar::test {
namespace {

using namespace std::chrono_literals;

// The phases in the order they were marked.
std::vector<std::string> marked_phases(const std::string& stderr_text) {
    static const std::string kPrefix = "telvar-startup: ";
    std::vector<std::string> phases;
    std::istringstream lines(stderr_text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(kPrefix, 0) != 0) continue;
        const std::string rest = line.substr(kPrefix.size());
        phases.push_back(rest.substr(0, rest.rfind(' ')));
    }
    return phases;
}

class StartupOrderTest : public ProgramTest {};

TEST_F(StartupOrderTest, TheClaimComesFirstAndTheFirstLoadBeforeTheRest) {
    auto program = start(telvar_program(), {}, {{"TELVAR_STARTUP_TRACE", "1"}});
    ASSERT_FALSE(wait_report([](const nlohmann::json& r) { return r.value("type", "") == "load"; }).is_null())
        << program->stderr_text();
    // The last phase comes after the first page's load; reading stdout
    // gathers standard error too.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (program->stderr_text().find("telvar-startup: setup ") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline && program->running())
        (void)program->read_line(200ms);
    const auto phases = marked_phases(program->stderr_text());
    const std::vector<std::string> expected = {
        "main",        "context",     "single-instance",       "session-bus",  "gtk-init",
        "web-context", "facilities",  "scripts",  "web-context-completed", "load-request", "main-window",
        "after-first-load", "setup"};
    auto at = phases.begin();
    for (const auto& phase : expected) {
        at = std::find(at, phases.end(), phase);
        ASSERT_NE(at, phases.end()) << "`" << phase << "` missing or out of order in:\n" << program->stderr_text();
    }
}

}  // namespace
}  // namespace telvar::test
