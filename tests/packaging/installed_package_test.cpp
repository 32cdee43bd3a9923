// The packages of this build as a user installs them: the .deb through
// dpkg into a scratch root (maintainer scripts included), the .rpm's
// payload, the AppImage through FUSE and through its extraction fallback.
// Each installed program is started against the local page server and asked
// through a real page how it was packaged.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "program_fixture.hpp"

namespace telvar::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string kVersion = TELVAR_PACKAGE_VERSION;
std::string package_dir() { return TELVAR_PACKAGE_DIR; }
std::string deb_file() { return package_dir() + "/telvar_" + kVersion + "_amd64.deb"; }
std::string rpm_file() { return package_dir() + "/telvar-" + kVersion + "-1.x86_64.rpm"; }
std::string appimage_file() { return package_dir() + "/TELVAR-" + kVersion + "-x86_64.AppImage"; }

// dpkg, lintian and the AppImage runtime take minutes on a loaded machine.
CommandResult sh(const std::string& script, std::map<std::string, std::optional<std::string>> env = {},
                 std::chrono::milliseconds timeout = 300s) {
    SpawnOptions options;
    options.argv = {"/bin/sh", "-c", script};
    options.env = std::move(env);
    return run_command(options, timeout);
}

std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string trim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The value of `key` in the [Desktop Entry] group of a desktop file.
std::string desktop_value(const std::string& file, const std::string& key) {
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return "";
}

class InstalledPackage : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        root_ = home_->path() + "/root";
        for (const std::string& p : {deb_file(), rpm_file(), appimage_file()})
            ASSERT_TRUE(fs::exists(p)) << p << " is missing: the packages_build test makes it";
    }

    // dpkg installs the package into the scratch root and runs its
    // maintainer scripts there. The root's package database is a copy of
    // this machine's, so the package's dependencies must name packages that
    // are really installed here (the test build needs them all).
    void dpkg_install() {
        fs::create_directories(root_ + "/var/lib/dpkg/updates");
        fs::create_directories(root_ + "/var/lib/dpkg/info");
        fs::copy_file("/var/lib/dpkg/status", root_ + "/var/lib/dpkg/status");
        auto r = sh("dpkg --root=" + quote(root_) + " --force-script-chrootless --log=/dev/null -i " +
                    quote(deb_file()));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

    // xdg-mime in an XDG environment that knows only the scratch root.
    std::string default_scheme_handler() const {
        const std::string& h = home_->path();
        auto r = sh("xdg-mime query default x-scheme-handler/telvar",
                    {{"XDG_DATA_DIRS", root_ + "/usr/share"},
                     {"XDG_DATA_HOME", h + "/data"},
                     {"XDG_CONFIG_HOME", h + "/config"},
                     {"XDG_CONFIG_DIRS", h + "/no-config-dirs"},
                     {"XDG_CURRENT_DESKTOP", std::nullopt},
                     {"DESKTOP_SESSION", std::nullopt},
                     {"HOME", h}});
        return trim(r.out);
    }

    // Starts `program`, whose page asks for the bundle type and version;
    // returns the two answers and checks the window's class against the
    // desktop entry's StartupWMClass.
    std::pair<json, json> ask_program(const std::vector<std::string>& argv, const std::string& desktop_entry,
                                      const std::string& tag) {
        const json calls = json::array({{"plugin:app|bundle_type", json::object()},
                                        {"plugin:app|version", json::object()}});
        set_root(scenario_url(own_origin(), {{"tag", tag}, {"calls", calls.dump()}}));
        std::vector<std::string> args(argv.begin() + 1, argv.end());
        program_ = start(argv[0], args);
        auto done = wait_report([&](const json& r) { return r.value("type", "") == "calls-done" && r["tag"] == tag; });
        EXPECT_FALSE(done.is_null()) << "the page did not finish: " << program_->stderr_text();
        auto results = reports_of("call", tag);
        if (results.size() != 2) {
            ADD_FAILURE() << "expected two answers, got " << results.size();
            return {};
        }
        const std::string wid = find_window(program_->pid());
        EXPECT_FALSE(wid.empty()) << "no window of the installed program";
        if (!wid.empty()) {
            auto xprop = run_tool({"/usr/bin/xprop", "-id", wid, "WM_CLASS"});
            EXPECT_TRUE(xprop.ok()) << xprop.failure();
            // WM_CLASS(STRING) = "instance", "class"
            std::smatch m;
            const std::string out = xprop.out;
            if (!std::regex_search(out, m, std::regex("\"([^\"]*)\", \"([^\"]*)\"")))
                ADD_FAILURE() << "no WM_CLASS: " << out << xprop.err;
            else
                EXPECT_EQ(desktop_value(desktop_entry, "StartupWMClass"), m[2].str())
                    << "the desktop entry must name the class of the window the program really maps";
        }
        return {results[0]["value"], results[1]["value"]};
    }

    std::string root_;
    std::unique_ptr<ChildProcess> program_;
};

TEST_F(InstalledPackage, DebInstallsWithDpkgAndClaimsTheSchemeUntilRemoved) {
    EXPECT_EQ(default_scheme_handler(), "");
    // The icon theme as hicolor-icon-theme installs it, so the maintainer
    // script has a cache to refresh.
    const std::string hicolor = root_ + "/usr/share/icons/hicolor";
    fs::create_directories(hicolor);
    fs::copy_file("/usr/share/icons/hicolor/index.theme", hicolor + "/index.theme");
    dpkg_install();
    const std::string entry = root_ + "/usr/share/applications/com.telvar.app.desktop";
    auto validate = sh("desktop-file-validate " + quote(entry));
    EXPECT_EQ(validate.status, 0) << validate.out << validate.err;
    EXPECT_EQ(validate.out + validate.err, "");
    struct Key {
        const char* key;
        const char* value;
    };
    for (const Key& k : {Key{"Name", "TELVAR"}, Key{"Exec", "telvar %u"}, Key{"Icon", "com.telvar.app"},
                         Key{"MimeType", "x-scheme-handler/telvar;"}, Key{"Type", "Application"},
                         Key{"Categories", "Network;InstantMessaging;Chat;"}})
        EXPECT_EQ(desktop_value(entry, k.key), k.value) << k.key;
    for (const char* size : {"32x32", "128x128", "256x256"})
        EXPECT_TRUE(fs::is_regular_file(root_ + "/usr/share/icons/hicolor/" + size + "/apps/com.telvar.app.png"))
            << size;
    auto metainfo = sh("appstreamcli validate --no-net " + quote(root_ + "/usr/share/metainfo/com.telvar.app.metainfo.xml"));
    EXPECT_EQ(metainfo.status, 0) << metainfo.out << metainfo.err;

    // The maintainer script refreshed the desktop database: the scheme
    // resolves to the entry.
    EXPECT_EQ(default_scheme_handler(), "com.telvar.app.desktop");
    EXPECT_NE(read_file(hicolor + "/icon-theme.cache").find("com.telvar.app"), std::string::npos)
        << "the icon cache was not refreshed";

    auto removed = sh("dpkg --root=" + quote(root_) + " --force-script-chrootless --log=/dev/null -r telvar");
    ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
    EXPECT_FALSE(fs::exists(root_ + "/usr/bin/telvar"));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(default_scheme_handler(), "") << "the removal left the scheme claimed";
    EXPECT_EQ(read_file(hicolor + "/icon-theme.cache").find("com.telvar.app"), std::string::npos)
        << "the icon cache still names the removed icons";
}

TEST_F(InstalledPackage, TheInstalledDebProgramTellsThePageItIsADeb) {
    dpkg_install();
    auto [type, version] = ask_program({root_ + "/usr/bin/telvar"},
                                       root_ + "/usr/share/applications/com.telvar.app.desktop", "deb");
    EXPECT_EQ(type, "deb");
    EXPECT_EQ(version, kVersion);
}

// ICU's and libsodium's sonames differ between distributions and releases:
// the packages carry them privately, found through the program's run path,
// and name neither. The rest is declared with names Debian 12 and 13 share.
const char* const kPrivateLibraries[] = {"libicuuc.so.72", "libicudata.so.72", "libsodium.so.23"};

TEST_F(InstalledPackage, DebDeclaresWhatTheProgramLinksAndPassesLintian) {
    const std::string x = home_->path() + "/x";
    ASSERT_EQ(sh("dpkg-deb -x " + quote(deb_file()) + " " + quote(x)).status, 0);
    const std::string depends = sh("dpkg-deb -f " + quote(deb_file()) + " Depends").out;
    // The program and its update module, which brings the update's libraries.
    const std::string needed = sh("readelf -d " + quote(x + "/usr/bin/telvar") + " " +
                                  quote(x + "/usr/lib/telvar/libtelvar-update.so")).out;
    auto declares = [&](const std::string& package) {
        return std::regex_search(depends, std::regex("(^|, )" + package + "( |,|$)"));
    };
    struct Library {
        const char* soname;
        const char* package;
    };
    for (const Library& l : {Library{"libwebkit2gtk-4.1.so.0", "libwebkit2gtk-4.1-0"},
                             Library{"libgtk-3.so.0", "libgtk-3-0"}, Library{"libcurl.so.4", "libcurl4"},
                             Library{"libarchive.so.13", "libarchive13"}}) {
        const bool linked = needed.find(std::string("[") + l.soname + "]") != std::string::npos;
        EXPECT_EQ(declares(l.package), linked) << l.package << " in Depends: " << depends;
    }
    EXPECT_FALSE(std::regex_search(depends, std::regex("libicu|libsodium"))) << depends;
    for (const char* soname : kPrivateLibraries)
        EXPECT_TRUE(fs::is_regular_file(x + "/usr/lib/telvar/private/" + soname)) << soname;
    EXPECT_NE(needed.find("$ORIGIN/../lib/telvar/private"), std::string::npos) << needed;
    EXPECT_TRUE(needed.find("[libwebkit2gtk-4.1.so.0]") != std::string::npos) << needed;
    EXPECT_EQ(trim(sh("dpkg-deb -f " + quote(deb_file()) + " Recommends").out),
              "libayatana-appindicator3-1, xdg-utils, pkexec | sudo");
    EXPECT_EQ(trim(sh("dpkg-deb -f " + quote(deb_file()) + " Version").out), kVersion);

    auto lintian = sh("lintian --tag-display-limit 0 " + quote(deb_file()) + " 2>&1", {}, 600s);
    std::istringstream lines(lintian.out);
    for (std::string line; std::getline(lines, line);)
        EXPECT_FALSE(line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) << line;
}

TEST_F(InstalledPackage, TheRpmPayloadIsTheInstallationAndItsProgramTellsThePageItIsAnRpm) {
    auto listed = sh("rpm -qlp " + quote(rpm_file()));
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::set<std::string> files;
    std::istringstream in(listed.out);
    for (std::string line; std::getline(in, line);) files.insert(line);
    for (const char* f : {"/usr/bin/telvar", "/usr/lib/telvar/webext/libtelvar-webext.so",
                          "/usr/lib/telvar/libtelvar-update.so", "/usr/share/applications/com.telvar.app.desktop",
                          "/usr/share/metainfo/com.telvar.app.metainfo.xml",
                          "/usr/share/icons/hicolor/256x256/apps/com.telvar.app.png"})
        EXPECT_EQ(files.count(f), 1u) << f << " not in the rpm: " << listed.out;
    const std::string requires_ = sh("rpm -qp --requires " + quote(rpm_file())).out;
    for (const char* soname : {"libwebkit2gtk-4.1.so.0()(64bit)", "libgtk-3.so.0()(64bit)", "libcurl.so.4()(64bit)"})
        EXPECT_NE(requires_.find(soname), std::string::npos) << soname;
    EXPECT_FALSE(std::regex_search(requires_, std::regex("libicu|libsodium|\\(CURL_"))) << requires_;
    const std::string provides = sh("rpm -qp --provides " + quote(rpm_file())).out;
    EXPECT_FALSE(std::regex_search(provides, std::regex("\\.so"))) << "private libraries must provide nothing: "
                                                                   << provides;
    EXPECT_EQ(files.count("/usr/lib/telvar/private/libsodium.so.23"), 1u) << listed.out;
    auto rpmlint = sh("rpmlint " + quote(rpm_file()) + " 2>&1", {}, 120s);
    std::istringstream lint(rpmlint.out);
    for (std::string line; std::getline(lint, line);)
        EXPECT_EQ(line.find(": E: "), std::string::npos) << line;
    EXPECT_NE(sh("rpm -qp --recommends " + quote(rpm_file())).out.find("libayatana-appindicator3.so.1"),
              std::string::npos);
    const std::string scripts = sh("rpm -qp --scripts " + quote(rpm_file())).out;
    EXPECT_NE(scripts.find("postinstall scriptlet"), std::string::npos) << scripts;
    EXPECT_NE(scripts.find("update-desktop-database"), std::string::npos) << scripts;

    fs::create_directories(root_);
    auto unpacked = sh("rpm2archive - < " + quote(rpm_file()) + " | tar -xzf - -C " + quote(root_));
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    auto [type, version] = ask_program({root_ + "/usr/bin/telvar"},
                                       root_ + "/usr/share/applications/com.telvar.app.desktop", "rpm");
    EXPECT_EQ(type, "rpm");
    EXPECT_EQ(version, kVersion);
}

// cmake --install alone, under a prefix of its own: the program finds its
// extension beside itself (a working page bridge shows it) and the desktop
// files sit where the freedesktop standards look for them.
TEST_F(InstalledPackage, AnInstallationUnderAnyPrefixRuns) {
    const std::string prefix = home_->path() + "/opt/telvar";
    auto installed = sh("cmake --install " + quote(TELVAR_BINARY_DIR) + " --prefix " + quote(prefix));
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    for (const char* f : {"/bin/telvar", "/lib/telvar/webext/libtelvar-webext.so", "/lib/telvar/libtelvar-update.so",
                          "/share/applications/com.telvar.app.desktop", "/share/metainfo/com.telvar.app.metainfo.xml",
                          "/share/icons/hicolor/32x32/apps/com.telvar.app.png",
                          "/share/icons/hicolor/128x128/apps/com.telvar.app.png",
                          "/share/icons/hicolor/256x256/apps/com.telvar.app.png", "/share/man/man1/telvar.1"})
        EXPECT_TRUE(fs::is_regular_file(prefix + f)) << f;
    auto [type, version] =
        ask_program({prefix + "/bin/telvar"}, prefix + "/share/applications/com.telvar.app.desktop", "prefix");
    EXPECT_EQ(type, "appimage") << "an unpackaged build keeps the marker it was built with";
    EXPECT_EQ(version, kVersion);
}

// ---- AppImage ---------------------------------------------------------------

struct AppImageMode {
    const char* name;
    bool hide_fuse;            // run where /dev/fuse cannot mount
    const char* appdir_prefix;  // what APPDIR's name starts with
};

void PrintTo(const AppImageMode& mode, std::ostream* os) { *os << mode.name; }

class AppImageStart : public InstalledPackage, public ::testing::WithParamInterface<AppImageMode> {};

// Entries of the test's TMPDIR that the runtime made.
std::vector<std::string> runtime_leftovers(const std::string& tmp) {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& e : fs::directory_iterator(tmp, error)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(".mount_telvar", 0) == 0 || name.rfind(".telvar-appimage-", 0) == 0) found.push_back(name);
    }
    return found;
}

bool mounted_below(const std::string& dir) {
    return read_file("/proc/self/mounts").find(" " + dir + "/.mount_telvar") != std::string::npos;
}

TEST_P(AppImageStart, TheProgramRunsFromTheImageAndLeavesNothingBehind) {
    const AppImageMode& mode = GetParam();
    const std::string tmp = home_->path() + "/tmp";
    if (!mode.hide_fuse && access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "no usable /dev/fuse here; the extraction case covers this machine";
    std::vector<std::string> argv{appimage_file()};
    if (mode.hide_fuse) {
        // A mount namespace of the test's own where /dev/fuse is /dev/null:
        // the mount fails as it does where FUSE is missing. Without root the
        // namespace comes with a user namespace of its own.
        argv = {"/usr/bin/unshare", geteuid() == 0 ? "-m" : "-rm", "/bin/sh", "-c",
                "mount --bind /dev/null /dev/fuse && exec \"$0\"", appimage_file()};
    }
    // The desktop entry at the AppDir's root is the one the runtime shows.
    const std::string entry = home_->path() + "/com.telvar.app.desktop";
    ASSERT_EQ(sh("unsquashfs -o \"$(" + quote(appimage_file()) + " --appimage-offset)\" -cat " + quote(appimage_file()) +
                 " com.telvar.app.desktop > " + quote(entry))
                  .status,
              0);
    auto [type, version] = ask_program(argv, entry, mode.name);
    EXPECT_EQ(type, "appimage");
    EXPECT_EQ(version, kVersion);

    // The program itself runs from the image, in the runtime's process.
    std::error_code error;
    const std::string exe = fs::read_symlink("/proc/" + std::to_string(program_->pid()) + "/exe", error).string();
    // Seen from a chroot, the file of a process in a mount namespace of its
    // own is named from the machine's root: the chroot's path comes first.
    const auto at = exe.find(tmp + "/" + mode.appdir_prefix);
    EXPECT_NE(at, std::string::npos) << exe;
    const std::string environ = read_file("/proc/" + std::to_string(program_->pid()) + "/environ");
    EXPECT_NE(environ.find(std::string("APPIMAGE=") + appimage_file() + '\0'), std::string::npos);
    EXPECT_NE(environ.find("APPDIR=" + tmp + "/" + mode.appdir_prefix), std::string::npos);
    auto leftovers = runtime_leftovers(tmp);
    ASSERT_EQ(leftovers.size(), 1u);
    if (mode.hide_fuse) {
        struct stat st{};
        ASSERT_EQ(stat((tmp + "/" + leftovers[0]).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << "the extracted copy must be private";
    } else {
        EXPECT_TRUE(mounted_below(tmp));
    }

    // Even a program killed outright has its mount or copy removed.
    program_->send_signal(SIGKILL);
    program_->wait_exit();
    const auto end = std::chrono::steady_clock::now() + kWaitDeadline;
    while ((!runtime_leftovers(tmp).empty() || mounted_below(tmp)) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(runtime_leftovers(tmp).empty()) << runtime_leftovers(tmp).front();
    EXPECT_FALSE(mounted_below(tmp));
}

INSTANTIATE_TEST_SUITE_P(Modes, AppImageStart,
                         ::testing::Values(AppImageMode{"fuse", false, ".mount_telvar"},
                                           AppImageMode{"extracted", true, ".telvar-appimage-"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The AppImage in a mount namespace where this machine's copies of every
// library it bundles, WebKit's processes, the GIO modules and the GdkPixbuf
// loaders are hidden: the program still starts, its web process runs the
// page and the bridge answers, all from the image.
TEST_F(InstalledPackage, TheAppImageRunsWithNoneOfItsLibrariesOnTheSystem) {
    const std::string a = quote(appimage_file());
    auto listed = sh("unsquashfs -l -o \"$(" + a + " --appimage-offset)\" " + a + " usr/lib/telvar/lib");
    ASSERT_EQ(listed.status, 0) << listed.err;
    const std::string libdir = "/usr/lib/x86_64-linux-gnu";
    std::vector<std::string> argv{TELVAR_HIDE_FILES};
    std::set<std::string> hidden;
    std::istringstream in(listed.out);
    for (std::string line; std::getline(in, line);) {
        const auto slash = line.rfind('/');
        if (line.find("/usr/lib/telvar/lib/") == std::string::npos || slash == std::string::npos) continue;
        std::error_code error;
        const fs::path system = fs::canonical(libdir + "/" + line.substr(slash + 1), error);
        if (!error) hidden.insert(system.string());
    }
    ASSERT_GT(hidden.size(), 100u) << "the AppImage bundles few of this machine's libraries: " << listed.out;
    for (const char* name : {"libgtk-3.so.0", "libwebkit2gtk-4.1.so.0", "libglib-2.0.so.0", "libicuuc.so.72",
                             "libsodium.so.23", "libcurl.so.4"})
        EXPECT_EQ(hidden.count(fs::canonical(libdir + "/" + name).string()), 1u) << name << " is not bundled";
    argv.insert(argv.end(), hidden.begin(), hidden.end());
    for (const char* dir : {"/webkit2gtk-4.1", "/gio/modules", "/gdk-pixbuf-2.0"}) argv.push_back(libdir + dir);
    argv.push_back("--");
    // Without root the namespace is a user namespace's, where FUSE cannot mount.
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
        argv.insert(argv.end(), {"/usr/bin/env", "APPIMAGE_EXTRACT_AND_RUN=1"});
    argv.push_back(appimage_file());

    const std::string entry = home_->path() + "/com.telvar.app.desktop";
    ASSERT_EQ(sh("unsquashfs -o \"$(" + a + " --appimage-offset)\" -cat " + a + " com.telvar.app.desktop > " +
                 quote(entry))
                  .status,
              0);
    auto [type, version] = ask_program(argv, entry, "hidden");
    EXPECT_EQ(type, "appimage");
    EXPECT_EQ(version, kVersion);
    const std::string maps = read_file("/proc/" + std::to_string(program_->pid()) + "/maps");
    const std::string tmp = home_->path() + "/tmp/";
    std::istringstream lines(maps);
    bool webkit_from_image = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("libwebkit2gtk-4.1.so.0") != std::string::npos)
            webkit_from_image = webkit_from_image || line.find(tmp) != std::string::npos;
    }
    EXPECT_TRUE(webkit_from_image) << "WebKit is not the image's: " << maps;
    EXPECT_EQ(program_->stderr_text().find("error while loading shared libraries"), std::string::npos)
        << program_->stderr_text();
}

TEST(AppImageRuntime, ExtractsWhatSquashfsToolsReadAtItsOffset) {
    TempDir dir;
    const std::string a = quote(appimage_file());
    auto extracted = sh("cd " + quote(dir.path()) + " && " + a + " --appimage-extract");
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_EQ(extracted.out, "squashfs-root\n");
    auto reference = sh("unsquashfs -q -o \"$(" + a + " --appimage-offset)\" -d " + quote(dir.path() + "/ref") + " " + a +
                        " > /dev/null");
    ASSERT_EQ(reference.status, 0) << reference.err;
    auto diff = sh("diff -r --no-dereference " + quote(dir.path() + "/ref") + " " + quote(dir.path() + "/squashfs-root"));
    EXPECT_EQ(diff.status, 0) << diff.out << diff.err;

    // The AppDir's root: AppRun, the entry, its icon.
    const std::string root = dir.path() + "/squashfs-root";
    EXPECT_EQ(fs::status(root + "/AppRun").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_TRUE(fs::is_regular_file(root + "/com.telvar.app.desktop"));
    EXPECT_TRUE(fs::is_regular_file(root + "/com.telvar.app.png"));
    EXPECT_EQ(fs::read_symlink(root + "/.DirIcon"), "com.telvar.app.png");
    EXPECT_TRUE(fs::is_regular_file(root + "/usr/lib/telvar/webext/libtelvar-webext.so"));
    EXPECT_TRUE(fs::is_regular_file(root + "/usr/lib/telvar/libtelvar-update.so"));

    // A second extraction never writes into what is there.
    fs::remove(root + "/AppRun");
    auto again = sh("cd " + quote(dir.path()) + " && " + a + " --appimage-extract");
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("squashfs-root already exists"), std::string::npos) << again.err;
    EXPECT_FALSE(fs::exists(root + "/AppRun"));
}

// The runtime in front of an AppDir of the test's own: what AppRun gets and
// what comes back from it, in each way of starting.
TEST(AppImageRuntime, HandsArgumentsEnvironmentAndExitStatusThrough) {
    TempDir dir;
    const std::string d = dir.path();
    auto built = sh("set -e; cd " + quote(d) + "; mkdir AppDir; printf '%s\\n' '#!/bin/sh' "
                    "'printf \"%s|\" \"$APPDIR\" \"$APPIMAGE\" \"$OWD\" \"$@\"' 'cat \"$APPDIR/file\"' 'exit 7' "
                    "> AppDir/AppRun; chmod 755 AppDir/AppRun; echo inside > AppDir/file; "
                    "mksquashfs AppDir img -root-owned -noappend -quiet -no-progress >/dev/null; "
                    "head -c \"$(" + quote(appimage_file()) + " --appimage-offset)\" " + quote(appimage_file()) +
                    " > Tiny.AppImage; cat img >> Tiny.AppImage; chmod 755 Tiny.AppImage; mkdir work");
    ASSERT_EQ(built.status, 0) << built.err;
    struct Case {
        const char* name;
        std::string prefix;  // before the AppImage on the command line
        std::string option;  // the runtime's own option, if any
        const char* appdir;
    };
    const Case cases[] = {
        {"fuse", "", "", "/.mount_telvar"},
        {"extract by variable", "APPIMAGE_EXTRACT_AND_RUN=1 ", "", "/.telvar-appimage-"},
        {"extract by option", "", " --appimage-extract-and-run", "/.telvar-appimage-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "fuse" && access("/dev/fuse", R_OK | W_OK) != 0) continue;
        auto r = sh("cd " + quote(d + "/work") + " && " + c.prefix + "TMPDIR=" + quote(d) + " ../Tiny.AppImage" +
                    c.option + " 'one arg' --appimage-offset");
        EXPECT_EQ(r.status, 7) << r.err;
        std::vector<std::string> fields;
        std::istringstream in(r.out);
        for (std::string field; std::getline(in, field, '|');) fields.push_back(field);
        ASSERT_EQ(fields.size(), 6u) << r.out;
        EXPECT_EQ(fields[0].rfind(d + c.appdir, 0), 0u) << fields[0];
        EXPECT_EQ(fields[1], d + "/Tiny.AppImage");
        EXPECT_EQ(fields[2], d + "/work");
        EXPECT_EQ(fields[3], "one arg");
        EXPECT_EQ(fields[4], "--appimage-offset") << "only the first argument is the runtime's";
        EXPECT_EQ(fields[5], "inside\n");
        const auto end = std::chrono::steady_clock::now() + kWaitDeadline;
        while (!runtime_leftovers(d).empty() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(runtime_leftovers(d).empty());
    }
    auto unknown = sh(quote(d + "/Tiny.AppImage") + " --appimage-frobnicate");
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("unknown option: --appimage-frobnicate"), std::string::npos) << unknown.err;
}

TEST(AppImageRuntime, RefusesADamagedFileWithAMessage) {
    TempDir dir;
    const std::string offset = trim(sh(quote(appimage_file()) + " --appimage-offset").out);
    ASSERT_FALSE(offset.empty());
    struct Case {
        const char* name;
        std::string damage;  // shell commands on the copy "f"
        const char* message;
    };
    const Case cases[] = {
        {"no type-2 magic", "printf '\\000' | dd of=f bs=1 seek=9 conv=notrunc status=none",
         "no AppImage type-2 magic at offset 8"},
        {"no image", "head -c " + offset + " " + quote(appimage_file()) + " > f", "no squashfs image after the runtime"},
        {"squashfs magic", "printf 'xxxx' | dd of=f bs=1 seek=" + offset + " conv=notrunc status=none",
         "no squashfs image after the runtime"},
        {"truncated image", "head -c $((" + offset + " + 4096)) " + quote(appimage_file()) + " > f",
         "the squashfs image is truncated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = sh("cd " + quote(dir.path()) + " && rm -f f && cp " + quote(appimage_file()) + " f && " + c.damage +
                    " && chmod +x f && TMPDIR=" + quote(dir.path()) + " ./f");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(runtime_leftovers(dir.path()).empty());
    }
}

}  // namespace
}  // namespace telvar::test
