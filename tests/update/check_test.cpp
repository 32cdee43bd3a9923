// The update check against a local HTTPS release server.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support.hpp"
#include "update/checker.hpp"
#include "update/download.hpp"

namespace telvar::update {
namespace {

using json = nlohmann::json;

// The tests put manifests on the base class's HTTPS server, run a check against it and use
// requests() to prove which endpoints were asked, and how often.
class Check : public test::ReleaseServerTest {
protected:
    // A checker for an AppImage of 0.21.0 asking the given endpoints.
    UpdateChecker checker(std::vector<std::string> endpoints, std::string_view installed = "0.21.0",
                          bool insecure = false) {
        // The settings go in as JSON, so each test also passes through the reading of the
        // settings. The installed version must parse, as value() is taken without a check.
        auto made = make_update_checker(
            json{{"endpoints", endpoints}, {"pubkey", "PUBKEY"}, {"dangerousInsecureTransportProtocol", insecure}},
                                        net::Version::parse(installed).value(), PackageType::AppImage,
                                        InstalledFileSource::resolve("/opt/TELVAR.AppImage"));
        // Not fatal, as ASSERT can't be used in a function that returns a value; it puts the
        // failure on record before value() is taken.
        EXPECT_TRUE(made.ok());
        return std::move(made).value();
    }
    // Gives "no error" both when an update was found and when there is none, so tests that care
    // about the difference look at has_value() themselves.
    std::string check_error(const UpdateChecker& c) {
        const auto result = check_for_update(c);
        return result.ok() ? "no error" : result.error().message();
    }

    // The flat form has address and signature at the top level instead of under a platform.
    const std::string flat_ = R"({"version": "v0.22.0", "notes": "n", "url": "https://example.com/p", "signature": "S"})";
};

TEST_F(Check, FindsANewerReleaseInTheFlatForm) {
    serve("latest.json", flat_);
    const auto result = check_for_update(checker({url("/latest.json")}));
    ASSERT_TRUE(result.ok()) << result.error().message();
    // The answer has two layers: ok() says that the check was completed, has_value() that it found
    // a release. No update is a success with an empty value.
    ASSERT_TRUE(result->has_value());
    // The manifest says "v0.22.0"; the leading "v" is dropped when the version is read.
    EXPECT_EQ((*result)->version, "0.22.0");
    EXPECT_EQ((*result)->download_url.href(), "https://example.com/p");
    EXPECT_EQ((*result)->raw_json, json::parse(flat_));

    const auto seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["headers"]["Accept"], "application/json");
    EXPECT_EQ(seen[0]["headers"]["User-Agent"], "telvar-updater/" TELVAR_PROJECT_VERSION);
}

TEST_F(Check, FindsTheEntryInTheMapFormAndSendsExtraHeaders) {
    serve("latest.json", R"({"version": "0.22.0", "platforms": {
        "linux-x86_64": {"url": "https://example.com/generic", "signature": "G"},
        "linux-x86_64-appimage": {"url": "https://example.com/appimage", "signature": "A"}}})");
    auto c = checker({url("/latest.json")});
    // A given Accept takes the place of the default application/json, and a header with an empty
    // value is still sent, not left out.
    c.headers = {{"Accept", "application/vnd.release+json"}, {"X-Empty", ""}};
    const auto result = check_for_update(c);
    ASSERT_TRUE(result.ok() && result->has_value());
    // Both entries fit this machine, and the one that also names the package type wins over the
    // generic one.
    EXPECT_EQ((*result)->signature, "A");
    // The headers travel on with the update that was found.
    EXPECT_EQ((*result)->headers, c.headers);
    const auto seen = requests();
    EXPECT_EQ(seen.at(0)["headers"]["Accept"], "application/vnd.release+json");
    EXPECT_EQ(seen.at(0)["headers"]["X-Empty"], "");
}

TEST_F(Check, SubstitutesPlaceholdersInTheRequest) {
    const auto c = checker({url("/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}?v={{current_version}}")},
                           "0.21.0+5");
    // Nothing is served at this address, so the check fails; the test is about the path that the
    // server saw.
    EXPECT_EQ(check_error(c), "Could not fetch a valid release JSON from the remote");
    // The "+" of the version is escaped in the path and in the query alike, since a bare "+" in a
    // query is often read as a space: "0.21.0+5" becomes "0.21.0%2B5".
    EXPECT_EQ(requests().at(0)["path"], "/linux/x86_64/0.21.0%2B5/appimage?v=0.21.0%2B5");
}

TEST_F(Check, NoContentEndsTheCheckEvenBeforeABetterEndpoint) {
    serve("latest.json", flat_);
    // The closed port leaves a remembered error, the 204 then ends the check as "no update" in
    // spite of it, and the third endpoint would have offered one.
    const auto result = check_for_update(
        checker({"https://127.0.0.1:" + std::to_string(test::closed_port()) + "/x", url("/status/204"),
                 url("/latest.json")}));
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_FALSE(result->has_value());
    // The closed port never reaches this server, so the single request is the 204, and latest.json
    // was not asked for.
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(Check, ABadStatusMovesOnToTheNextEndpoint) {
    serve("latest.json", flat_);
    // Unlike 204, which ends the check, 404 and 500 only rule out their own endpoint.
    const auto result = check_for_update(checker({url("/status/404"), url("/status/500"), url("/latest.json")}));
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_TRUE(result->has_value());
}

TEST_F(Check, AnUnreachableEndpointIsRememberedAndABadStatusIsNot) {
    const std::string unreachable = "https://127.0.0.1:" + std::to_string(test::closed_port()) + "/latest.json";
    // The 404 comes last but does not replace the connection error. With bad statuses alone there
    // is nothing remembered, and the general message is given.
    EXPECT_EQ(check_error(checker({unreachable, url("/status/404")})),
              "error sending request for url (" + unreachable + ")");
    EXPECT_EQ(check_error(checker({url("/status/500")})), "Could not fetch a valid release JSON from the remote");
}

TEST_F(Check, AValidManifestDropsTheRememberedError) {
    // "1.02.3" is not a semantic version because of the leading zero, so this is good JSON but an
    // invalid manifest, and the next endpoint is asked.
    serve("bad.json", R"({"version": "1.02.3", "url": "https://example.com/p", "signature": "S"})");
    serve("latest.json", flat_);
    const std::string unreachable = "https://127.0.0.1:" + std::to_string(test::closed_port()) + "/latest.json";
    const auto result = check_for_update(checker({unreachable, url("/bad.json"), url("/latest.json")}));
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_TRUE(result->has_value());
    // An invalid manifest alone: its reader message, later ones replace earlier ones.
    serve("no-url.json", R"({"version": "0.22.0", "signature": "S"})");
    // The connection error came first and the manifest error replaces it, so the message is about
    // the missing field.
    EXPECT_EQ(check_error(checker({unreachable, url("/no-url.json")})),
              "the `url` field was not set on the updater response");
}

TEST_F(Check, ABodyThatIsNotJsonFailsAtOnce) {
    serve("page.html", "<html>not json</html>");
    serve("latest.json", flat_);
    // A body that isn't JSON stops the check, whereas JSON that makes no valid manifest lets it go
    // on. The good second endpoint therefore doesn't help here.
    EXPECT_EQ(check_error(checker({url("/page.html"), url("/latest.json")})),
              "error decoding response body for url (" + url("/page.html") + ")");
    // An empty body is treated as broken JSON too, not as "no update".
    serve("empty.json", "");
    EXPECT_EQ(check_error(checker({url("/empty.json")})),
              "error decoding response body for url (" + url("/empty.json") + ")");
}

TEST_F(Check, ASuccessAnswerWhoseBodyBreaksOffFailsAtOnce) {
    // A truncated first answer must not be hidden by a later endpoint.
    serve("latest.json", flat_);
    EXPECT_EQ(check_error(checker({url("/cut/latest.json"), url("/latest.json")})),
              "request or response body error for url (" + url("/cut/latest.json") + ")");
    // One request proves that the good endpoint after the broken one was not asked.
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(Check, AnEndlessManifestEndsAtTheLimitWithBoundedMemory) {
    serve("latest.json", flat_);
    // The peak only ever rises, so the difference taken below is the growth beyond what earlier
    // work in this process had already used.
    const std::uint64_t before = test::peak_rss_bytes();
    EXPECT_EQ(check_error(checker({url("/endless"), url("/latest.json")})),
              "The release manifest at " + url("/endless") + " is larger than the limit of 4 MiB");
    // 64 MiB leaves ample room above the 4 MiB limit, yet a reader that kept collecting the
    // endless body would pass it.
    EXPECT_LT(test::peak_rss_bytes() - before, std::uint64_t{64} << 20);
    // An announced length beyond the limit is refused before the body.
    EXPECT_EQ(check_error(checker({url("/raw-length/10000000000/latest.json")})),
              "The release manifest at " + url("/raw-length/10000000000/latest.json") +
                  " is larger than the limit of 4 MiB");
    // Right at the limit is still a manifest.
    std::string padded = flat_;
    // The spaces go in just before the closing brace, where JSON allows them. Adding
    // kMaxManifestSize - flat_.size() bytes makes the body exactly kMaxManifestSize long, so an
    // off-by-one in the limit would show.
    padded.insert(padded.size() - 1, kMaxManifestSize - flat_.size(), ' ');
    serve("padded.json", padded);
    const auto at_limit = check_for_update(checker({url("/padded.json")}));
    ASSERT_TRUE(at_limit.ok()) << at_limit.error().message();
    EXPECT_TRUE(at_limit->has_value());
}

TEST_F(Check, ARedirectToPlainHttpIsRefusedUnlessInsecureTransportIsOn) {
    serve("latest.json", flat_);
    // Nobody listens at the target, so the two outcomes have different texts: a refused scheme
    // names the redirect, while a followed one ends in a failed connection.
    const std::string plain = "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/latest.json";
    const std::string via = url("/location/" + plain);
    EXPECT_EQ(check_error(checker({via})),
              "error following redirect for url (" + plain + "): the scheme `http` is not allowed, only `https`");
    // Refused like an unreachable endpoint: the next one is asked, on a
    // client the refusal has not spoiled.
    const auto next = check_for_update(checker({via, url("/latest.json")}));
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_TRUE(next->has_value());
    // With the switch on the redirect is followed (and here finds nobody).
    EXPECT_EQ(check_error(checker({via}, "0.21.0", true)), "error sending request for url (" + plain + ")");
    // Redirects that stay on https are followed as before.
    const auto https = check_for_update(checker({url("/location/" + url("/latest.json"))}));
    ASSERT_TRUE(https.ok()) << https.error().message();
    EXPECT_TRUE(https->has_value());
}

TEST_F(Check, FollowsTenRedirectsButNotEleven) {
    serve("latest.json", flat_);
    const auto ten = check_for_update(checker({url("/redirect/10/latest.json")}));
    ASSERT_TRUE(ten.ok()) << ten.error().message();
    EXPECT_TRUE(ten->has_value());
    // Ten redirects and the manifest itself make eleven requests.
    EXPECT_EQ(requests().size(), 11u);
    const std::string error = check_error(checker({url("/redirect/11/latest.json")}));
    // Only the start is compared, so the test doesn't fix which hop of the chain the message
    // names.
    EXPECT_TRUE(error.starts_with("error following redirect for url (" + url("/redirect/")));
}

TEST_F(Check, ARedirectToAnotherProtocolIsNotFollowed) {
    // The target is percent-encoded to pass through the path of the test address; the expected
    // message shows it decoded.
    const std::string error = check_error(checker({url("/location/ftp%3A%2F%2F127.0.0.1%2Flatest.json")}));
    EXPECT_EQ(error,
              "error following redirect for url (ftp://127.0.0.1/latest.json): the scheme `ftp` is not allowed, only "
              "`https`");
}

TEST_F(Check, RefusesAnUntrustedCertificate) {
    // A second server over the same files with a different certificate and its own log, so the
    // certificate is the only reason for the check to fail.
    test::ReleaseServer untrusted(root_, dir_ / "untrusted.log", "untrusted");
    serve("latest.json", flat_);
    const std::string address = untrusted.url("/latest.json");
    EXPECT_EQ(check_error(checker({address})), "error sending request for url (" + address + ")");
    // No log file means that no request was recorded: the connection was given up during the TLS
    // handshake, before anything was asked.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "untrusted.log"));
}

TEST_F(Check, RefusesACertificateForAnotherHost) {
    serve("latest.json", flat_);
    // The certificate names 127.0.0.1 and localhost; 127.0.0.2 reaches the same server.
    const std::string address = "https://127.0.0.2:" + std::to_string(server_->port()) + "/latest.json";
    EXPECT_EQ(check_error(checker({address})), "error sending request for url (" + address + ")");
}

TEST_F(Check, GoesThroughTheProxyOfTheEnvironment) {
    serve("latest.json", flat_);
    test::ConnectProxy proxy(dir_ / "proxy.log");
    for (const char* variable : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
        // Starts each round without a log, so that every variable has to bring about its own
        // entry.
        std::filesystem::remove(dir_ / "proxy.log");
        setenv(variable, proxy.url().c_str(), 1);
        const auto result = check_for_update(checker({url("/latest.json")}));
        // The environment belongs to the whole process, so the variable is removed before the
        // ASSERT, which may leave the test early.
        unsetenv(variable);
        ASSERT_TRUE(result.ok()) << variable << ": " << result.error().message();
        // The proxy notes the host and port it was asked to connect to; exactly one line means one
        // tunnel for the check.
        EXPECT_EQ(test::read_file(dir_ / "proxy.log"), "127.0.0.1:" + std::to_string(server_->port()) + "\n")
            << variable;
    }
}

TEST_F(Check, NoProxyAndHttpProxyLeaveHttpsDirect) {
    serve("latest.json", flat_);
    test::ConnectProxy proxy(dir_ / "proxy.log");
    setenv("http_proxy", proxy.url().c_str(), 1);
    setenv("HTTP_PROXY", proxy.url().c_str(), 1);
    // With only the two http variables set, an https address is fetched directly.
    EXPECT_TRUE(check_for_update(checker({url("/latest.json")})).ok());
    // From here a proxy for https is set and would be used, so the direct requests below are the
    // work of NO_PROXY and no_proxy.
    setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
    for (const char* variable : {"NO_PROXY", "no_proxy"}) {
        setenv(variable, "127.0.0.1", 1);
        EXPECT_TRUE(check_for_update(checker({url("/latest.json")})).ok()) << variable;
        unsetenv(variable);
    }
    // Looked at once at the end: a single use of the proxy in any of the three checks would have
    // left the file.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "proxy.log"));
}

TEST_F(Check, AnExplicitProxyOverridesTheEnvironment) {
    serve("latest.json", flat_);
    test::ConnectProxy proxy(dir_ / "proxy.log");
    // "*" exempts every host from proxies taken from the environment; the proxy set on the checker
    // has to be used all the same.
    setenv("NO_PROXY", "*", 1);
    auto c = checker({url("/latest.json")});
    c.proxy = proxy.url();
    EXPECT_TRUE(check_for_update(c).ok());
    EXPECT_TRUE(std::filesystem::exists(dir_ / "proxy.log"));
}

TEST_F(Check, AnAddressThatIsNoLongerAUrlFailsWithTheParsersMessage) {
    auto c = checker({"https://{{target}}/", url("/latest.json")});
    c.platform_override = "a:b@c:d/";  // makes the port "d"
    const auto result = check_for_update(c);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), UpdateError::Kind::Url);
    // The good second endpoint wasn't asked either, so a bad address ends the check at once.
    EXPECT_TRUE(requests().empty());
}

TEST_F(Check, ARequestThatCannotBeBuiltFailsAtOnce) {
    serve("latest.json", flat_);
    // The same endpoint twice, so that an empty request list also shows that the check didn't move
    // on to the second.
    auto c = checker({url("/latest.json"), url("/latest.json")});
    // A line break in a value would begin a new header line, and the name further down has a
    // space, which HTTP doesn't allow in header names. Both are refused before anything is sent.
    c.headers = {{"X-Bad", "line\r\nInjected: yes"}};
    EXPECT_EQ(check_error(c), "builder error for url (" + url("/latest.json") + ")");
    c.headers = {{"Bad Name", "x"}};
    EXPECT_EQ(check_error(c), "builder error for url (" + url("/latest.json") + ")");
    EXPECT_TRUE(requests().empty());
}

TEST_F(Check, ADeadServerEndsTheCheckAndAnEarlierTimeLimitStillCounts) {
    // Headers, then nothing: the low-speed limit ends it, no time limit needed.
    auto c = checker({url("/hang/60")});
    // Shorter than the 60 in the address, so the test ends after about 2 seconds.
    c.stall_time = std::chrono::seconds(2);
    EXPECT_EQ(check_error(c),
              "the server stopped sending (less than 1024 bytes a second for 2 s) for url (" + url("/hang/60") + ")");
    // A server that answers late but within the limit is waited for.
    c = checker({url("/stall/1.5")});
    // The answer takes 1.5 seconds, within the 5 allowed for silence, and brings no update.
    c.stall_time = std::chrono::seconds(5);
    const auto late = check_for_update(c);
    ASSERT_TRUE(late.ok()) << late.error().message();
    EXPECT_FALSE(late->has_value());
    // Now the total time of 300 ms runs out before the 1.5 seconds are over. This gives the
    // ordinary sending error, not the one about a server that stopped.
    c.timeout = std::chrono::milliseconds(300);
    EXPECT_EQ(check_error(c), "error sending request for url (" + url("/stall/1.5") + ")");
}

TEST_F(Check, ADeeplyNestedManifestIsAnErrorNotACrash) {
    // 200 KB nested 100,000 levels: a parsed document this deep would
    // overflow the stack when copied or destroyed.
    serve("deep.json", R"({"version": "0.22.0", "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}");
    EXPECT_EQ(check_error(checker({url("/deep.json")})),
              "error decoding response body for url (" + url("/deep.json") + "): nested deeper than 128 levels");
    // 128 levels are still read.
    std::string nested = R"({"version": "0.22.0", "url": "https://example.com/p", "signature": "S", "x": )";
    // The outer object is the first level, so 127 arrays inside it make exactly 128.
    nested += std::string(127, '[') + std::string(127, ']') + "}";
    serve("nested.json", nested);
    const auto read = check_for_update(checker({url("/nested.json")}));
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_TRUE(read->has_value());
}

TEST_F(Check, MaxPackageSizeOfTheSettingsReachesTheDownload) {
    serve("big.bin", std::string(8192, 'x'));
    serve("latest.json", json{{"version", "0.22.0"}, {"url", url("/big.bin")}, {"signature", "S"}}.dump());
    // Built by hand because checker() has no way to pass maxPackageSize.
    auto made = make_update_checker(
        json{{"endpoints", json::array({url("/latest.json")})}, {"pubkey", "PUBKEY"}, {"maxPackageSize", 4096u}},
        net::Version::parse("0.21.0").value(), PackageType::AppImage,
        InstalledFileSource::resolve("/opt/TELVAR.AppImage"));
    ASSERT_TRUE(made.ok());
    const auto found = check_for_update(made.value());
    ASSERT_TRUE(found.ok() && found->has_value());
    EXPECT_EQ((*found)->max_package_size, 4096u);
    // The package has 8192 bytes against a limit of 4096. "S" is no real signature, yet the error
    // is about the size, so the limit takes effect before the signature matters.
    const auto downloaded = download_and_verify(**found, nullptr, nullptr);
    ASSERT_FALSE(downloaded.ok());
    EXPECT_EQ(downloaded.error().message(),
              "The update package at " + url("/big.bin") + " is larger than the limit of 4096 bytes");
}

}  // namespace
}  // namespace telvar::update
