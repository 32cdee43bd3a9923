// Downloads started by real pages in the real program: only the service's
// own main-frame document downloads, into files of the program's own making
// under safe names, and a failed download takes no other file with it.
#include <filesystem>
#include <map>
#include <fstream>
#include <set>
#include <thread>

#include "program_fixture.hpp"

namespace telvar::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

class DownloadTest : public ProgramTest {
protected:
    std::string home() const { return home_->path(); }
    std::string downloads() const { return home() + "/Downloads"; }

    // pages/download.html on `origin`, clicking `links` ([href, name]).
    std::string download_page(const std::string& origin, const json& links, const std::string& tag) const {
        return origin + "/download.html?tag=" + tag + "&links=" + query_value(links.dump());
    }
    static std::string file_url(const std::string& fill, int size, const std::string& extra = "") {
        return "/__file?fill=" + fill + "&size=" + std::to_string(size) + extra;
    }

    // Waits until the program has written `count` lines containing `text`
    // to standard error.
    bool wait_stderr(ChildProcess& program, const std::string& text, int count = 1,
                     std::chrono::milliseconds timeout = kWaitDeadline) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const std::string& err = program.stderr_text();
            int seen = 0;
            for (auto at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++seen;
            if (seen >= count) return true;
            if (std::chrono::steady_clock::now() > end || program.wait_exit(100ms)) return false;
        }
    }

    // Every file under the home directory that the page server's files
    // could have become (the web engine's own data and caches aside).
    std::set<std::string> files_in_home() const {
        std::set<std::string> found;
        const std::set<std::string> engine_dirs = {home() + "/pki", home() + "/data", home() + "/cache",
                                                   home() + "/config", home() + "/runtime", home() + "/tmp"};
        for (auto it = fs::recursive_directory_iterator(home()); it != fs::recursive_directory_iterator(); ++it) {
            if (it->is_directory() && engine_dirs.count(it->path().string())) {
                it.disable_recursion_pending();
                continue;
            }
            if (!it->is_directory()) found.insert(fs::relative(it->path(), home()).string());
        }
        return found;
    }
};

TEST_F(DownloadTest, FramesAndOtherOriginsWriteNothingAnywhere) {
    // A cross-origin frame downloads its own file, then one of the service;
    // a same-origin frame downloads too. All inside a service page.
    const std::string other = "https://127.0.0.1:" + std::to_string(second_port_);
    const json evil = json::array({json::array({file_url("E", 1000), "evil.desktop"}),
                                   json::array({own_origin() + file_url("F", 1000), "evil2.desktop"}),
                                   json::array({own_origin() + file_url("G", 1000, "&name=evil3.desktop"), nullptr}),
                                   json::array({"blob:evil blob", "evil4.desktop"}),
                                   json::array({"data:text/plain,evil", "evil5.desktop"})});
    const json same = json::array({json::array({file_url("S", 1000), "same.txt"})});
    set_root(own_origin() + "/frames.html?sameFrame=" + query_value(download_page(own_origin(), same, "s")) +
             "&otherFrame=" + query_value(download_page(other, evil, "o")));
    auto program = start(telvar_program());
    for (const char* tag : {"o", "s"})
        ASSERT_FALSE(wait_report([&](const json& r) { return r.value("type", "") == "clicked" && r["tag"] == tag; })
                         .is_null())
            << program->stderr_text();
    // The frame's own file, the blob and the data address; the service's
    // file through the frame's Referer; the same-origin frame's.
    EXPECT_TRUE(wait_stderr(*program, "was refused", 4)) << program->stderr_text();
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(fs::exists(downloads())) << "the download folder was made";
    EXPECT_EQ(files_in_home(), std::set<std::string>{}) << program->stderr_text();
    EXPECT_EQ(program->stderr_text().find("download finished"), std::string::npos) << program->stderr_text();
    EXPECT_TRUE(program->running());
}

TEST_F(DownloadTest, TheServicesDownloadsLandUnderSafeNamesAndNeverReplaceAFile) {
    struct Case {
        json link;
        std::string file;  // "" when nothing may land
        std::string content;
    };
    const std::vector<Case> cases = {
        {{file_url("A", 300), "same.bin"}, "same.bin", std::string(300, 'A')},
        {{file_url("B", 10), "same.bin"}, "same (1).bin", std::string(10, 'B')},
        // Dropped half-way: fails, and the two before stay whole.
        {{file_url("C", 200000, "&drop=1"), "same.bin"}, "", ""},
        {{file_url("D", 10), "../x"}, "x", std::string(10, 'D')},
        {{file_url("E", 10), ".bashrc"}, "bashrc", std::string(10, 'E')},
        {{file_url("F", 10), "evil.desktop"}, "evil.desktop", std::string(10, 'F')},
        {{"blob:own blob", "blob.txt"}, "blob.txt", "own blob"},
        {{"data:text/plain,refused", "data.txt"}, "", ""},
        // A navigation to an attachment; last, since a later click would
        // cancel it while its answer is still on the way.
        {{file_url("G", 10, "&name=..%2F.profile"), nullptr}, "profile", std::string(10, 'G')},
    };
    json links = json::array();
    for (const auto& c : cases) links.push_back(c.link);
    set_root(download_page(own_origin(), links, "m"));
    auto program = start(telvar_program());
    ASSERT_FALSE(wait_report([](const json& r) { return r.value("type", "") == "clicked"; }).is_null())
        << program->stderr_text();
    EXPECT_TRUE(wait_stderr(*program, "download finished", 7)) << program->stderr_text();
    EXPECT_TRUE(wait_stderr(*program, "the download of same (2).bin failed")) << program->stderr_text();
    EXPECT_TRUE(wait_stderr(*program, "a download of data:text/plain,refused was refused")) << program->stderr_text();

    std::set<std::string> expected;
    for (const auto& c : cases) {
        if (c.file.empty()) continue;
        expected.insert("Downloads/" + c.file);
        EXPECT_EQ(read_file(downloads() + "/" + c.file), c.content) << c.file;
        EXPECT_NE(program->stderr_text().find("download finished: " + downloads() + "/" + c.file), std::string::npos)
            << c.file << "\n" << program->stderr_text();
    }
    EXPECT_EQ(files_in_home(), expected);
    struct stat info {};
    ASSERT_EQ(stat(downloads().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(program->running());
}

// The user hears how each download ended from the desktop: one
// notification per download, as a Notifications server receives it.
TEST_F(DownloadTest, EachEndIsADesktopNotification) {
    SpawnOptions options = command({"/usr/bin/python3", std::string(TELVAR_TEST_SUPPORT_DIR) + "/fake_notifications.py"});
    options.env = program_env();
    ChildProcess server(options);
    ASSERT_EQ(server.read_line().value_or("<nothing>"), "ready") << server.stderr_text();
    const json links = json::array({json::array({file_url("A", 10), "done.txt"}),
                                    json::array({file_url("B", 200000, "&drop=1"), "cut.bin"})});
    set_root(download_page(own_origin(), links, "n"));
    auto program = start(telvar_program());
    std::map<std::string, json> calls;
    while (calls.size() < 2) {
        auto line = server.read_line();
        if (!line) break;
        auto call = json::parse(*line, nullptr, false);
        if (call.is_object()) calls[call.value("summary", "")] = call;
    }
    ASSERT_TRUE(calls.count("Download finished")) << program->stderr_text();
    EXPECT_EQ(calls["Download finished"]["body"], "done.txt");
    EXPECT_EQ(calls["Download finished"]["app_name"], "telvar");
    ASSERT_TRUE(calls.count("Download failed")) << program->stderr_text();
    EXPECT_EQ(calls["Download failed"]["body"].get<std::string>().rfind("cut.bin: ", 0), 0u)
        << calls["Download failed"]["body"];
}

// The XDG download folder is used when one is configured, but the home
// directory itself never is.
class DownloadFolderTest : public DownloadTest,
                           public ::testing::WithParamInterface<std::pair<const char*, const char*>> {};

TEST_P(DownloadFolderTest, FilesGoToTheConfiguredFolder) {
    const auto [configured, expected] = GetParam();
    std::ofstream(home() + "/config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << configured << "\"\n";
    set_root(download_page(own_origin(), json::array({json::array({file_url("A", 10), "a.txt"})}), "f"));
    auto program = start(telvar_program());
    const std::string path = home() + expected + "/a.txt";
    EXPECT_TRUE(wait_stderr(*program, "download finished: " + path)) << program->stderr_text();
    EXPECT_EQ(read_file(path), std::string(10, 'A'));
    EXPECT_FALSE(fs::exists(home() + "/a.txt"));
}

std::string folder_case(const ::testing::TestParamInfo<std::pair<const char*, const char*>>& info) {
    return std::string(info.param.second).substr(1);
}
INSTANTIATE_TEST_SUITE_P(Folders, DownloadFolderTest,
                         ::testing::Values(std::pair{"$HOME/Incoming", "/Incoming"}, std::pair{"$HOME/", "/Downloads"}),
                         folder_case);

}  // namespace
}  // namespace telvar::test
