// The download decisions as values: which downloads are accepted, the names
// they get and the files reserved for them.
#include "shell/download_rules.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "harness.hpp"

namespace telvar::shell {
namespace {

using desktop::test::read_file;
using desktop::test::TempDir;

// Has a path and a query on purpose: a Referer of the same origin but without "/room/1?x=y" must
// not pass for this page.
const char* kPage = "https://chat.example:8443/room/1?x=y";

// One row of the decision table. An empty referer or view stands for a request that carries none,
// which is not the same as an empty address.
struct DecisionCase {
    const char* what;
    const char* request;
    std::optional<const char*> referer;
    std::optional<const char*> view;
    DownloadVerdict expected;
};

TEST(DownloadDecision, OnlyTheServicesOwnMainFrameDocumentDownloads) {
    auto origins = bridge::OriginClassifier::from_address("https://chat.example:8443/");
    ASSERT_TRUE(origins.ok());
    // The rows also fix which verdict wins when several would fit. The file of evil.example has a
    // Referer that differs from the view, yet OtherOrigin is expected, not NotMainFrame; the data
    // address has no Referer either, yet gives OpaqueSource. An own blob is accepted without a
    // Referer, while an own https file is not. In the OtherPage row Referer and view agree, so
    // only the page's origin can refuse it.
    const DecisionCase cases[] = {
        {"own file from the page", "https://chat.example:8443/f.bin", kPage, kPage, DownloadVerdict::Accept},
        {"fragment of the page ignored", "https://chat.example:8443/f.bin", kPage,
         "https://chat.example:8443/room/1?x=y#msg", DownloadVerdict::Accept},
        {"own blob", "blob:https://chat.example:8443/5f0c", std::nullopt, kPage, DownloadVerdict::Accept},
        {"blob of another origin", "blob:https://evil.example/5f0c", std::nullopt, kPage,
         DownloadVerdict::OtherOrigin},
        {"data address", "data:text/plain,x", std::nullopt, kPage, DownloadVerdict::OpaqueSource},
        {"file address", "file:///etc/passwd", std::nullopt, kPage, DownloadVerdict::OpaqueSource},
        {"other origin's file", "https://evil.example/f.bin", "https://evil.example/frame", kPage,
         DownloadVerdict::OtherOrigin},
        {"other port", "https://chat.example:9443/f.bin", kPage, kPage, DownloadVerdict::OtherOrigin},
        {"plain http of the host", "http://chat.example:8443/f.bin", kPage, kPage, DownloadVerdict::OtherOrigin},
        {"cross-origin frame asks for an own file", "https://chat.example:8443/f.bin", "https://evil.example/frame",
         kPage, DownloadVerdict::NotMainFrame},
        {"same-origin frame", "https://chat.example:8443/f.bin", "https://chat.example:8443/frame.html", kPage,
         DownloadVerdict::NotMainFrame},
        {"no Referer", "https://chat.example:8443/f.bin", std::nullopt, kPage, DownloadVerdict::NotMainFrame},
        {"Referer cut to the origin", "https://chat.example:8443/f.bin", "https://chat.example:8443/", kPage,
         DownloadVerdict::NotMainFrame},
        {"page of another origin", "https://chat.example:8443/f.bin", "https://evil.example/",
         "https://evil.example/", DownloadVerdict::OtherPage},
        {"no web view of ours", "https://chat.example:8443/f.bin", kPage, std::nullopt, DownloadVerdict::NoWebView},
        {"empty request", "", kPage, kPage, DownloadVerdict::OpaqueSource},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both optionals start empty and are filled only from rows that have a value, so a missing
        // Referer reaches decide_download as missing.
        DownloadSource source{c.request, std::nullopt, std::nullopt};
        if (c.referer) source.referer = *c.referer;
        if (c.view) source.view_uri = *c.view;
        EXPECT_EQ(decide_download(origins.value(), source), c.expected);
    }
}

TEST(DownloadNames, SuggestedNamesAreMadeSafe) {
    // Only the part after the last slash counts, so "dir/" leaves nothing and falls back to
    // "download", as do names of dots alone. Control characters become "_", and an invalid UTF-8
    // byte becomes U+FFFD. The NUL row needs an explicit length of 8, or the string would end at
    // "nul"; the "\x7f" literal is split so that the "d" is not read as a hex digit.
    const std::pair<std::string, std::string> cases[] = {
        {"report.pdf", "report.pdf"},
        {"../x", "x"},
        {"../../.ssh/authorized_keys", "authorized_keys"},
        {"/etc/passwd", "passwd"},
        {".bashrc", "bashrc"},
        {"...", "download"},
        {"..", "download"},
        {"", "download"},
        {"dir/", "download"},
        {" . hidden ", "hidden"},
        {"evil.desktop", "evil.desktop"},
        {"a\nb\tc\x7f" "d", "a_b_c_d"},
        {std::string("nul\0byte", 8), "nul_byte"},
        {"bad\xff" "utf8", "bad\xef\xbf\xbdutf8"},
        {"ünïcödé.txt", "ünïcödé.txt"},
    };
    for (const auto& [suggested, expected] : cases) EXPECT_EQ(safe_download_name(suggested), expected) << suggested;

    // Long names are cut to 200 bytes, never inside a UTF-8 sequence.
    const std::string long_name = std::string(199, 'a') + "é.txt";
    // The two bytes of "é" are bytes 200 and 201, so a cut at 200 would split it. The whole
    // character goes, and the extension after it, leaving 199 bytes.
    const std::string cut = safe_download_name(long_name);
    EXPECT_EQ(cut, std::string(199, 'a'));
    EXPECT_LE(safe_download_name(std::string(5000, 'b')).size(), 200u);
}

TEST(DownloadNames, NumbersGoBeforeTheExtension) {
    // Number 0 leaves the name alone. ".tar.gz" moves as one extension when a stem precedes it,
    // but "x.y.z" splits at its last dot, and in "tar.gz" the "tar" is itself the stem.
    const std::tuple<const char*, unsigned, const char*> cases[] = {
        {"a.txt", 0, "a.txt"},       {"a.txt", 1, "a (1).txt"},     {"a", 2, "a (2)"},
        {"a.tar.gz", 1, "a (1).tar.gz"}, {"x.y.z", 3, "x.y (3).z"}, {"tar.gz", 1, "tar (1).gz"},
    };
    for (const auto& [name, n, expected] : cases) EXPECT_EQ(numbered_name(name, n), expected) << name << " " << n;
}

// An empty setting counts as none, and a trailing slash on either side must not hide that both
// paths are the home directory.
TEST(DownloadFolder, TheHomeDirectoryItselfIsNeverTheFolder) {
    EXPECT_EQ(download_directory("/home/u/Dl", "/home/u"), "/home/u/Dl");
    EXPECT_EQ(download_directory(std::nullopt, "/home/u"), "/home/u/Downloads");
    EXPECT_EQ(download_directory("", "/home/u"), "/home/u/Downloads");
    EXPECT_EQ(download_directory("/home/u/", "/home/u"), "/home/u/Downloads");
    EXPECT_EQ(download_directory("/home/u", "/home/u/"), "/home/u/Downloads");
}

TEST(DownloadFolder, ReservedFilesAreNewAndNeverReplaceOrFollowAnything) {
    TempDir temp;
    // Neither "new" nor "Downloads" exists yet, so the reservation has to make the parent folder
    // too.
    const std::string dir = temp.path() + "/new/Downloads";
    auto first = reserve_download_file(dir, "a.txt");
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first->name, "a.txt");
    EXPECT_EQ(first->path, dir + "/a.txt");
    struct stat info {};
    ASSERT_EQ(stat(dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << "a folder we make is the user's alone";

    std::ofstream(first->path) << "the user's file";
    // A link under the next name leads out of the folder: not followed.
    const std::string outside = temp.path() + "/outside";
    std::ofstream(outside) << "elsewhere";
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/a (1).txt").c_str()), 0);

    // "a.txt" is taken by the first reservation and "a (1).txt" by the link, so the first free
    // name is number 2. The link's target exists and has text in it, so opening through the link
    // would show up in the check of the outside file below.
    auto second = reserve_download_file(dir, "a.txt");
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(second->name, "a (2).txt");
    EXPECT_EQ(read_file(second->path), "");
    EXPECT_EQ(read_file(first->path), "the user's file");
    EXPECT_EQ(read_file(outside), "elsewhere");

    // A folder that cannot be made is an error, not a crash.
    std::ofstream(temp.path() + "/file") << "x";
    // The parent is a regular file, so making a folder below it fails whatever the user's
    // permissions are.
    auto failed = reserve_download_file(temp.path() + "/file/sub", "a.txt");
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().find("could not be made"), std::string::npos) << failed.error();
}

}  // namespace
}  // namespace telvar::shell
