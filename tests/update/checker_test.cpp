// The update check without a network: settings, the installed file, the
// request address, the version decision and the platform choice.
#include <gtest/gtest.h>

#include <filesystem>

#include "support.hpp"
#include "update/checker.hpp"

namespace telvar::update {
namespace {

using json = nlohmann::json;

// Takes the value without a check, so callers must pass a text that parses as a version.
net::Version version(std::string_view text) { return net::Version::parse(text).value(); }

// Goes through make_update_checker instead of filling the fields by hand, so settings parsing and
// the endpoint check run for these tests too. The checker is returned by value, and a test may
// then change fields such as platform_override or allow_downgrades on its own copy.
UpdateChecker checker_for(PackageType type = PackageType::AppImage, std::string_view installed = "0.21.0") {
    // The APPIMAGE path is given, so no file has to exist under /opt. In nlohmann's brace form a
    // pair that starts with a string makes an object member, while a list of plain strings makes
    // an array, so `endpoints` becomes a one-element array here.
    auto made = make_update_checker(json{{"endpoints", {"https://example.com/latest.json"}}, {"pubkey", "KEY"}},
                                    version(installed), type, InstalledFileSource::resolve("/opt/TELVAR.AppImage"));
    // EXPECT, not ASSERT: gtest's ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_TRUE(made.ok());
    return std::move(made).value();
}

TEST(UpdaterSettings, RefusesEndpointsThatAreNotHttps) {
    const std::string insecure = "The configured updater endpoint must use a secure protocol like `https`.";
    // The first endpoint is fine and the second is not, so a single plain http entry refuses the
    // whole list.
    const auto refused = read_updater_settings(json{{"endpoints", {"https://a.example/", "http://b.example/"}}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), insecure);
    // A file address gets the same message, so the rule is "https only" and not merely "no http".
    EXPECT_EQ(read_updater_settings(json{{"endpoints", {"file:///tmp/latest.json"}}}).error().message(), insecure);

    // Both spellings of the key set the same field. The value counts, not the presence of the key:
    // with false the http endpoint is refused just as it is without the key.
    for (const char* key : {"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol"}) {
        const auto allowed = read_updater_settings(json{{"endpoints", {"http://b.example/"}}, {key, true}});
        ASSERT_TRUE(allowed.ok()) << key;
        EXPECT_TRUE(allowed->dangerous_insecure_transport_protocol);
        EXPECT_FALSE(read_updater_settings(json{{"endpoints", {"http://b.example/"}}, {key, false}}).ok());
    }
}

TEST(UpdaterSettings, ReadsTheSettingsObject) {
    // Parsing lowercases the host and percent-encodes the braces in the path, so `{{target}}` is
    // stored as `%7B%7Btarget%7D%7D`. Whatever fills the placeholders later has to know that form.
    // The `windows` member with its number shows that an unrelated key does not make the read
    // fail.
    const auto read = read_updater_settings(
        json{{"endpoints", {"https://Example.com/{{target}}/latest.json"}}, {"pubkey", "UFVCS0VZ"}, {"windows", 1}});
    ASSERT_TRUE(read.ok());
    ASSERT_EQ(read->endpoints.size(), 1u);
    EXPECT_EQ(read->endpoints[0].href(), "https://example.com/%7B%7Btarget%7D%7D/latest.json");
    EXPECT_EQ(read->pubkey, "UFVCS0VZ");
    // Null settings read without an error. The lack of endpoints is reported only when a checker
    // is made from them.
    EXPECT_TRUE(read_updater_settings(json()).ok());

    // Each row breaks one thing, so the message can be matched exactly. A text in place of the
    // array and an array that holds a number share one message, while a text that is not an
    // absolute URL is quoted together with the URL parser's own reason.
    const struct {
        json settings;
        const char* error;
    } bad[] = {
        {json::array(), "invalid updater settings: expected an object"},
        {json{{"endpoints", "https://a/"}}, "invalid updater settings: `endpoints` must be an array of URL texts"},
        {json{{"endpoints", {1}}}, "invalid updater settings: `endpoints` must be an array of URL texts"},
        {json{{"endpoints", {"latest.json"}}},
         "invalid updater settings: endpoint \"latest.json\": relative URL without a base"},
        {json{{"pubkey", 5}}, "invalid updater settings: `pubkey` must be a string"},
        {json{{"dangerousInsecureTransportProtocol", "yes"}},
         "invalid updater settings: `dangerousInsecureTransportProtocol` must be a boolean"},
    };
    for (const auto& c : bad) {
        const auto result = read_updater_settings(c.settings);
        ASSERT_FALSE(result.ok()) << c.settings.dump();
        EXPECT_EQ(result.error().message(), c.error);
    }
}

TEST(UpdateChecker, NeedsEndpoints) {
    const auto source = InstalledFileSource::resolve("/opt/TELVAR.AppImage");
    // Null settings, a missing key and an empty array all mean "no endpoints" and end in the same
    // error. The empty array is spelled json::array() because empty braces would give null.
    for (const json& settings : {json(), json{{"pubkey", "K"}}, json{{"endpoints", json::array()}}}) {
        const auto made = make_update_checker(settings, version("0.21.0"), PackageType::AppImage, source);
        ASSERT_FALSE(made.ok());
        EXPECT_EQ(made.error().message(), "Updater does not have any endpoints set.");
    }
    // An error from reading the settings comes through with its kind intact, so callers can tell a
    // refused scheme from missing endpoints.
    const auto insecure = make_update_checker(json{{"endpoints", {"http://a.example/"}}}, version("0.21.0"),
                                              PackageType::AppImage, source);
    ASSERT_FALSE(insecure.ok());
    EXPECT_EQ(insecure.error().kind(), UpdateError::Kind::InsecureTransportProtocol);
}

TEST(UpdateChecker, TakesTheInstalledFileFromAppImageOrTheResolvedExecutable) {
    test::TempDir dir;
    test::write_file(dir / "telvar-bin", "binary");
    std::filesystem::create_directory(dir / "bin");
    // A relative link target counts from the directory of the link, so bin/telvar leads to
    // telvar-bin in the temporary directory, whatever the working directory is.
    std::filesystem::create_symlink("../telvar-bin", dir / "bin" / "telvar");
    const json settings{{"endpoints", {"https://example.com/latest.json"}}};

    // The APPIMAGE value wins over the executable and is kept as given: it is neither made
    // absolute nor looked up on disk.
    EXPECT_EQ(InstalledFileSource::resolve("relative/TELVAR.AppImage", dir / "bin" / "telvar").path().value(),
              "relative/TELVAR.AppImage");
    const auto resolved = InstalledFileSource::resolve(std::nullopt, dir / "bin" / "telvar");
    const auto made = make_update_checker(settings, version("0.21.0"), PackageType::Deb, resolved);
    ASSERT_TRUE(made.ok());
    // The expected path is canonical as well, so a symlink somewhere above the temporary directory
    // does not upset the comparison.
    EXPECT_EQ(made->installed_file_path, std::filesystem::canonical(dir / "telvar-bin"));
    EXPECT_TRUE(made->installed_file_path.is_absolute());

    // Resolved once: a later change of the file does not change the value.
    std::filesystem::remove(dir / "telvar-bin");
    EXPECT_EQ(resolved.path().value(), made->installed_file_path);

    // The link is still there but its target is gone. resolve() itself does not report this; the
    // failure is held in the source and comes out when make_update_checker asks for the path, as
    // an Io error with the system's text for error 2.
    const auto missing = make_update_checker(settings, version("0.21.0"), PackageType::Deb,
                                             InstalledFileSource::resolve(std::nullopt, dir / "bin" / "telvar"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), UpdateError::Kind::Io);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

    EXPECT_TRUE(InstalledFileSource::resolve(std::nullopt).path().ok());  // this test program
    // An empty APPIMAGE names no file: the executable is the program.
    EXPECT_EQ(InstalledFileSource::resolve("", dir / "bin" / "telvar").path().error().kind(), UpdateError::Kind::Io);
    // With no second argument the running program is used, which on Linux is the file that
    // /proc/self/exe links to.
    EXPECT_EQ(InstalledFileSource::resolve("").path().value(), std::filesystem::canonical("/proc/self/exe"));
}

TEST(UpdateChecker, FillsThePlaceholdersInBothForms) {
    // The build metadata brings a "+" into the version. It must be written as %2B in the address,
    // since many servers read a bare "+" in a query as a space.
    auto checker = checker_for(PackageType::Deb, "1.0.0+5");
    // Parsing encodes the braces in the path but leaves them alone in the query and the fragment,
    // as the URL Standard does. This one address therefore holds both forms, `%7B%7Barch%7D%7D`
    // and `{{arch}}`, and each has to be replaced.
    const auto endpoint = net::Url::parse(
        "https://example.com/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}/latest.json"
        "?v={{current_version}}&t={{target}}-{{arch}}&b={{bundle_type}}#{{arch}}").value();
    EXPECT_EQ(substitute_placeholders(checker, endpoint),
              "https://example.com/linux/x86_64/1.0.0%2B5/deb/latest.json?v=1.0.0%2B5&t=linux-x86_64&b=deb"
              "#x86_64");

    // The override takes the place of `{{target}}` as it stands. An unknown package kind is
    // written out as the word "unknown", so the path keeps its number of segments.
    checker.platform_override = "my-target";
    checker.package_type = PackageType::Unknown;
    const auto plain = net::Url::parse("https://example.com/{{target}}/{{bundle_type}}?{{target}}").value();
    EXPECT_EQ(substitute_placeholders(checker, plain), "https://example.com/my-target/unknown?my-target");

    // An address without placeholders has to come back unchanged, with no second round of
    // encoding.
    const auto none = net::Url::parse("https://example.com/releases/latest/download/latest.json").value();
    EXPECT_EQ(substitute_placeholders(checker, none), none.href());
}

TEST(UpdateChecker, CandidatePlatformKeysFollowThePackageKind) {
    // The order of the keys is part of the contract: the entry for the package kind is tried
    // before the generic one. The first part comes from the platform and only the suffix from the
    // package kind, which is why Msi and Nsis still start with "linux" here. Unknown adds no
    // suffix and leaves one key.
    const struct {
        PackageType type;
        std::vector<std::string> keys;
    } cases[] = {
        {PackageType::AppImage, {"linux-x86_64-appimage", "linux-x86_64"}},
        {PackageType::Deb, {"linux-x86_64-deb", "linux-x86_64"}},
        {PackageType::Rpm, {"linux-x86_64-rpm", "linux-x86_64"}},
        {PackageType::Msi, {"linux-x86_64-msi", "linux-x86_64"}},
        {PackageType::Nsis, {"linux-x86_64-nsis", "linux-x86_64"}},
        {PackageType::Unknown, {"linux-x86_64"}},
    };
    for (const auto& c : cases) EXPECT_EQ(candidate_platform_keys(checker_for(c.type)), c.keys);
    auto checker = checker_for();
    // An override stands alone. The checker is of the AppImage kind, yet no "-appimage" key is
    // added and there is no generic key to fall back on.
    checker.platform_override = "linux-aarch64";
    EXPECT_EQ(candidate_platform_keys(checker), std::vector<std::string>{"linux-aarch64"});
}

// Runs the decision on a manifest given as JSON text.
Result<std::optional<AvailableUpdate>, UpdateError> evaluate(const UpdateChecker& checker, const std::string& text) {
    // The manifest is read from the parsed document before that document is moved into
    // evaluate_release, which keeps it for raw_json. Swapping the two steps would read from a
    // moved-from value.
    json raw = json::parse(text);
    auto manifest = read_release_manifest(raw);
    EXPECT_TRUE(manifest.ok()) << text;
    return evaluate_release(checker, std::move(manifest).value(), std::move(raw));
}

// The flat form has one address and one signature at the top and no `platforms`, so the version
// alone decides the result.
std::string flat_manifest(std::string_view version_text) {
    return R"({"version": ")" + std::string(version_text) + R"(", "url": "https://example.com/p", "signature": "s"})";
}

TEST(UpdateCheck, OffersOnlyNewerVersions) {
    // Everything is compared with the installed 0.21.0. A release candidate of the same version
    // ranks below it, a leading "v" is dropped, and the parts compare as numbers: 0.100.0 is newer
    // because 100 > 21, and 0.9.99 is older because 9 < 21. Build metadata makes 0.21.0+0 newer
    // than the bare version.
    const struct {
        const char* manifest_version;
        bool newer;
    } cases[] = {
        {"0.21.0-rc.1", false}, {"0.21.0", false},  {"v0.21.0", false},  {"0.21.0+1", true},
        {"0.21.1", true},       {"0.20.9", false},  {"v0.22.0", true},   {"1.0.0-alpha", true},
        {"0.21.0+0", true},     {"0.9.99", false},  {"0.100.0", true},
    };
    const auto checker = checker_for();
    for (const auto& c : cases) {
        const auto result = evaluate(checker, flat_manifest(c.manifest_version));
        // gtest evaluates the streamed message only when the assertion fails, so error() is not
        // called on a successful result.
        ASSERT_TRUE(result.ok()) << c.manifest_version << ": " << result.error().message();
        EXPECT_EQ(result->has_value(), c.newer) << c.manifest_version;
    }
}

TEST(UpdateCheck, BuildMetadataTakesPartInTheOrder) {
    // Semantic Versioning leaves build metadata out of precedence, but here it breaks ties. No
    // metadata ranks lowest, so 1.0.0+1 is not replaced by 1.0.0. Numeric parts compare by value
    // (2 < 10), with extra leading zeros ranking higher on a tie (1 < 01). A number ranks below a
    // word (9 < a), and a longer list above its own beginning (a < a.1).
    const struct {
        const char* installed;
        const char* manifest_version;
        bool newer;
    } cases[] = {
        {"1.0.0+1", "1.0.0+2", true},   {"1.0.0+2", "1.0.0+1", false}, {"1.0.0+1", "1.0.0+01", true},
        {"1.0.0+0", "1.0.0+00", true},  {"1.0.0+2", "1.0.0+10", true}, {"1.0.0+9", "1.0.0+a", true},
        {"1.0.0+a", "1.0.0+a.1", true}, {"1.0.0+b", "1.0.0+a", false}, {"1.0.0+1", "1.0.0", false},
    };
    for (const auto& c : cases) {
        const auto result = evaluate(checker_for(PackageType::AppImage, c.installed), flat_manifest(c.manifest_version));
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(result->has_value(), c.newer) << c.installed << " -> " << c.manifest_version;
    }
}

TEST(UpdateCheck, AllowingDowngradesOffersAnyOtherVersion) {
    // With downgrades allowed the question changes from "newer" to "different": 0.20.0 and
    // 0.21.0-rc.1 are offered although both rank below 0.21.0. Only the installed version itself
    // gives no update.
    auto checker = checker_for();
    checker.allow_downgrades = true;
    for (const char* v : {"0.20.0", "0.21.0+1", "0.21.0-rc.1", "0.22.0"}) {
        const auto result = evaluate(checker, flat_manifest(v));
        ASSERT_TRUE(result.ok());
        EXPECT_TRUE(result->has_value()) << v;
    }
    EXPECT_FALSE(evaluate(checker, flat_manifest("0.21.0")).value().has_value());
}

TEST(UpdateCheck, ChoosesThePlatformEntry) {
    // nlohmann's objects sort their keys, so the place of an entry in the text cannot decide the
    // choice; the order of the candidate keys does. Rpm has no entry of its own and takes the
    // generic one, not the one for deb.
    const std::string both = R"({"version": "0.22.0", "platforms": {
        "linux-x86_64-appimage": {"url": "https://example.com/appimage", "signature": "A"},
        "linux-x86_64": {"url": "https://example.com/generic", "signature": "G"},
        "linux-x86_64-deb": {"url": "https://example.com/deb", "signature": "D"}}})";
    const std::string generic_only = R"({"version": "0.22.0", "platforms": {
        "linux-x86_64": {"url": "https://example.com/generic", "signature": "G"}}})";
    const struct {
        PackageType type;
        const std::string& manifest;
        const char* url;
    } cases[] = {
        {PackageType::AppImage, both, "https://example.com/appimage"},
        {PackageType::Deb, both, "https://example.com/deb"},
        {PackageType::Rpm, both, "https://example.com/generic"},
        {PackageType::Unknown, both, "https://example.com/generic"},
        {PackageType::AppImage, generic_only, "https://example.com/generic"},
    };
    for (const auto& c : cases) {
        const auto result = evaluate(checker_for(c.type), c.manifest);
        // The value is tested only after ok(), because an error result has nothing to look into.
        ASSERT_TRUE(result.ok() && result->has_value()) << package_type_name(c.type);
        EXPECT_EQ((*result)->download_url.href(), c.url) << package_type_name(c.type);
    }
}

TEST(UpdateCheck, FailsWithoutAnEntryEvenWhenNothingIsNewer) {
    const std::string fallback =
        "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were found in the response "
        "`platforms` object";
    // The lookup comes before the version decision: the rows with 0.21.0 and 0.20.0 fail although
    // neither would be offered. The first row shows that a top-level `url` does not help once
    // `platforms` is present, and the last that keys are case-sensitive.
    const struct {
        std::string manifest;
        const char* error;
    } cases[] = {
        {R"({"version": "0.22.0", "url": "https://example.com/top", "signature": "s",
             "platforms": {"darwin-x86_64": {"url": "https://example.com/mac", "signature": "M"}}})", nullptr},
        {R"({"version": "0.21.0", "platforms": {"windows-x86_64": {"url": "https://a.example/", "signature": "s"}}})",
         nullptr},
        {R"({"version": "0.20.0", "platforms": {}})", nullptr},
        {R"({"version": "0.22.0", "platforms": {"Linux-x86_64": {"url": "https://a.example/", "signature": "s"}}})",
         nullptr},
    };
    for (const auto& c : cases) {
        const auto result = evaluate(checker_for(), c.manifest);
        ASSERT_FALSE(result.ok()) << c.manifest;
        EXPECT_EQ(result.error().message(), fallback);
    }
    auto unknown = checker_for(PackageType::Unknown);
    EXPECT_EQ(evaluate(unknown, R"({"version": "0.22.0", "platforms": {}})").error().message(),
              "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response `platforms` object");
    // With an override the message names the one platform that was asked for instead of a list.
    // The "-appimage" entry is not tried, although the checker is of that kind.
    auto targeted = checker_for();
    targeted.platform_override = "linux-x86_64";
    const auto lacking = evaluate(targeted, R"({"version": "0.22.0", "platforms": {
        "linux-x86_64-appimage": {"url": "https://a.example/", "signature": "s"}}})");
    EXPECT_EQ(lacking.error().message(), "the platform `linux-x86_64` was not found in the response `platforms` object");
}

TEST(UpdateCheck, FillsTheAvailableUpdate) {
    auto checker = checker_for();
    checker.headers = {{"X-Channel", "beta"}};
    // This timeout belongs to the check. It must not reach the download, as the empty timeout
    // further down shows, whereas the headers are handed on.
    checker.timeout = std::chrono::milliseconds(5000);
    const auto result = evaluate(checker, R"({"version": "v0.22.0", "notes": "New", "pub_date": "2020-06-22T19:25:57Z",
        "zeta": {"b": 1, "a": 2}, "platforms": {"linux-x86_64": {"url": "https://example.com/p", "signature": "SIG"}}})");
    ASSERT_TRUE(result.ok() && result->has_value());
    const AvailableUpdate& u = **result;
    // The version loses its "v" here, while raw_json keeps the text "v0.22.0" as the manifest had
    // it.
    EXPECT_EQ(u.version, "0.22.0");
    EXPECT_EQ(u.current_version, "0.21.0");
    EXPECT_EQ(u.notes, "New");
    ASSERT_TRUE(u.date.has_value());
    EXPECT_EQ(format_rfc3339(*u.date), "2020-06-22T19:25:57Z");
    // This is the bare target, not the key "linux-x86_64" under which the entry was found.
    EXPECT_EQ(u.target, "linux");
    EXPECT_EQ(u.download_url.href(), "https://example.com/p");
    EXPECT_EQ(u.signature, "SIG");
    // The whole document is kept, including members the updater does not know, such as `zeta`. The
    // keys come out sorted because nlohmann's default object is an ordered map, so the text need
    // not match the server's byte for byte.
    EXPECT_EQ(u.raw_json.dump(),
              R"({"notes":"New","platforms":{"linux-x86_64":{"signature":"SIG","url":"https://example.com/p"}},)"
              R"("pub_date":"2020-06-22T19:25:57Z","version":"v0.22.0","zeta":{"a":2,"b":1}})");
    EXPECT_EQ(u.headers, (HeaderList{{"X-Channel", "beta"}}));
    EXPECT_FALSE(u.timeout.has_value());
    EXPECT_FALSE(u.proxy.has_value());
    EXPECT_EQ(u.installed_file_path, "/opt/TELVAR.AppImage");
    EXPECT_EQ(u.pubkey, "KEY");
}

}  // namespace
}  // namespace telvar::update
