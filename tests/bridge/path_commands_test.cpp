#include "bridge/path_commands.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace telvar::bridge::path {
namespace {

using nlohmann::json;

// `expected` nullptr means the call must fail with `error`.
void expect_text(const Result<std::string>& got, const char* expected, const char* error) {
    if (expected) {
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(got.value(), expected);
    } else {
        ASSERT_FALSE(got.ok()) << got.value();
        EXPECT_EQ(got.error(), error);
    }
}

TEST(PathFunctions, FollowPosixPathRules) {
    struct Case {
        const char* path;
        const char* basename;  // nullptr: "path has no basename"
        const char* dirname;   // nullptr: "path has no parent"
        const char* extname;
        const char* normalized;
        bool absolute;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"/home/user/notes.txt", "notes.txt", "/home/user", ".txt", "/home/user/notes.txt", true},
             {"/home/user/", "user", "/home", "", "/home/user", true},
             {"/home//user//", "user", "/home", "", "/home/user", true},
             {"/a", "a", "/", "", "/a", true},
             {"//a", "a", "/", "", "/a", true},
             {"/", nullptr, nullptr, "", "/", true},
             {"///", nullptr, nullptr, "", "/", true},
             {"", nullptr, nullptr, "", ".", false},
             {"file", "file", ".", "", "file", false},
             {"dir/file.tar.gz", "file.tar.gz", "dir", ".gz", "dir/file.tar.gz", false},
             {".profile", ".profile", ".", "", ".profile", false},
             {"a/.config.json", ".config.json", "a", ".json", "a/.config.json", false},
             {"name.", "name.", ".", ".", "name.", false},
             {"a/./b/../c", "c", "a/./b/..", "", "a/c", false},
             {"../../x", "x", "../..", "", "../../x", false},
             {"a/../..", "..", "a/..", "", "..", false},
             {"/../x", "x", "/..", "", "/x", true},
             {"./", ".", ".", "", ".", false},
         }) {
        SCOPED_TRACE(c.path);
        expect_text(basename(c.path), c.basename, "path has no basename");
        expect_text(dirname(c.path), c.dirname, "path has no parent");
        EXPECT_EQ(extname(c.path), c.extname);
        EXPECT_EQ(normalize(c.path), c.normalized);
        EXPECT_EQ(is_absolute(c.path), c.absolute);
    }
}

TEST(PathFunctions, BasenameCutsAGivenExtension) {
    EXPECT_EQ(basename("/x/photo.png", ".png").value(), "photo");
    EXPECT_EQ(basename("/x/photo.png", "png").value(), "photo.");
    EXPECT_EQ(basename("/x/photo.png", ".jpg").value(), "photo.png");
    EXPECT_EQ(basename("/x/.png", ".png").value(), ".png");  // never down to nothing
    EXPECT_EQ(basename("/x/photo.png/", ".png").value(), "photo");
}

TEST(PathFunctions, JoinAndResolve) {
    struct Case {
        std::vector<std::string> parts;
        const char* joined;
        const char* resolved;  // against /work/cwd
    };
    for (const Case& c : std::initializer_list<Case>{
             {{}, ".", "/work/cwd"},
             {{""}, ".", "/work/cwd"},
             {{"a", "b", "c.txt"}, "a/b/c.txt", "/work/cwd/a/b/c.txt"},
             {{"a/", "/b/", "", "c"}, "a/b/c", "/b/c"},
             {{"/etc", "..", "..", "tmp"}, "/tmp", "/tmp"},
             {{"a", "../../b"}, "../b", "/work/b"},
             {{"/first", "/second", "x"}, "/first/second/x", "/second/x"},
             {{"..", "..", "..", ".."}, "../../../..", "/"},
         }) {
        EXPECT_EQ(join(c.parts), c.joined);
        EXPECT_EQ(resolve(c.parts, "/work/cwd"), c.resolved);
    }
}

class BaseDirectories : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() /
                ("telvar-path-test-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "home");
        vars_["HOME"] = (root_ / "home").string();
        env_.variable = [this](std::string_view name) -> std::optional<std::string> {
            const auto it = vars_.find(std::string(name));
            if (it == vars_.end()) return std::nullopt;
            return it->second;
        };
        env_.current_directory = [] { return std::string("/work/cwd"); };
        env_.identifier = "com.telvar.app";
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    std::string home() const { return (root_ / "home").string(); }

    void write_user_dirs(const std::filesystem::path& config, const std::string& text) {
        std::filesystem::create_directories(config);
        std::ofstream(config / "user-dirs.dirs") << text;
    }

    Result<std::string> dir(BaseDirectory d, std::optional<std::string_view> rel = std::nullopt) {
        return resolve_directory(d, rel, env_);
    }

    std::filesystem::path root_;
    std::map<std::string, std::string> vars_;
    PathEnvironment env_;
};

TEST_F(BaseDirectories, DefaultsBelowHome) {
    const std::string h = home();
    struct Case {
        BaseDirectory directory;
        std::string expected;
    };
    for (const Case& c : std::initializer_list<Case>{
             {BaseDirectory::Home, h},
             {BaseDirectory::Config, h + "/.config"},
             {BaseDirectory::Data, h + "/.local/share"},
             {BaseDirectory::LocalData, h + "/.local/share"},
             {BaseDirectory::Cache, h + "/.cache"},
             {BaseDirectory::Temp, "/tmp"},
             {BaseDirectory::Desktop, h + "/Desktop"},
             {BaseDirectory::AppConfig, h + "/.config/com.telvar.app"},
             {BaseDirectory::AppData, h + "/.local/share/com.telvar.app"},
             {BaseDirectory::AppLocalData, h + "/.local/share/com.telvar.app"},
             {BaseDirectory::AppCache, h + "/.cache/com.telvar.app"},
             {BaseDirectory::AppLog, h + "/.local/share/com.telvar.app/logs"},
         }) {
        SCOPED_TRACE(std::string(base_directory_name(c.directory)));
        const auto got = dir(c.directory);
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(got.value(), c.expected);
    }
}

TEST_F(BaseDirectories, FollowsXdgVariablesWhenAbsolute) {
    vars_["XDG_CONFIG_HOME"] = "/cfg/";
    vars_["XDG_DATA_HOME"] = "/data";
    vars_["XDG_CACHE_HOME"] = "relative/cache";  // ignored: not absolute
    vars_["XDG_RUNTIME_DIR"] = "/run/user/1000";
    vars_["TMPDIR"] = "/var/tmp/";
    EXPECT_EQ(dir(BaseDirectory::Config).value(), "/cfg");
    EXPECT_EQ(dir(BaseDirectory::AppConfig).value(), "/cfg/com.telvar.app");
    EXPECT_EQ(dir(BaseDirectory::AppLog).value(), "/data/com.telvar.app/logs");
    EXPECT_EQ(dir(BaseDirectory::Cache).value(), home() + "/.cache");
    EXPECT_EQ(dir(BaseDirectory::Runtime).value(), "/run/user/1000");
    EXPECT_EQ(dir(BaseDirectory::Temp).value(), "/var/tmp");
    EXPECT_EQ(dir(BaseDirectory::AppData, "sub/../file.json").value(), "/data/com.telvar.app/file.json");
}

TEST_F(BaseDirectories, ReadsUserDirsFromTheConfigDirectory) {
    vars_["XDG_CONFIG_HOME"] = (root_ / "cfg").string();
    write_user_dirs(root_ / "cfg",
                    "# written by xdg-user-dirs-update\n"
                    "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                    "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
                    "  XDG_DOCUMENTS_DIR=\"/srv/docs\"\n"
                    "XDG_MUSIC_DIR=\"$HOME/My \\\"Music\\\"\"\n"
                    "XDG_PICTURES_DIR=$HOME/unquoted\n"
                    "XDG_VIDEOS_DIR=\"relative/videos\"\n"
                    "XDG_DOWNLOAD_DIRX=\"/not/this\"\n"
                    "XDG_DOWNLOAD_DIR=\"$HOME/Later\"\n");
    EXPECT_EQ(dir(BaseDirectory::Desktop).value(), home() + "/Schreibtisch");
    EXPECT_EQ(dir(BaseDirectory::Download).value(), home() + "/Later");
    EXPECT_EQ(dir(BaseDirectory::Document).value(), "/srv/docs");
    EXPECT_EQ(dir(BaseDirectory::Audio).value(), home() + "/My \"Music\"");
    EXPECT_EQ(dir(BaseDirectory::Picture).error(),
              "the Picture directory is not available: XDG_PICTURES_DIR is not set in user-dirs.dirs");
    EXPECT_EQ(dir(BaseDirectory::Video).error(),
              "the Video directory is not available: XDG_VIDEOS_DIR is not set in user-dirs.dirs");
}

TEST_F(BaseDirectories, MissingHomeOrRuntimeDirectoryIsAnError) {
    EXPECT_EQ(dir(BaseDirectory::Runtime).error(),
              "the Runtime directory is not available: XDG_RUNTIME_DIR is not set to an absolute path");
    vars_.erase("HOME");
    EXPECT_EQ(dir(BaseDirectory::AppConfig).error(),
              "the Home directory is not available: HOME is not set to an absolute path");
    vars_["XDG_CONFIG_HOME"] = "/cfg";
    EXPECT_EQ(dir(BaseDirectory::AppConfig).value(), "/cfg/com.telvar.app");
}

TEST_F(BaseDirectories, PageCommandsTakeAndGiveJson) {
    vars_["XDG_CONFIG_HOME"] = "/cfg";
    struct Case {
        const char* command;
        const char* args;
        json result;        // when error is nullptr
        const char* error;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"basename", R"({"path":"/a/b.txt","ext":".txt"})", "b", nullptr},
             {"basename", R"({"path":"/a/b.txt","ext":null})", "b.txt", nullptr},
             {"basename", R"({"path":"/"})", nullptr, "path has no basename"},
             {"dirname", R"({"path":"/a/b.txt"})", "/a", nullptr},
             {"dirname", R"({"path":"/"})", nullptr, "path has no parent"},
             {"extname", R"({"path":"/a/b.txt"})", ".txt", nullptr},
             {"is_absolute", R"({"path":"a"})", false, nullptr},
             {"normalize", R"({"path":"/a//b/../c/"})", "/a/c", nullptr},
             {"join", R"({"paths":["a","b"]})", "a/b", nullptr},
             {"resolve", R"({"paths":["a","b"]})", "/work/cwd/a/b", nullptr},
             {"resolve_directory", R"({"directory":"AppConfig"})", "/cfg/com.telvar.app", nullptr},
             {"resolve_directory", R"({"directory":"AppConfig","path":"state.json"})",
              "/cfg/com.telvar.app/state.json", nullptr},
             {"resolve_directory", R"({"directory":"Font"})", nullptr, "unknown base directory Font"},
             {"resolve_directory", R"({"directory":"appconfig"})", nullptr, "unknown base directory appconfig"},
             {"resolve_directory", R"({"directory":13})", nullptr,
              "invalid args `directory` for command `resolve_directory`: expected a string, found an integer"},
             {"dirname", R"({})", nullptr,
              "invalid args `path` for command `dirname`: command dirname missing required key path"},
             {"join", R"({"paths":"a/b"})", nullptr,
              "invalid args `paths` for command `join`: expected an array, found a string"},
             {"join", R"({"paths":["a",1]})", nullptr,
              "invalid args `paths` for command `join`: expected an array of strings, found an array with a "
              "non-string element"},
             {"normalize", R"(["/a"])", nullptr,
              "invalid args for command `normalize`: expected a JSON object of arguments, found an array"},
             {"canonicalize", R"({"path":"/a"})", nullptr, "Command canonicalize not found"},
         }) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        const auto got = run_path_command(c.command, json::parse(c.args), env_);
        if (c.error == nullptr) {
            ASSERT_TRUE(got.ok()) << got.error();
            EXPECT_EQ(got.value(), c.result);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

// Path texts of one command hold at most kMaxPathSegments non-empty
// segments in all; up to the limit the results are the usual ones.
TEST_F(BaseDirectories, PathTextsHaveALimitOnTheirSegments) {
    auto repeat = [](std::string_view piece, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += piece;
        return out;
    };
    auto entries = [](std::size_t n, const std::string& entry) { return json(std::vector<std::string>(n, entry)); };
    const std::string too_many = "paths have too many segments: more than 4096 in all";
    const std::size_t limit = kMaxPathSegments;
    struct Case {
        const char* name;
        const char* command;
        json args;
        json result;  // null when the answer is `too_many`
    };
    std::vector<std::string> last_absolute(limit, "a");
    last_absolute[limit - 2] = "/abs";
    const std::vector<Case> cases{
        {"join at the limit", "join", {{"paths", entries(limit, "a")}}, "a" + repeat("/a", limit - 1)},
        {"join past it", "join", {{"paths", entries(limit + 1, "a")}}, nullptr},
        {"resolve at the limit", "resolve", {{"paths", entries(limit, "..")}}, "/"},
        {"resolve past it in one entry", "resolve", {{"paths", {repeat("b/", limit + 1)}}}, nullptr},
        {"resolve of 100,000 entries", "resolve", {{"paths", entries(100000, "x/y")}}, nullptr},
        {"the last absolute entry wins", "resolve", {{"paths", last_absolute}}, "/abs/a"},
        {"empty entries and slashes are no segments", "resolve",
         {{"paths", entries(100000, "")}}, "/work/cwd"},
        {"only slashes", "normalize", {{"path", repeat("/", 100000)}}, "/"},
        {"normalize past the limit", "normalize", {{"path", repeat("/c", limit + 1)}}, nullptr},
        {"basename past the limit", "basename", {{"path", repeat("d/", limit + 1)}}, nullptr},
        {"resolve_directory counts its path", "resolve_directory",
         {{"directory", "Home"}, {"path", repeat("e/", limit + 1)}}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = run_path_command(c.command, c.args, env_);
        if (c.result.is_null()) {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error(), too_many);
        } else {
            ASSERT_TRUE(got.ok()) << got.error();
            EXPECT_EQ(got.value(), c.result);
        }
    }
}

TEST(PathEnvironment, ReadsTheProcess) {
    ::setenv("HOME", "/home/from-process", 1);
    ::unsetenv("XDG_CONFIG_HOME");
    const PathEnvironment env = PathEnvironment::from_process("com.telvar.app");
    EXPECT_EQ(resolve_directory(BaseDirectory::AppConfig, std::nullopt, env).value(),
              "/home/from-process/.config/com.telvar.app");
    EXPECT_EQ(env.current_directory(), std::filesystem::current_path().string());
}

}  // namespace
}  // namespace telvar::bridge::path
