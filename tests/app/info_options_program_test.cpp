// `telvar --version` and `telvar --help` through the real program: they
// answer before GTK or the session bus is touched (so they work with no
// display at all), and every other command line still starts the program.
#include "program_fixture.hpp"

namespace telvar::test {
namespace {

using namespace std::chrono_literals;

class InfoOptionsTest : public ProgramTest {};

TEST_F(InfoOptionsTest, AnsweredWithoutADisplayOrABusAndEveryOtherLineStartsTheProgram) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string first_line;  // of standard output; empty: none expected
    };
    const std::string version = std::string("TELVAR ") + TELVAR_PROJECT_VERSION;
    const Case cases[] = {
        {{"--version"}, 0, version},
        {{"--version", "telvar://chat/1"}, 0, version},
        {{"--help"}, 0, "Usage: telvar [--hidden] [LINK]"},
        {{"-h"}, 0, "Usage: telvar [--hidden] [LINK]"},
        // Everything else goes on to start-up, which needs the display.
        {{"--versions"}, 101, ""},
        {{"telvar://chat/1", "--version"}, 101, ""},
        {{"-v"}, 101, ""},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        auto program = start(telvar_program(), c.args,
                             {{"DISPLAY", std::nullopt},
                              {"WAYLAND_DISPLAY", std::nullopt},
                              {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home_->path() + "/no-bus"}});
        EXPECT_EQ(program->wait_exit(), c.status) << program->stderr_text();
        if (c.first_line.empty()) {
            EXPECT_NE(program->stderr_text().find("Failed to initialize gtk backend!"), std::string::npos)
                << program->stderr_text();
        } else {
            ASSERT_FALSE(program->lines().empty()) << program->stderr_text();
            EXPECT_EQ(program->lines().front(), c.first_line);
            EXPECT_EQ(program->stderr_text(), "");
        }
    }
}

}  // namespace
}  // namespace telvar::test
