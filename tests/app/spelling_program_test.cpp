// Spell checking in the real program: on in the locale's languages that have
// a dictionary (one of the test's own, through enchant's configuration
// directory), off when none has, and the page loads either way.
#include <csignal>
#include <filesystem>
#include <fstream>

#include "program_fixture.hpp"

namespace telvar::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class SpellingProgramTest : public ProgramTest {};

TEST_F(SpellingProgramTest, OnInTheLanguagesWithADictionaryAndOffWithoutOne) {
    const std::string enchant = home_->path() + "/enchant";
    std::filesystem::create_directories(enchant + "/hunspell");
    std::ofstream(enchant + "/hunspell/xx_TEST.aff") << "SET UTF-8\n";
    std::ofstream(enchant + "/hunspell/xx_TEST.dic") << "1\nhello\n";
    const struct {
        const char* language;
        const char* expected;
    } cases[] = {
        {"yy_NONE:xx_TEST", "spell-checking on xx_TEST"},
        {"yy_NONE", "spell-checking off "},
        {"C", "spell-checking off "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        const int loads = count_reports("load");
        auto program = start(shell_probe_program(), {},
                             {{"LANGUAGE", c.language}, {"LANG", "C.UTF-8"}, {"LC_ALL", std::nullopt},
                              {"LC_MESSAGES", std::nullopt}, {"ENCHANT_CONFIG_DIR", enchant}});
        auto line = program->wait_for_line("spell-checking ");
        ASSERT_TRUE(line) << program->stderr_text();
        EXPECT_EQ(*line, c.expected);
        EXPECT_FALSE(wait_report([&](const json&) { return count_reports("load") > loads; }).is_null())
            << "the page did not load: " << program->stderr_text();
        program->send_signal(SIGHUP);
        EXPECT_EQ(program->wait_exit(), 0);
    }
}

}  // namespace
}  // namespace telvar::test
