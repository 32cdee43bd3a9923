// The window-state file on its own: the strict reader as a table of texts,
// the writer's exact output, the flag check and its texts, and saving into
// real directories, including a writer killed in the middle of saves.
#include "desktop/window_state_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "harness.hpp"

namespace {

using namespace telvar::desktop;
using telvar::desktop::test::read_file;
using telvar::desktop::test::TempDir;

// Runs the parse, serialize, store and load functions and checks what they return or leave on
// disk. The reader's field table is built by record_with, which renders one complete record and
// swaps or drops a single field, so a rejected row can be blamed on that field. The serializer's
// exact text is pinned by a test of its own and then serves as the expected file content after a
// store. The tests that touch the disk each create their own TempDir; the only process-wide
// setting changed here is the umask, which OpenUmask puts back.
const char* const kMain =
    R"({"main": {"width": 900, "height": 600, "x": 120, "y": -40, "prev_x": 7, "prev_y": 8,
                 "maximized": true, "visible": false, "decorated": false, "fullscreen": true}})";

// The ten fields of a valid record, with one member replaced or dropped.
std::string record_with(const std::string& name, const std::optional<std::string>& value) {
    // The values are raw JSON text, not C++ values, so a caller can put in any token, even one of
    // the wrong type: a string needs its own quotes, as in "\"900\"".
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"width", "900"},      {"height", "600"},     {"x", "120"},        {"y", "-40"},        {"prev_x", "7"},
        {"prev_y", "8"},       {"maximized", "true"}, {"visible", "false"}, {"decorated", "false"},
        {"fullscreen", "true"},
    };
    std::string text = "{\"main\": {";
    bool first = true;
    for (const auto& [field, v] : fields) {
        // A matching name takes the caller's value, and nullopt there drops the field. A name that
        // matches nothing, such as "", leaves all ten fields as they are, whatever the value is.
        const std::optional<std::string> shown = field == name ? value : std::optional<std::string>(v);
        // Skipping before the comma logic keeps the text valid JSON when width, the first field,
        // is dropped: height then becomes the first one written, with no comma before it.
        if (!shown) continue;
        if (!first) text += ", ";
        first = false;
        text += "\"" + field + "\": " + *shown;
    }
    return text + "}}";
}

TEST(WindowStateReader, TakesACompleteRecord) {
    // The six numbers in kMain all differ, so a reader that mixed up two of them, say x and
    // prev_x, would fail one of the checks below.
    auto states = parse_window_state(kMain);
    ASSERT_TRUE(states) << states.error().message();
    ASSERT_EQ(states->size(), 1u);
    const SavedWindowState& s = states->at("main");
    EXPECT_EQ(s.width, 900u);
    EXPECT_EQ(s.height, 600u);
    EXPECT_EQ(s.x, 120);
    EXPECT_EQ(s.y, -40);
    EXPECT_EQ(s.prev_x, 7);
    EXPECT_EQ(s.prev_y, 8);
    EXPECT_TRUE(s.maximized);
    EXPECT_FALSE(s.visible);
    EXPECT_FALSE(s.decorated);
    EXPECT_TRUE(s.fullscreen);
}

TEST(WindowStateReader, RejectsTheWholeFileForOneFaultyField) {
    struct Case {
        const char* name;
        std::string field;
        std::optional<std::string> value;  // nullopt: the field is missing
        bool accepted;
    };
    // Width takes 0 to 4294967295 and x takes -2147483648 to 2147483647; the rows sit on each
    // limit and one past it. The spelling counts as well as the value: 900.0 and 9e2 are refused
    // although they equal 900, while -0 passes as a width.
    const std::vector<Case> cases = {
        {"width missing", "width", std::nullopt, false},
        {"height missing", "height", std::nullopt, false},
        {"x missing", "x", std::nullopt, false},
        {"y missing", "y", std::nullopt, false},
        {"prev_x missing", "prev_x", std::nullopt, false},
        {"prev_y missing", "prev_y", std::nullopt, false},
        {"maximized missing", "maximized", std::nullopt, false},
        {"visible missing", "visible", std::nullopt, false},
        {"decorated missing", "decorated", std::nullopt, false},
        {"fullscreen missing", "fullscreen", std::nullopt, false},
        {"width as text", "width", "\"900\"", false},
        {"width as boolean", "width", "true", false},
        {"width with a fraction", "width", "900.0", false},
        {"width with an exponent", "width", "9e2", false},
        {"width null", "width", "null", false},
        {"width negative", "width", "-1", false},
        {"width at the unsigned limit", "width", "4294967295", true},
        {"width past the unsigned limit", "width", "4294967296", false},
        {"width far past any integer", "width", "1234567890123456789012345", false},
        {"width zero", "width", "0", true},
        {"width negative zero", "width", "-0", true},
        {"x at the signed minimum", "x", "-2147483648", true},
        {"x below the signed minimum", "x", "-2147483649", false},
        {"x at the signed maximum", "x", "2147483647", true},
        {"x past the signed maximum", "x", "2147483648", false},
        {"prev_y with a fraction", "prev_y", "1.5", false},
        {"maximized as number", "maximized", "1", false},
        {"visible as text", "visible", "\"true\"", false},
        {"decorated null", "decorated", "null", false},
        {"fullscreen as array", "fullscreen", "[true]", false},
    };
    for (const Case& c : cases) {
        const std::string text = record_with(c.field, c.value);
        auto states = parse_window_state(text);
        EXPECT_EQ(states.ok(), c.accepted) << c.name << ": " << text;
        // A refusal has to name the field at fault, so the message must contain it for a missing
        // field as well as for a wrong type or a number out of range.
        if (!states.ok()) { EXPECT_NE(states.error().message().find(c.field), std::string::npos) << c.name; }
    }
}

TEST(WindowStateReader, DocumentShapes) {
    // The prefix {"main": and its space take nine characters, so index 9 is the brace that opens
    // the window object. The next line cuts the outer closing brace. If record_with changes its
    // prefix or label, the 9 must change too.
    const std::string full = record_with("", std::nullopt).substr(9);  // the window object alone
    const std::string object = full.substr(0, full.size() - 1);
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::size_t> windows;  // nullopt: rejected
    };
    // object.substr(1) drops the opening brace, so a row can put an extra member in front of the
    // ten fields. Unknown members may repeat; known fields may not, even with the same value. The
    // truncated text ends after 40 characters, just past the quote that opens the name x. In the
    // last row 126 arrays sit inside the window object and the outer object, 128 levels in all,
    // the deepest nesting that is accepted.
    const std::vector<Case> cases = {
        {"empty object", "{}", 0},
        {"empty object with spaces", " \n{ }\n", 0},
        {"two windows", "{\"main\": " + object + ", \"other\": " + object + "}", 2},
        {"unknown member ignored", "{\"main\": {\"zoom\": 2, " + object.substr(1) + "}", 1},
        {"unknown member of any shape", "{\"main\": {\"z\": {\"a\": [1, {\"b\": null}]}, " + object.substr(1) + "}", 1},
        {"unknown member twice", "{\"main\": {\"z\": 1, \"z\": 2, " + object.substr(1) + "}", 1},
        {"unknown object with a repeated key", "{\"main\": {\"z\": {\"a\": 1, \"a\": 2}, " + object.substr(1) + "}", 1},
        {"field twice", "{\"main\": {\"width\": 5, " + object.substr(1) + "}", std::nullopt},
        {"field twice with the same value", "{\"main\": {\"width\": 900, " + object.substr(1) + "}", std::nullopt},
        {"window twice", "{\"main\": " + object + ", \"main\": " + object + "}", std::nullopt},
        {"window not an object", "{\"main\": [1, 2]}", std::nullopt},
        {"window null", "{\"main\": null}", std::nullopt},
        {"top level array", "[" + object + "]", std::nullopt},
        {"top level text", "\"main\"", std::nullopt},
        {"top level null", "null", std::nullopt},
        {"empty text", "", std::nullopt},
        {"truncated", ("{\"main\": " + object).substr(0, 40), std::nullopt},
        {"trailing text", "{} {}", std::nullopt},
        {"comment", "{/* c */}", std::nullopt},
        {"label not UTF-8", "{\"ma\xffin\": " + object + "}", std::nullopt},
        // Refused before it is parsed: copying or destroying a document
        // this deep would overflow the stack.
        {"nested 100,000 deep", "{\"main\": {\"z\": " + std::string(100000, '[') + std::string(100000, ']') + ", " +
                                    object.substr(1) + "}",
         std::nullopt},
        {"nested 127 deep inside a window", "{\"main\": {\"z\": " + std::string(126, '[') + std::string(126, ']') +
                                                ", " + object.substr(1) + "}",
         1},
    };
    for (const Case& c : cases) {
        auto states = parse_window_state(c.text);
        // This must stop the test on a mismatch: the next line reads *c.windows whenever the parse
        // succeeded, and a row that expects a rejection has no count there.
        ASSERT_EQ(states.ok(), c.windows.has_value()) << c.name << ": " << c.text;
        if (states.ok()) { EXPECT_EQ(states->size(), *c.windows) << c.name; }
    }
    // A bare array is refused for its shape anyway, so failure alone would prove little. The
    // message check shows that the depth limit was what refused it.
    const auto deep = parse_window_state(std::string(100000, '[') + std::string(100000, ']'));
    ASSERT_FALSE(deep.ok());
    EXPECT_NE(deep.error().message().find("nested deeper than 128 levels"), std::string::npos) << deep.error().message();
}

TEST(WindowStateWriter, PrettyPrintsInFieldOrder) {
    WindowStateMap states;
    // The values are positional and follow the order of the expected text below: width, height, x,
    // y, prev_x, prev_y, maximized, visible, decorated, fullscreen. Reordering the struct's
    // members would change the meaning of such initializers throughout these tests.
    states["main"] = SavedWindowState{1280, 800, -5, 30, 10, 20, true, true, false, false};
    EXPECT_EQ(serialize_window_state(states),
              "{\n"
              "  \"main\": {\n"
              "    \"width\": 1280,\n"
              "    \"height\": 800,\n"
              "    \"x\": -5,\n"
              "    \"y\": 30,\n"
              "    \"prev_x\": 10,\n"
              "    \"prev_y\": 20,\n"
              "    \"maximized\": true,\n"
              "    \"visible\": true,\n"
              "    \"decorated\": false,\n"
              "    \"fullscreen\": false\n"
              "  }\n"
              "}");
    // An empty map gives two characters with no line break, and the full text above has no newline
    // after its last brace either. Both are compared exactly.
    EXPECT_EQ(serialize_window_state({}), "{}");
}

TEST(WindowStateWriter, WhatItWritesReadsBackTheSame) {
    WindowStateMap states;
    // Both ends of the signed range, the largest width and a zero height have to survive the trip
    // through text.
    states["main"] = SavedWindowState{4294967295u, 0, INT32_MIN, INT32_MAX, -1, 1, false, false, true, true};
    // This label needs its quotes escaped and holds a character outside ASCII. The record is all
    // defaults and must still be written in full, since the reader refuses a record that lacks any
    // field.
    states["second \"window\" \u00e9"] = SavedWindowState{};
    auto back = parse_window_state(serialize_window_state(states));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back.value(), states);
}

TEST(WindowStateFlags, SixBitsAndTheirText) {
    struct Case {
        std::uint64_t flags;
        std::optional<std::string> error;
    };
    // Six bits reach 63, so 64 is the first value refused. The message gives the whole number, 65
    // and not just its stray bit 64. The row 1 << 40 would become 0 and pass if the flags were cut
    // to 32 bits before the check.
    const std::vector<Case> cases = {
        {0, std::nullopt},
        {1, std::nullopt},
        {63, std::nullopt},
        {64, "Invalid state flags bits: 64"},
        {65, "Invalid state flags bits: 65"},
        {4294967295u, "Invalid state flags bits: 4294967295"},
        {1ull << 40, "Invalid state flags bits: 1099511627776"},
    };
    for (const Case& c : cases) {
        auto checked = check_state_flags(c.flags);
        EXPECT_EQ(checked.ok(), !c.error) << c.flags;
        if (c.error && !checked.ok()) { EXPECT_EQ(checked.error().message(), *c.error); }
        if (checked.ok()) { EXPECT_EQ(checked.value(), c.flags); }
    }
    EXPECT_EQ(WindowStateError::window_not_found("other").message(), "Couldn't find window with label: other");
    SavedWindowState record;
    // A fresh record counts as default, and changing one flag is enough to end that.
    EXPECT_TRUE(record.is_default());
    record.visible = false;
    EXPECT_FALSE(record.is_default());
}

TEST(WindowStateFile, StoresIntoNewDirectoriesAndLoadsBack) {
    TempDir home;
    // Two directory levels below the temporary one are missing here, so the store has to create
    // both before it can write the file.
    const std::string path = home.path() + "/config/com.telvar.app/.window-state.json";
    WindowStateMap states;
    states["main"] = SavedWindowState{800, 600, 1, 2, 3, 4, false, true, true, false};
    auto stored = store_window_state(path, states);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(read_file(path), serialize_window_state(states));
    struct stat info {};
    ASSERT_EQ(stat((home.path() + "/config/com.telvar.app").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << "a new configuration directory is private";
    auto loaded = load_window_state(path);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded.value(), states);

    // Only the file is left behind: no temporary file beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(home.path() + "/config/com.telvar.app"))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(WindowStateFile, FailuresAreErrorsThatNameTheCause) {
    TempDir home;
    // A file that is not there is an Io error, not an empty map. The readable file below, whose
    // record lacks nine of its ten fields, is a Format error, so a caller can tell the two apart.
    EXPECT_EQ(load_window_state(home.path() + "/none/.window-state.json").error().kind(),
              WindowStateError::Kind::Io);
    {
        // The stream is a temporary that is destroyed at the end of this statement, so the text is
        // flushed and the file closed before the load reads it.
        std::ofstream(home.path() + "/bad.json") << "{\"main\": {\"width\": 1}}";
    }
    auto bad = load_window_state(home.path() + "/bad.json");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), WindowStateError::Kind::Format);

    // A file where the directory should be.
    { std::ofstream(home.path() + "/blocker") << "x"; }
    auto blocked = store_window_state(home.path() + "/blocker/.window-state.json", {});
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().message().find("blocker"), std::string::npos) << blocked.error().message();
}

// A umask that would let everyone read what open() creates: what the save
// leaves is its own doing.
class OpenUmask {
public:
    OpenUmask() : previous_(umask(0)) {}
    // The umask belongs to the whole process, so it must be put back or later tests would create
    // their files under a mask of 0. The destructor does this even when an ASSERT leaves the test
    // early.
    ~OpenUmask() { umask(previous_); }

private:
    mode_t previous_;
};

mode_t mode_of(const std::string& path) {
    struct stat info {};
    // The mask 07777 keeps the set-user-ID, set-group-ID and sticky bits, so a stray one fails a
    // comparison too. A failed stat gives 0, which no test here expects, so a missing file shows
    // up as a wrong mode.
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(WindowStateFile, ANewFileIsPrivateAndAnExistingOneKeepsItsMode) {
    TempDir home;
    OpenUmask open_umask;
    WindowStateMap states;
    states["main"] = SavedWindowState{800, 600, 1, 2, 3, 4, false, true, true, false};
    const std::string path = home.path() + "/app/.window-state.json";
    ASSERT_TRUE(store_window_state(path, states));
    EXPECT_EQ(mode_of(path), 0600u);
    // With 0400 the owner may not write the file, yet the save must succeed. For an ordinary user,
    // opening the existing file for writing would be refused, so the new text has to arrive by
    // replacing the file and carrying the mode over.
    for (mode_t mode : {0600u, 0640u, 0644u, 0400u}) {
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        // The width goes from 801 to 804 over the four rounds, so the content check below cannot
        // pass on text left by the round before.
        states["main"].width += 1;
        auto stored = store_window_state(path, states);
        ASSERT_TRUE(stored) << stored.error().message();
        EXPECT_EQ(mode_of(path), mode) << std::oct << mode;
        EXPECT_EQ(read_file(path), serialize_window_state(states));
    }
}

// Dotfile managers keep the file as a link into their own tree: the save
// writes the file at the end of the links and leaves every link in place.
TEST(WindowStateFile, ASymbolicLinkStaysALinkAndItsTargetIsWritten) {
    TempDir home;
    const std::string app = home.path() + "/config/app";
    const std::string dotfiles = home.path() + "/dotfiles";
    std::filesystem::create_directories(app);
    std::filesystem::create_directories(dotfiles + "/app");
    const std::string target = dotfiles + "/app/window-state.json";
    { std::ofstream(target) << "{}"; }
    // This differs from the 0600 that a new file gets, so finding 0640 after the save shows that
    // the mode was taken from the target.
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    // A relative link to a second, absolute one.
    const std::string middle = dotfiles + "/current.json";
    std::filesystem::create_symlink(target, middle);
    const std::string path = app + "/.window-state.json";
    // A relative link is resolved from the directory that holds it: from config/app, the two steps
    // up lead to the temporary directory and then down to dotfiles/current.json. Resolving it from
    // the working directory would miss the target.
    std::filesystem::create_symlink("../../dotfiles/current.json", path);

    WindowStateMap states;
    states["main"] = SavedWindowState{900, 700, 5, 6, 7, 8, true, true, false, false};
    auto stored = store_window_state(path, states);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    // read_symlink returns the link's stored text unresolved, so this also fails if the save
    // recreated the link with an absolute path to the same file.
    EXPECT_EQ(std::filesystem::read_symlink(path), "../../dotfiles/current.json");
    EXPECT_TRUE(std::filesystem::is_symlink(middle));
    EXPECT_EQ(read_file(target), serialize_window_state(states));
    EXPECT_EQ(mode_of(target), 0640u);
    auto loaded = load_window_state(path);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded.value(), states);
    // Nothing is left beside either end.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(app), std::filesystem::directory_iterator()), 1);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dotfiles + "/app"),
                            std::filesystem::directory_iterator()),
              1);

    // A link whose file is not there yet: the file is made where it points.
    const std::string dangling = home.path() + "/config/other/.window-state.json";
    std::filesystem::create_directories(home.path() + "/config/other");
    // The dotfiles directory exists and only other.json is missing, so following the link must
    // work without a file at its end. With no earlier mode to keep, the new file gets 0600.
    std::filesystem::create_symlink(dotfiles + "/other.json", dangling);
    ASSERT_TRUE(store_window_state(dangling, states));
    EXPECT_TRUE(std::filesystem::is_symlink(dangling));
    EXPECT_EQ(read_file(dotfiles + "/other.json"), serialize_window_state(states));
    EXPECT_EQ(mode_of(dotfiles + "/other.json"), 0600u);
}

WindowStateMap many_windows(std::uint32_t width) {
    WindowStateMap states;
    // Only the width differs between two such maps, and 1111 and 2222 have the same number of
    // digits, so both texts are equally long. A file half overwritten in place would keep its
    // size, and only comparing the content would reveal it. The four flags keep their defaults.
    for (int i = 0; i < 20000; ++i) states["window-" + std::to_string(i)] = SavedWindowState{width, 600, i, -i, 0, 0};
    return states;
}

// This holds only if the store leaves the file at path alone until the new text is complete.
// Whether the killed writer leaves a temporary file behind is not checked.
TEST(WindowStateFile, AWriterKilledInTheMiddleOfTheWriteLeavesThePreviousFile) {
    TempDir home;
    const std::string path = home.path() + "/app/.window-state.json";
    ASSERT_TRUE(store_window_state(path, many_windows(1111)));
    const std::string before = read_file(path);
    const std::string next = serialize_window_state(many_windows(2222));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The kernel ends the writer with SIGXFSZ once half of the new
        // text is written: a kill at a known point inside the write.
        const rlimit limit{next.size() / 2, next.size() / 2};
        // The limit is set in the child, after the fork, so the test process itself can still
        // write files of any size.
        setrlimit(RLIMIT_FSIZE, &limit);
        (void)store_window_state(path, many_windows(2222));
        // Reached only if the store returned, and then the signal check below fails. _exit runs no
        // destructors or exit handlers, so the child neither destroys its copy of home nor carries
        // on with the test run.
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Without this check, a child that gave up with an error before writing anything would also
    // leave the previous file, and the test would pass without having interrupted a write.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;
    // Compared as a whole: a printed difference of two MiB-long texts
    // would cost more than the test.
    const std::string after = read_file(path);
    EXPECT_TRUE(after == before) << "the file holds " << after.size() << " bytes instead of the previous "
                                 << before.size();
}

}  // namespace
