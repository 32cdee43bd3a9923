// The pure parts of the desktop comforts: the unread count of a page title
// and where its signal goes, the spelling languages of a locale (with a real
// enchant broker over a dictionary of the test's own), and the small
// settings files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "desktop/config_store.hpp"
#include "desktop/launcher_entry.hpp"
#include "desktop/spelling.hpp"
#include "harness.hpp"

namespace telvar::desktop {
namespace {

using test::TempDir;

// A count is read only from digits in parentheses that open the title, after optional blanks, and
// are followed by a blank or the end: "(5)" gives 5, "(3)glued" gives nothing. One trailing plus
// is accepted, so "(99+)" gives 99. Nine digits still count and ten do not. Zero is a real count,
// distinct from nullopt.
TEST(UnreadCount, FromTheTitle) {
    const struct {
        const char* title;
        std::optional<std::uint64_t> count;
    } cases[] = {
        {"(3) TELVAR chat", 3},
        {"(12) Inbox", 12},
        {"  (7) leading blanks", 7},
        {"(99+) capped by the page", 99},
        {"(0) nothing new", 0},
        {"(5)", 5},
        {"(123456789) nine digits", 123456789},
        {"TELVAR chat", std::nullopt},
        {"", std::nullopt},
        {"()", std::nullopt},
        {"(x) letters", std::nullopt},
        {"(3 unclosed", std::nullopt},
        {"(3)glued", std::nullopt},
        {"(-3) negative", std::nullopt},
        {"(1234567890) ten digits", std::nullopt},
        {"chat (3)", std::nullopt},
        {"(3.5) decimal", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(unread_count_from_title(c.title), c.count);
    }
}

TEST(UnreadCount, TheObjectPathIsStableAndValid) {
    const std::string path = launcher_entry_path("application://com.telvar.app.desktop");
    // The same URI must give the same path on every call, and another URI another path, so the
    // path has to be derived from the URI alone.
    EXPECT_EQ(path, launcher_entry_path("application://com.telvar.app.desktop"));
    EXPECT_NE(path, launcher_entry_path("application://other.desktop"));
    EXPECT_TRUE(path.starts_with("/com/canonical/unity/launcherentry/"));
    // D-Bus allows only letters, digits, underscores and slashes in an object path, so the colon
    // and dots of the URI must not reach it unchanged.
    EXPECT_TRUE(g_variant_is_object_path(path.c_str())) << path;
}

TEST(Spelling, LanguagesOfTheLocaleThatHaveADictionary) {
    const auto installed = [](std::initializer_list<const char*> tags) {
        std::vector<std::string> list(tags.begin(), tags.end());
        return [list](const std::string& tag) { return std::find(list.begin(), list.end(), tag) != list.end(); };
    };
    // Each case pairs a locale's names, in order of preference, with the installed dictionaries.
    // For de_AT with both de_AT and de installed, only de_AT is expected, as the bare language is
    // a fallback. "C" and "POSIX" give nothing even though the predicate claims them, so they must
    // be refused by name. The installed ca_ES@valencia is passed over for ca_ES.
    const struct {
        const char* name;
        std::vector<std::string> locale;
        std::function<bool(const std::string&)> has;
        std::vector<std::string> expected;
    } cases[] = {
        {"regional dictionary", {"de_AT.UTF-8", "de_AT", "de.UTF-8", "de", "C"}, installed({"de_AT", "de"}), {"de_AT"}},
        {"only the bare language", {"de_AT.UTF-8", "de_AT", "de", "C"}, installed({"de"}), {"de"}},
        {"none installed", {"fr_FR.UTF-8", "fr_FR", "fr", "C"}, installed({"en_US"}), {}},
        {"C locale", {"C"}, installed({"C", "en_US"}), {}},
        {"POSIX", {"POSIX"}, installed({"POSIX"}), {}},
        {"two languages in order", {"en_GB", "en", "de_DE", "de", "C"}, installed({"de_DE", "en_GB"}),
         {"en_GB", "de_DE"}},
        {"modifiers left out", {"ca_ES@valencia", "ca_ES", "ca"}, installed({"ca_ES@valencia", "ca_ES"}), {"ca_ES"}},
        {"each once", {"en_US", "en_US", "en"}, installed({"en_US"}), {"en_US"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(spelling_languages(c.locale, c.has), c.expected);
    }
}

TEST(Spelling, EnchantFindsADictionaryOfItsOwnConfigurationAndNoMissingOne) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() + "/hunspell");
    std::ofstream(dir.path() + "/hunspell/xx_TEST.aff") << "SET UTF-8\n";
    std::ofstream(dir.path() + "/hunspell/xx_TEST.dic") << "1\nhello\n";
    // Enchant looks for hunspell dictionaries in a hunspell directory below this one, so the files
    // must exist and the variable must be set before the first lookup. The first line of the .dic
    // file is its word count.
    ASSERT_EQ(setenv("ENCHANT_CONFIG_DIR", dir.path().c_str(), 1), 0);
    EXPECT_TRUE(enchant_has_dictionary("xx_TEST"));
    EXPECT_FALSE(enchant_has_dictionary("yy_NONE"));
    EXPECT_EQ(spelling_languages({"yy_NONE.UTF-8", "yy_NONE", "xx_TEST", "xx"}, enchant_has_dictionary),
              std::vector<std::string>{"xx_TEST"});
    // The checks above are EXPECT, not ASSERT, so a failing one still reaches this line and later
    // tests do not inherit the directory.
    unsetenv("ENCHANT_CONFIG_DIR");
}

TEST(ConfigStore, RoundTripPrivateDirectoryAndNoTemporaryFilesLeft) {
    TempDir dir;
    // Neither "new" nor "com.telvar.app" exists yet, so the first store has to create both levels.
    const std::string path = dir.path() + "/new/com.telvar.app/zoom.json";
    ASSERT_TRUE(store_config(path, {{"level", 1.25}}).ok());
    auto back = load_config_object(path);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value(), nlohmann::json({{"level", 1.25}}));
    struct stat st {};
    ASSERT_EQ(stat((dir.path() + "/new").c_str(), &st), 0);
    // The mask drops the file type bits. 0700 leaves the outermost created directory to its owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The second store replaces an existing file. The listing after it must show zoom.json and
    // nothing else, which would reveal a leftover temporary file.
    ASSERT_TRUE(store_config(path, {{"level", 2}}).ok());
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() + "/new/com.telvar.app")) {
        ++files;
        EXPECT_EQ(entry.path().filename(), "zoom.json");
    }
    EXPECT_EQ(files, 1);
    EXPECT_EQ(load_config_object(path).value(), nlohmann::json({{"level", 2}}));
}

TEST(ConfigStore, MissingIsEmptyAndUnusableFilesAreErrorsNamingTheFile) {
    TempDir dir;
    auto missing = load_config_object(dir.path() + "/none.json");
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing.value(), nlohmann::json::object());
    // The large text is 2 << 20 blanks, or 2 MiB. The nested text is valid JSON with an object at
    // the top, so neither its syntax nor its outer type accounts for the expected refusal.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {{"not json", "{oops"},
                 {"an array", "[1]"},
                 {"a number", "3"},
                 {"too large", std::string(2 << 20, ' ')},
                 {"nested 100,000 deep", "{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path() + "/bad.json";
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the load. Truncating lets every case reuse one path.
        std::ofstream(path, std::ios::trunc) << c.text;
        auto loaded = load_config_object(path);
        ASSERT_FALSE(loaded.ok());
        EXPECT_NE(loaded.error().find(path), std::string::npos) << loaded.error();
    }
    // A directory where the file should be: reading and writing fail, nothing crashes.
    std::filesystem::create_directories(dir.path() + "/taken.json");
    EXPECT_FALSE(load_config_object(dir.path() + "/taken.json").ok());
    EXPECT_FALSE(store_config(dir.path() + "/taken.json", nlohmann::json::object()).ok());
}

}  // namespace
}  // namespace telvar::desktop
