// Downloading and verifying a package from a local HTTPS server, with
// signatures made by the real minisign tool.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "support.hpp"
#include "update/download.hpp"

namespace telvar::update {
namespace {

// The key, the package and its signature are made once per suite and shared by its tests, which
// must not change them; a test that needs other content works on a copy. The derived
// SignatureBinding suite runs the same set-up again.
class Download : public test::ReleaseServerTest {
protected:
    // This may run twice in one process, as SignatureBinding inherits it. The second run makes a
    // new directory, key and signature, but package_ has already reached its size, so the loop
    // adds nothing and the content stays the same.
    static void SetUpTestSuite() {
        keys_ = new test::TempDir;
        key_ = new test::MinisignKey(test::make_minisign_key(keys_->path(), "release"));
        // Several pieces of the client's receive buffer.
        for (std::size_t i = 0; package_.size() < 700 * 1024; ++i) package_ += std::to_string(i * 7919) + ",";
        // The file has to be written before the next line, because the signature is made from the
        // file and not from the string.
        test::write_file(*keys_ / "package.AppImage", package_);
        signature_ = minisign_sign(*key_, *keys_ / "package.AppImage");
    }
    static void TearDownTestSuite() {
        // Reverse order of creation: the key was made inside the directory that keys_ holds.
        delete key_;
        delete keys_;
    }
    // The package is offered under the same name before each test. A test that wants a different
    // body serves it under a name of its own.
    void SetUp() override {
        ReleaseServerTest::SetUp();
        serve("package.AppImage", package_);
    }

    // Builds an update that passes when the path leads to package_. The signature and key belong
    // to that content whatever the path is, so a path with any other body must fail in
    // verification. Limits, stall time, proxy and platform_keys keep their defaults until a test
    // sets them.
    AvailableUpdate update_for(std::string_view path) const {
        AvailableUpdate update;
        update.version = "0.22.0";
        update.current_version = "0.21.0";
        update.target = "linux";
        update.download_url = net::Url::parse(url(path)).value();
        update.signature = signature_;
        update.pubkey = key_->pubkey_text();
        return update;
    }

    // What the callbacks saw.
    struct Seen {
        // One entry is added to both lists per call of the progress callback. The end is counted
        // instead of flagged, so that a second call would show.
        std::vector<std::size_t> pieces;
        std::vector<std::optional<std::uint64_t>> totals;
        int finished = 0;
        bool piece_after_finish = false;
    };
    // Adds to `seen` without clearing it. A test that reuses one object for several downloads sees
    // their sum, and piece_after_finish would then also be set by a later download, so exact
    // counts need a fresh object.
    Result<PackageBytes, UpdateError> download(const AvailableUpdate& update, Seen& seen) {
        return download_and_verify(
            update,
            [&](std::size_t length, std::optional<std::uint64_t> total) {
                if (seen.finished > 0) seen.piece_after_finish = true;
                seen.pieces.push_back(length);
                seen.totals.push_back(total);
            },
            [&] { ++seen.finished; });
    }
    static std::size_t sum(const std::vector<std::size_t>& v) {
        std::size_t s = 0;
        for (auto n : v) s += n;
        return s;
    }

    static inline test::TempDir* keys_ = nullptr;
    static inline test::MinisignKey* key_ = nullptr;
    static inline std::string package_;
    static inline std::string signature_;
};

TEST_F(Download, ReportsEveryPieceThenTheEndAndVerifies) {
    Seen seen;
    const auto bytes = download(update_for("/package.AppImage"), seen);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), package_);
    // The package is over 700 KiB and arrives in more than one piece. Each call reports the length
    // of its own piece, not a running count, so the lengths add up to the size, while the total is
    // repeated with each piece.
    EXPECT_GT(seen.pieces.size(), 1u);
    EXPECT_EQ(sum(seen.pieces), package_.size());
    for (const auto& total : seen.totals) EXPECT_EQ(total, package_.size());
    EXPECT_EQ(seen.finished, 1);
    EXPECT_FALSE(seen.piece_after_finish);

    const auto request = requests().at(0);
    // The update brings no headers, so the defaults apply. The User-Agent carries the installed
    // version 0.21.0, not the offered 0.22.0.
    EXPECT_EQ(request["headers"]["Accept"], "application/octet-stream");
    EXPECT_EQ(request["headers"]["User-Agent"], "telvar-updater/0.21.0");
}

TEST_F(Download, SendsTheUpdatesHeadersAndFollowsRedirects) {
    auto update = update_for("/redirect/3/package.AppImage");
    // A header given by the update replaces the default of that name, and a name that occurs twice
    // is not an error.
    update.headers = {{"Accept", "*/*"}, {"X-Token", "a"}, {"X-Token", "b"}};
    Seen seen;
    ASSERT_TRUE(download(update, seen).ok());
    const auto seen_requests = requests();
    // Three redirects and the final request make four. The last one is checked, which shows that
    // the header is still sent after the redirects.
    ASSERT_EQ(seen_requests.size(), 4u);
    EXPECT_EQ(seen_requests.back()["headers"]["Accept"], "*/*");
}

TEST_F(Download, TotalIsUnknownWithoutAUsableContentLength) {
    // `total` only says whether a total is expected. The 0 in the last row is not compared with
    // anything; it is turned into the package size below. An unusable length does not fail the
    // download, it only leaves the callback without a total.
    const struct {
        const char* path;
        std::optional<std::uint64_t> total;
    } cases[] = {
        {"/no-length/package.AppImage", std::nullopt},
        {"/raw-length/99999999999999999999/package.AppImage", std::nullopt},  // above 64 bits
        {"/raw-length/%2B{size}/package.AppImage", 0},                        // "+" and the size
    };
    for (const auto& c : cases) {
        std::string path = c.path;
        // The placeholder "{size}" is six characters long. The size is known only at run time, so
        // it cannot stand in the table.
        if (const auto at = path.find("{size}"); at != std::string::npos) path.replace(at, 6, std::to_string(package_.size()));
        Seen seen;
        const auto bytes = download(update_for(path), seen);
        ASSERT_TRUE(bytes.ok()) << path << ": " << bytes.error().message();
        EXPECT_EQ(bytes->size(), package_.size()) << path;
        const std::optional<std::uint64_t> expected = c.total ? std::optional<std::uint64_t>(package_.size()) : std::nullopt;
        for (const auto& total : seen.totals) EXPECT_EQ(total, expected) << path;
        EXPECT_EQ(seen.finished, 1);
    }
}

TEST(ContentLength, AcceptsOnlyVisibleAsciiDecimalNumbers) {
    // A single leading "+" is accepted, a second one or a lone one is not. 18446744073709551615 is
    // the largest 64-bit value; one more gives no number instead of wrapping to 0. Nothing is
    // trimmed, so "12 " is refused, and so are control characters and bytes beyond ASCII.
    const struct {
        const char* value;
        std::optional<std::uint64_t> total;
    } cases[] = {
        {"0", 0},
        {"12345", 12345},
        {"+12", 12},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"12 ", std::nullopt},
        {"1\t2", std::nullopt},
        {"0x10", std::nullopt},
        {"12\xc3\xa9", std::nullopt},
        {"++1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.value), c.total) << c.value;
}

TEST_F(Download, ABadStatusFailsWithItsReasonPhrase) {
    // The status is judged before the body, so neither callback runs. 304 is a failure too
    // although it is no 4xx or 5xx code, and a number without a registered phrase, such as 599,
    // gets a fixed text in its place.
    const struct {
        int status;
        const char* text;
    } cases[] = {
        {404, "`Download request failed with status: 404 Not Found`"},
        {500, "`Download request failed with status: 500 Internal Server Error`"},
        {304, "`Download request failed with status: 304 Not Modified`"},
        {599, "`Download request failed with status: 599 <unknown status code>`"},
    };
    for (const auto& c : cases) {
        Seen seen;
        const auto result = download(update_for("/status/" + std::to_string(c.status)), seen);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), c.text);
        EXPECT_TRUE(seen.pieces.empty());
        EXPECT_EQ(seen.finished, 0);
    }
    Seen seen;
    EXPECT_EQ(download(update_for("/missing.AppImage"), seen).error().message(),
              "`Download request failed with status: 404 Not Found`");
}

TEST_F(Download, NoContentGoesOnToVerificationAndFailsThere) {
    Seen seen;
    // 204 counts as success, so the empty body goes the normal way: no piece, one call for the
    // end, then a signature that does not fit zero bytes. The end callback therefore means that
    // the transfer is over, not that the package was verified.
    const auto result = download(update_for("/status/204"), seen);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "The signature verification failed");
    EXPECT_TRUE(seen.pieces.empty());
    EXPECT_EQ(seen.finished, 1);
}

TEST_F(Download, ATamperedPackageIsNeverInstalled) {
    std::string tampered = package_;
    // One flipped bit leaves the length as it was, so the size checks have nothing to notice and
    // only the signature can reveal the change.
    tampered[1000] = static_cast<char>(tampered[1000] ^ 0x20);
    serve("tampered.AppImage", tampered);
    int installed = 0;
    const auto installer = [&](std::span<const std::uint8_t>, const AvailableUpdate&) {
        ++installed;
        return Status<UpdateError>(Ok{});
    };
    // Both callbacks may be null. The installer counts its calls, because the error alone would
    // not prove that it was not run before the check.
    const auto result = fetch_and_install_update(update_for("/tampered.AppImage"), nullptr, nullptr, installer);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "The signature verification failed");
    EXPECT_EQ(installed, 0);
}

TEST_F(Download, HandsTheVerifiedBytesToTheInstallerAndPassesItsResult) {
    std::string received;
    const auto update = update_for("/package.AppImage");
    // The installer's own failure has to come back unchanged, neither wrapped nor replaced by a
    // message of the download.
    const auto result = fetch_and_install_update(
        update, nullptr, nullptr, [&](std::span<const std::uint8_t> bytes, const AvailableUpdate& u) {
            // The span only refers to the bytes, so they are copied here to be compared after the
            // call has returned.
            received.assign(bytes.begin(), bytes.end());
            EXPECT_EQ(u.version, "0.22.0");
            return Status<UpdateError>(Failure{UpdateError::other("invalid updater binary format")});
        });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "invalid updater binary format");
    EXPECT_EQ(received, package_);
}

TEST_F(Download, AnUnreachableServerGivesTheClientsMessage) {
    // Nothing listens on this port, so the connection itself fails. The message quotes the full
    // address, and the end callback is not run for a transfer that did not begin.
    const std::string address = "https://127.0.0.1:" + std::to_string(test::closed_port()) + "/package.AppImage";
    auto update = update_for("/package.AppImage");
    update.download_url = net::Url::parse(address).value();
    Seen seen;
    EXPECT_EQ(download(update, seen).error().message(), "error sending request for url (" + address + ")");
    EXPECT_EQ(seen.finished, 0);
}

TEST_F(Download, AnEndlessPackageEndsAtTheLimitWithBoundedMemory) {
    auto update = update_for("/endless");
    // 8 << 20 is 8388608 bytes, which the message gives as 8 MiB.
    update.max_package_size = std::uint64_t{8} << 20;
    // The peak of a process only goes up, so the value from before the download is subtracted and
    // the growth is what gets compared.
    const std::uint64_t before = test::peak_rss_bytes();
    Seen seen;
    const auto result = download(update, seen);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(),
              "The update package at " + url("/endless") + " is larger than the limit of 8 MiB");
    EXPECT_LT(test::peak_rss_bytes() - before, std::uint64_t{64} << 20);
    // The pieces reported may reach the limit but not pass it: the part that would cross it is not
    // passed to the callback.
    EXPECT_LE(sum(seen.pieces), update.max_package_size);
    EXPECT_EQ(seen.finished, 0);
}

TEST_F(Download, AnEndlessPackageNeverTakesMoreThanItsLimit) {
    // A buffer that doubles would hold 64 MiB and copy them into 128 MiB.
    auto update = update_for("/endless");
    // 96 MiB lies between two powers of two on purpose. A doubling buffer would hold 64 and 128
    // MiB at once while it grows, 192 MiB in all, well above the 96 + 24 = 120 MiB allowed below.
    update.max_package_size = std::uint64_t{96} << 20;
    const std::uint64_t before = test::peak_rss_bytes();
    Seen seen;
    const auto result = download(update, seen);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), UpdateError::Kind::PackageTooLarge);
    EXPECT_LT(test::peak_rss_bytes() - before, update.max_package_size + (std::uint64_t{24} << 20));
}

TEST_F(Download, AnAnnouncedLengthBeyondTheLimitIsRefusedBeforeTheBody) {
    // The server announces the true size while the limit is one byte lower, so the header alone is
    // enough to refuse and no piece is reported.
    auto update = update_for("/raw-length/" + std::to_string(package_.size()) + "/package.AppImage");
    update.max_package_size = package_.size() - 1;
    Seen seen;
    const auto result = download(update, seen);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), UpdateError::Kind::PackageTooLarge);
    // The error carries the limit that was in force, not the announced length.
    EXPECT_EQ(result.error().limit(), package_.size() - 1);
    EXPECT_TRUE(seen.pieces.empty());
    // Exactly at the limit is fine.
    update.max_package_size = package_.size();
    EXPECT_TRUE(download(update, seen).ok());
}

TEST(PackageLimit, NeverExceedsHalfThePhysicalMemory) {
    // The pages are halved before the multiplication, which rounds down to whole pages and must
    // agree with the code under test. With 1001 pages of 4096 bytes this gives 500 * 4096 =
    // 2048000, while halving last would give 2050048.
    const auto half = static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) / 2 *
                      static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    // Without a setting the default applies, but it is capped as well. A small setting is used as
    // it is, and the largest possible one is cut down to half the memory.
    EXPECT_EQ(effective_max_package_size(std::nullopt), std::min(kDefaultMaxPackageSize, half));
    EXPECT_EQ(effective_max_package_size(std::uint64_t{5} << 20), std::uint64_t{5} << 20);
    EXPECT_EQ(effective_max_package_size(std::numeric_limits<std::uint64_t>::max()), half);
}

TEST_F(Download, ARedirectToPlainHttpIsRefusedUnlessInsecureTransportIsOn) {
    // The port is closed, so the two errors can be told apart: a refused scheme is reported before
    // any connection, and once the flag is set the same address fails for want of a listener,
    // which shows that the redirect was followed.
    const std::string plain = "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/package.AppImage";
    auto update = update_for("/location/" + plain);
    Seen seen;
    // The first address is https and passes. The scheme is checked again for the redirect's
    // target, and the message names that target, not the address the update gave.
    EXPECT_EQ(download(update, seen).error().message(), "error following redirect for url (" + plain +
                                                            "): the scheme `http` is not allowed, only `https`");
    update.insecure_transport = true;
    EXPECT_EQ(download(update, seen).error().message(), "error sending request for url (" + plain + ")");
}

TEST_F(Download, APlainHttpAddressIsNeverRequestedUnlessInsecureTransportIsOn) {
    // A listening plain server: refused before any connection, not for
    // want of an answer.
    test::ReleaseServer other(root_, dir_ / "other.log");
    const std::string plain = "http://127.0.0.1:" + std::to_string(other.port()) + "/package.AppImage";
    auto update = update_for("/package.AppImage");
    update.download_url = net::Url::parse(plain).value();
    Seen seen;
    // Here the update's own address is refused, so the text starts with "error sending request"
    // and not with the redirect wording.
    EXPECT_EQ(download(update, seen).error().message(),
              "error sending request for url (" + plain + "): the scheme `http` is not allowed, only `https`");
    // A log that is missing and a log that is empty both mean that no request arrived.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "other.log") && !test::read_file(dir_ / "other.log").empty());
    update.insecure_transport = true;
    // Now it is asked (and the TLS server does not speak plain HTTP).
    EXPECT_FALSE(download(update, seen).ok());
}

TEST_F(Download, AStalledServerEndsTheTransferButASlowOneFinishes) {
    Seen seen;
    // Before its headers, and after them.
    for (const std::string path : {"/stall/30", "/hang/30"}) {
        // The server holds back for 30 seconds, the client gives up after 2. The bound of 25
        // seconds below is under the server's 30, so the end must have come from the client, with
        // some room for a slow machine.
        auto update = update_for(path);
        update.stall_time = std::chrono::seconds(2);
        const auto start = std::chrono::steady_clock::now();
        const auto stalled = download(update, seen);
        ASSERT_FALSE(stalled.ok());
        EXPECT_EQ(stalled.error().message(),
                  "the server stopped sending (less than 1024 bytes a second for 2 s) for url (" + url(path) + ")");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
    }
    // Twelve parts at 0.2 s take about 2.4 s, more than the stall time of 2 s, so this would fail
    // if that time limited the whole transfer. Each part is near 60 KiB, far above 1024 bytes a
    // second.
    auto update = update_for("/pieces/12/length/package.AppImage");
    // Parts 0.2 s apart keep moving; no overall limit ends them.
    update.stall_time = std::chrono::seconds(2);
    const auto slow = download(update, seen);
    ASSERT_TRUE(slow.ok()) << slow.error().message();
    EXPECT_EQ(std::string(slow->begin(), slow->end()), package_);
}

// One signed comment and what must come of it. `name` becomes part of the test's name, so it has
// to be unique and made of letters, digits and underscores.
struct BindingCase {
    const char* name;
    std::string comment;
    std::vector<std::string> platform_keys;
    std::string error;  // empty: accepted
};

// gtest finds this through the argument's namespace and prints the name; without it a failing case
// would be shown as raw bytes.
void PrintTo(const BindingCase& c, std::ostream* os) { *os << c.name; }

class SignatureBinding : public Download, public ::testing::WithParamInterface<BindingCase> {};

TEST_P(SignatureBinding, APackageInstallsOnlyAsTheReleaseItWasSignedFor) {
    const auto& c = GetParam();
    auto update = update_for("/package.AppImage");
    update.version = "9.9.9";
    update.platform_keys = c.platform_keys;
    // Signs the right package with the right key in each case, only with a different comment. The
    // signature itself therefore fits, and the result depends on the fields in the comment alone.
    update.signature = minisign_sign(*key_, *keys_ / "package.AppImage", false, c.comment);
    int installed = 0;
    const auto result = fetch_and_install_update(update, nullptr, nullptr,
                                                 [&](std::span<const std::uint8_t>, const AvailableUpdate&) {
                                                     ++installed;
                                                     return Status<UpdateError>(Ok{});
                                                 });
    if (c.error.empty()) {
        ASSERT_TRUE(result.ok()) << result.error().message();
        EXPECT_EQ(installed, 1);
    } else {
        ASSERT_FALSE(result.ok());
        // The kind differs from that of a failed signature, and the installer must not have been
        // called.
        EXPECT_EQ(result.error().kind(), UpdateError::Kind::SignedForOtherRelease);
        EXPECT_EQ(result.error().message(), c.error);
        EXPECT_EQ(installed, 0);
    }
}

// A single candidate key, so a signature for another package kind has no second key to match.
const std::vector<std::string> kAppImageKey = {"linux-x86_64-appimage"};

// Only fields that are present are compared, so a comment without version and target is accepted.
// Versions must be equal including build metadata, after a "v" is dropped, and one that cannot be
// read is refused, not skipped. A target fits if it matches any candidate key, and "linux-x86_64"
// without a suffix also fits the "-appimage" entry, while "-deb" does not. A tab separates fields
// as well as a space.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignatureBinding,
    ::testing::Values(
        BindingCase{"same_version_and_target", "timestamp:1 file:T.AppImage version:9.9.9 target:linux-x86_64",
                    kAppImageKey, ""},
        BindingCase{"older_release", "timestamp:1 file:T.AppImage version:0.19.0 target:linux-x86_64", kAppImageKey,
                    "The signature is for another release: it was made for version 0.19.0, the release manifest "
                    "offers 9.9.9"},
        BindingCase{"same_version_with_build_metadata", "version:9.9.9+1", kAppImageKey,
                    "The signature is for another release: it was made for version 9.9.9+1, the release manifest "
                    "offers 9.9.9"},
        BindingCase{"version_with_v_prefix", "version:v9.9.9\ttarget:linux-x86_64-appimage", kAppImageKey, ""},
        BindingCase{"other_target", "version:9.9.9 target:linux-x86_64-deb", kAppImageKey,
                    "The signature is for another release: it was made for target linux-x86_64-deb, the manifest "
                    "entry is for linux-x86_64-appimage"},
        BindingCase{"flat_manifest_any_candidate", "version:9.9.9 target:linux-x86_64",
                    {"linux-x86_64-deb", "linux-x86_64"}, ""},
        BindingCase{"signed_by_hand_without_fields", "timestamp:1 file:package", kAppImageKey, ""},
        BindingCase{"unreadable_version", "version:latest", kAppImageKey,
                    "The signature is for another release: it was made for version latest, the release manifest "
                    "offers 9.9.9"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// The proxy logs the host and port it is asked to connect to. The whole log is compared, so
// exactly one connection to the release server went through it.
TEST_F(Download, AnExplicitProxyOfTheUpdateIsUsed) {
    test::ConnectProxy proxy(dir_ / "proxy.log");
    auto update = update_for("/package.AppImage");
    update.proxy = proxy.url();
    Seen seen;
    ASSERT_TRUE(download(update, seen).ok());
    EXPECT_EQ(test::read_file(dir_ / "proxy.log"), "127.0.0.1:" + std::to_string(server_->port()) + "\n");
}

}  // namespace
}  // namespace telvar::update
