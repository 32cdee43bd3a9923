// tools/release on the packages of this build: what it writes verifies with
// the program's own verifier and with minisign, the program's update check
// takes the manifest from a local HTTPS server, and what must not be
// published is refused before anything is signed.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "support.hpp"
#include "update/checker.hpp"
#include "update/download.hpp"
#include "update/minisign.hpp"

namespace telvar::update {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Version and directory come in as build macros, and the three paths are put together from them,
// so they must follow the names the packaging gives its files: x86_64 for the AppImage and the
// RPM, amd64 for the Debian package, and a release number of 1 in the RPM's name. A renamed
// package shows up as missing in SetUp.
const std::string kVersion = TELVAR_PACKAGE_VERSION;
const std::string kDir = TELVAR_PACKAGE_DIR;
const std::string kAppImage = kDir + "/TELVAR-" + kVersion + "-x86_64.AppImage";
const std::string kDeb = kDir + "/telvar_" + kVersion + "_amd64.deb";
const std::string kRpm = kDir + "/telvar-" + kVersion + "-1.x86_64.rpm";

// Makes one shell word out of any text. Inside single quotes only the quote itself is special, so
// each one closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
// Empty text gives '', which still counts as an argument.
std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The status stays -1 when the command could not be started or did not exit by itself, so it can
// never pass for a real exit code.
struct Outcome {
    int status = -1;
    std::string output;  // standard output and error together
};

Outcome shell(const std::string& command) {
    Outcome outcome;
    FILE* pipe = popen((command + " 2>&1 </dev/null").c_str(), "r");
    if (!pipe) return outcome;
    char buf[4096];
    // Reads to the end before closing the pipe; a command that prints more than the pipe holds
    // would otherwise not get to finish its output.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) outcome.output.append(buf, n);
    const int status = pclose(pipe);
    // Death by a signal has no exit code and is reported as -1, so a crash is not mistaken for the
    // tool's refusal with 1.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

// Each test gets its own key pair and an output directory below the root of the local HTTPS
// server, then runs the tool through release(). What the tool writes can therefore be fetched at
// once under /download, the same address it is told to put into the manifest.
class ReleaseTool : public test::ReleaseServerTest {
protected:
    void SetUp() override {
        ReleaseServerTest::SetUp();
        // A missing package is a fatal failure here, so the test body does not run and the tool is
        // not blamed for it.
        for (const auto& p : {kAppImage, kDeb, kRpm})
            ASSERT_TRUE(fs::exists(p)) << p << " is missing: the packages_build test makes it";
        key_ = test::make_minisign_key(dir_.path(), "release");
        out_ = root_ / "download";
    }

    // The defaults describe a release that succeeds, so release({}) is the good run and a test
    // names only what it changes. The key files and output path are optional because their
    // defaults belong to the fixture object and are filled in by release().
    struct Args {
        std::string appimage = kAppImage, deb = kDeb, rpm = kRpm;
        std::vector<std::string> extra = {};
        std::optional<std::string> key = std::nullopt, pubkey = std::nullopt, out = std::nullopt;
    };
    Outcome release(const Args& a) const {
        std::string command = quote(std::string(TELVAR_SOURCE_DIR) + "/tools/release");
        const std::vector<std::string> args{"--key",      a.key.value_or(key_.secret_file.string()),
                                            "--pubkey",   a.pubkey.value_or(key_.public_file.string()),
                                            "--base-url", url("/download"),
                                            "--appimage", a.appimage,
                                            "--deb",      a.deb,
                                            "--rpm",      a.rpm,
                                            "--out",      a.out.value_or(out_.string()),
                                            "--notes",    "Fixes and a new tray menu."};
        for (const auto& arg : args) command += " " + quote(arg);
        // The extra arguments come last on purpose: a test can repeat an option such as --base-url
        // and counts on the later value replacing the one given above.
        for (const auto& arg : a.extra) command += " " + quote(arg);
        return shell(command);
    }

    test::MinisignKey key_;
    fs::path out_;
};

TEST_F(ReleaseTool, SignsEveryPackageSoTheProgramAndMinisignAcceptIt) {
    auto made = release({});
    ASSERT_EQ(made.status, 0) << made.output;
    const json manifest = json::parse(test::read_file(out_ / "latest.json"));
    EXPECT_EQ(manifest["version"], kVersion);
    EXPECT_EQ(manifest["notes"], "Fixes and a new tray menu.");
    EXPECT_TRUE(parse_rfc3339(manifest["pub_date"].get<std::string>()).ok()) << manifest["pub_date"];
    const json& platforms = manifest["platforms"];
    // Three packages make four entries, because the AppImage is listed twice: under the plain
    // platform name and under the one ending in -appimage.
    EXPECT_EQ(platforms.size(), 4u) << platforms.dump(2);
    EXPECT_EQ(platforms["linux-x86_64"], platforms["linux-x86_64-appimage"]);

    for (const auto& [key, file] : std::vector<std::pair<std::string, std::string>>{
             {"linux-x86_64-appimage", kAppImage}, {"linux-x86_64-deb", kDeb}, {"linux-x86_64-rpm", kRpm}}) {
        SCOPED_TRACE(key);
        const std::string name = fs::path(file).filename();
        const fs::path copy = out_ / name, sig = out_ / (name + ".sig");
        EXPECT_EQ(platforms[key]["url"], url("/download/" + name));
        const std::string signature = platforms[key]["signature"];
        // The manifest carries the whole .sig file in base64, not just the signature line, which
        // is why it can be decoded and parsed as a minisign file below.
        EXPECT_EQ(signature, test::base64(test::read_file(sig)));

        const std::string bytes = test::read_file(copy);
        // With the published copy equal to the package byte for byte, one buffer serves for the
        // checks of both.
        ASSERT_EQ(bytes, test::read_file(file));
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        auto verified = verify_release_signature({data, bytes.size()}, signature, key_.pubkey_text());
        EXPECT_TRUE(verified.ok()) << verified.error().message();
        auto parsed = parse_minisign_signature(decode_minisign_text(signature).value());
        ASSERT_TRUE(parsed.ok());
        // The case of the letters matters: minisign writes ED for a signature over the file's hash
        // and Ed for the older kind over the file itself.
        EXPECT_EQ(std::string(parsed->algorithm.begin(), parsed->algorithm.end()), "ED") << "pre-hashed";
        // The release it was signed for, machine-readable.
        const std::string target = key == "linux-x86_64-appimage" ? "linux-x86_64" : key;
        EXPECT_TRUE(parsed->trusted_comment.starts_with("timestamp:")) << parsed->trusted_comment;
        // Only the start and the end are compared, since the time in between differs from run to
        // run. The target is the manifest key, except that the AppImage is signed for plain
        // linux-x86_64 although it is also listed with the suffix.
        EXPECT_TRUE(parsed->trusted_comment.ends_with(" file:" + name + " version:" + kVersion + " target:" + target))
            << parsed->trusted_comment;
        // A second opinion from the minisign program itself, so a mistake shared by the release
        // tool and the program's verifier would not go unnoticed.
        EXPECT_EQ(test::run({"minisign", "-V", "-q", "-p", key_.public_file.string(), "-m", copy.string(), "-x",
                             sig.string()}),
                  0);

        std::string tampered = bytes;
        // Flipping one bit always changes the byte and keeps the size, so the refusal can only
        // come from the content.
        tampered[tampered.size() / 2] ^= 1;
        const auto* bad = reinterpret_cast<const std::uint8_t*>(tampered.data());
        auto refused = verify_release_signature({bad, tampered.size()}, signature, key_.pubkey_text());
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message(), "The signature verification failed");
    }
}

// Publishes once, then runs the update check for each kind of installation twice: from an older
// version, which must find the package of its own kind, and from the released version, which must
// find nothing. The first half needs the built version to be above 0.20.0.
TEST_F(ReleaseTool, TheUpdateCheckOfEveryKindFindsItsPackage) {
    auto made = release({});
    ASSERT_EQ(made.status, 0) << made.output;
    struct Case {
        PackageType installed;
        std::string package;
    };
    // An installation of unknown kind is expected to be offered the AppImage.
    for (const Case& c : {Case{PackageType::AppImage, kAppImage}, Case{PackageType::Deb, kDeb},
                          Case{PackageType::Rpm, kRpm}, Case{PackageType::Unknown, kAppImage}}) {
        SCOPED_TRACE(std::string(package_type_name(c.installed)));
        const json settings{{"endpoints", {url("/download/latest.json")}}, {"pubkey", key_.pubkey_text()}};
        for (const char* installed : {"0.20.0", kVersion.c_str()}) {
            auto checker = make_update_checker(settings, net::Version::parse(installed).value(), c.installed,
                                               InstalledFileSource::resolve("/opt/TELVAR.AppImage"));
            ASSERT_TRUE(checker.ok());
            auto found = check_for_update(checker.value());
            // Two layers are told apart here: ok() says the check itself worked, and the optional
            // inside says whether there is an update. Being up to date is a success with an empty
            // optional.
            ASSERT_TRUE(found.ok()) << found.error().message();
            if (std::string(installed) == kVersion) {
                EXPECT_FALSE(found->has_value()) << "the installed version is no update";
                continue;
            }
            ASSERT_TRUE(found->has_value());
            const AvailableUpdate& update = **found;
            EXPECT_EQ(update.version, kVersion);
            EXPECT_EQ(update.notes, "Fixes and a new tray menu.");
            EXPECT_EQ(update.download_url.href(), url("/download/" + fs::path(c.package).filename().string()));
            const std::string bytes = test::read_file(c.package);
            const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
            // Bound to this version and to the entry the check took.
            const auto verified = verify_release({data, bytes.size()}, update);
            EXPECT_TRUE(verified.ok()) << verified.error().message();
            // Bytes, signature and key stay the same and only the claimed version changes. The
            // signature still fits the bytes, so the error must come from comparing the version in
            // the signed comment.
            AvailableUpdate other = update;
            other.version = "99.0.0";
            EXPECT_EQ(verify_release({data, bytes.size()}, other).error().kind(),
                      UpdateError::Kind::SignedForOtherRelease);
        }
    }
}

TEST_F(ReleaseTool, RefusesWhatMustNotBePublished) {
    // The AppImage with its program rewritten by tools/`tool` PROGRAM `value`,
    // packed again behind the same runtime.
    auto repacked = [&](const std::string& name, const std::string& tool, const std::string& value) {
        const std::string file = (dir_.path() / (name + ".AppImage")).string();
        const std::string d = (dir_.path() / name).string();
        // Finds where the file system image starts behind the runtime, unpacks it, lets the tool
        // change the program, packs the tree again and joins the first bytes of the original, up
        // to that offset, with the new image. With set -e a failed step ends the script; otherwise
        // the status of the last cat would hide it.
        auto built = shell("set -e; off=$(" + quote(kAppImage) + " --appimage-offset); unsquashfs -q -o \"$off\" -d " +
                           quote(d) + " " + quote(kAppImage) + " >/dev/null; " +
                           quote(std::string(TELVAR_SOURCE_DIR) + "/tools/" + tool) + " " +
                           quote(d + "/usr/bin/telvar") + " " + value + "; mksquashfs " + quote(d) + " " + quote(d + ".sqfs") +
                           " -root-owned -noappend -quiet -no-progress >/dev/null; head -c \"$off\" " +
                           quote(kAppImage) + " > " + quote(file) + "; cat " + quote(d + ".sqfs") + " >> " +
                           quote(file));
        // A lambda that returns a value cannot use a fatal assertion, so this one only records the
        // failure and the HasFailure() check after both calls stops the test.
        EXPECT_EQ(built.status, 0) << built.output;
        return file;
    };
    // An AppImage whose program was packaged for Debian, and one whose
    // program says it is another version than the package.
    const std::string mismarked = repacked("mismarked", "set-package-type", "DEB");
    const std::string misversioned = repacked("misversioned", "set-version", "0.99.0");
    ASSERT_FALSE(HasFailure());
    // Only the public half is used, paired with the fixture's own secret key.
    const auto other_key = test::make_minisign_key(dir_.path(), "other");
    auto previous = [&](const std::string& version) {
        // All these manifests are written while the case table is built, before any case runs, so
        // each version needs a file name of its own.
        const fs::path file = dir_.path() / ("previous-" + version + ".json");
        test::write_file(file, json{{"version", version}, {"platforms", json::object()}}.dump());
        return std::vector<std::string>{"--previous", file.string()};
    };

    // The manifest as the release endpoint serves it.
    fs::create_directories(root_ / "published");
    serve("published/latest.json", json{{"version", "v" + kVersion}}.dump());

    struct Case {
        const char* name;
        Args args;
        const char* refusal;  // nullptr: published
    };
    // Each refused case spoils one thing in an otherwise good release. The version cases follow
    // semantic version order: build metadata does not count, so the version with +1 is equal and
    // refused, while its -rc.1 is lower and may be followed by the release. A leading v changes
    // nothing, and 0.99.0 must stay above the built version.
    const std::vector<Case> cases{
        {"same version as published", {.extra = previous(kVersion)}, "is not newer than the published"},
        {"older than published", {.extra = previous("0.99.0")}, "is not newer than the published"},
        {"published with a v", {.extra = previous("v" + kVersion)}, "is not newer than the published"},
        {"published with build metadata", {.extra = previous(kVersion + "+1")}, "is not newer than the published"},
        {"same version as published online", {.extra = {"--previous", url("/published/latest.json")}},
         "is not newer than the published"},
        {"newer than a release candidate", {.extra = previous(kVersion + "-rc.1")}, nullptr},
        {"newer than the last release", {.extra = previous("0.20.9")}, nullptr},
        {"a .deb as the AppImage", {.appimage = kDeb}, "is not an AppImage"},
        {"an .rpm as the .deb", {.deb = kRpm}, "is not a Debian package"},
        {"a .deb as the .rpm", {.rpm = kDeb}, "is not an RPM package"},
        {"an AppImage marked DEB", {.appimage = mismarked}, "is marked DEB, not APP"},
        {"an AppImage whose program is another version", {.appimage = misversioned},
         "is version 0.99.0, not the package's"},
        {"another version", {.extra = {"--version", "0.99.0"}}, "the packages are version"},
        {"a key in the repository", {.key = std::string(TELVAR_SOURCE_DIR) + "/keys/release.pub.b64"},
         "inside the repository"},
        {"a key the programs do not carry", {.pubkey = other_key.public_file.string()},
         "then build and package again (tools/package)"},
        {"a plain http address", {.extra = {"--base-url", "http://127.0.0.1/download"}}, "must be an https address"},
        {"a date without offset", {.extra = {"--pub-date", "2026-01-02T03:04:05"}}, "RFC 3339"},
    };
    int n = 0;
    // Taken by copy because the output path is set per case. A directory of its own keeps the
    // manifest of a published case from being seen by the next one.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir_.path() / ("out" + std::to_string(n++));
        c.args.out = out.string();
        auto result = release(c.args);
        if (!c.refusal) {
            EXPECT_EQ(result.status, 0) << result.output;
            EXPECT_TRUE(fs::exists(out / "latest.json"));
            continue;
        }
        EXPECT_EQ(result.status, 1) << result.output;
        EXPECT_NE(result.output.find(c.refusal), std::string::npos) << result.output;
        EXPECT_FALSE(fs::exists(out / "latest.json"));
        std::error_code error;
        // The directory may not exist after a refusal. With the error code given, the iterator
        // then equals the end and the loop does nothing instead of throwing.
        for (const auto& e : fs::directory_iterator(out, error))
            EXPECT_NE(e.path().extension(), ".sig") << "signed although refused: " << e.path();
    }
}

// tools/set-version rewrites only a file with exactly one stamp, and only
// with a version that fits it; a refused file is left as it was.
TEST_F(ReleaseTool, SetVersionRefusesWhatItCannotStampSoundly) {
    // The real program serves as the file with exactly one stamp; writing it twice in a row gives
    // the case with two.
    const std::string program = test::read_file(std::string(TELVAR_BINARY_DIR) + "/telvar");
    struct Case {
        const char* name;
        std::string content;
        std::string version;
        const char* error;
    };
    // The long version is 6 characters plus 59, so 65, one more than the stamp takes. It is
    // otherwise a well-formed version, so only its length can be the reason.
    const std::vector<Case> cases{
        {"not a version", program, "0.22", "not a semantic version"},
        {"too long for the stamp", program, "1.0.0-" + std::string(59, 'a'), "1 to 64 printable ASCII bytes"},
        {"no stamp", "just text", "0.22.0", "expected one version stamp, found 0"},
        {"two stamps", program + program, "0.22.0", "expected one version stamp, found 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir_.path() / "program";
        // Written anew for each case, so no case depends on what the one before it left.
        test::write_file(file, c.content);
        auto r = shell(quote(std::string(TELVAR_SOURCE_DIR) + "/tools/set-version") + " " + quote(file.string()) + " " +
                       quote(c.version));
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.output.find(c.error), std::string::npos) << r.output;
        // Compared as a plain condition, because EXPECT_EQ would print the whole program on a
        // failure.
        EXPECT_TRUE(test::read_file(file) == c.content) << "a refused file was changed";
    }
}

// No --previous is given in either run, so the published version named in the second run's message
// has to come from what the first run left behind.
TEST_F(ReleaseTool, RepublishingIntoTheSameDirectoryIsRefusedAndKeepsTheManifest) {
    ASSERT_EQ(release({}).status, 0);
    const std::string first = test::read_file(out_ / "latest.json");
    auto again = release({});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.output.find("version " + kVersion + " is not newer than the published " + kVersion),
              std::string::npos)
        << again.output;
    EXPECT_EQ(test::read_file(out_ / "latest.json"), first);
}

}  // namespace
}  // namespace telvar::update
