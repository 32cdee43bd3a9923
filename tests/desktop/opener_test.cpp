// The opener's decisions and its dealings with the desktop: the URL scope,
// the launcher list and how a launcher is started (recording fake launchers
// alone on PATH), and showing files through a FileManager1 service or the
// real desktop portal on a private session bus.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge/permission_set.hpp"
#include "desktop/child_environment.hpp"
#include "desktop/launcher.hpp"
#include "desktop/opener.hpp"
#include "harness.hpp"

namespace telvar::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ChildProcess;
using test::SpawnOptions;
using test::TempDir;

// Directory of the helper scripts, taken from a build macro. It has to be absolute: install()
// makes symbolic links to it, and a relative link target would be resolved from the link's own
// directory.
const std::string kSupport = TELVAR_TEST_SUPPORT_DIR;

// ---- decisions ---------------------------------------------------------------------

bridge::Scope scope_of(const json& allow, const json& deny = json::array()) {
    // Iterating a JSON object would yield its values, so even a single entry has to come wrapped
    // in an array. In the calls below the outer braces are the list of entries, the next pair is
    // one entry object, and the innermost pairs are its keys and values.
    bridge::Scope scope;
    for (const auto& v : allow) scope.allow.emplace_back(v);
    for (const auto& v : deny) scope.deny.emplace_back(v);
    return scope;
}

TEST(OpenerScope, TheProgramsScopeAdmitsWebMailAndPhoneAddressesOnly) {
    const auto set = bridge::build_permission_set();
    // The vector holds a pointer into `set`, so `set` must outlive each use of `scopes`. A missing
    // "opener" facility makes at() throw, which fails the test at this point.
    const std::vector<const bridge::Scope*> scopes{&set.facility_scopes.at("opener")};
    struct Case {
        std::string url;
        std::optional<std::string> with;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"https://example.org/a?b#c", std::nullopt, true},
        {"http://127.0.0.1:9/", std::nullopt, true},
        {"mailto:hello@example.org", std::nullopt, true},
        {"tel:+15550100", std::nullopt, true},
        {"file:///etc/passwd", std::nullopt, false},
        {"ftp://example.org/", std::nullopt, false},
        {"HTTPS://example.org/", std::nullopt, false},  // case-sensitive, over the whole text
        {"javascript:alert(1)", std::nullopt, false},
        {" https://example.org/", std::nullopt, false},
        {"https://example.org/", std::string("firefox"), false},  // no entry names a program
        {"https://example.org/", std::string(""), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " with " + c.with.value_or("(none)"));
        EXPECT_EQ(url_allowed(scopes, c.url, c.with), c.allowed);
    }
}

TEST(OpenerScope, EntriesNamingProgramsAndDenyEntries) {
    // How "app" is read: true accepts a named program as well as none, a string accepts that one
    // program and therefore refuses a call without one, and an entry without "app" serves calls
    // that name no program.
    const auto any = scope_of(json::array({{{"url", "https://*"}, {"app", true}}}));
    const auto named = scope_of(json::array({{{"url", "https://*"}, {"app", "firefox"}}}));
    const auto denied = scope_of(json::array({{{"url", "https://*"}}}), json::array({{{"url", "https://bad.test/*"}}}));
    EXPECT_TRUE(url_allowed({&any}, "https://a.test/", std::string("anything")));
    EXPECT_TRUE(url_allowed({&any}, "https://a.test/", std::nullopt));
    EXPECT_TRUE(url_allowed({&named}, "https://a.test/", std::string("firefox")));
    EXPECT_FALSE(url_allowed({&named}, "https://a.test/", std::string("chromium")));
    EXPECT_FALSE(url_allowed({&named}, "https://a.test/", std::nullopt));
    EXPECT_TRUE(url_allowed({&denied}, "https://good.test/", std::nullopt));
    EXPECT_FALSE(url_allowed({&denied}, "https://bad.test/x", std::nullopt));
    EXPECT_FALSE(url_allowed({}, "https://good.test/", std::nullopt));
}

TEST(OpenerScope, RefusalsNameTheAddressAndTheProgram) {
    const auto set = bridge::build_permission_set();
    const std::vector<const bridge::Scope*> scopes{&set.facility_scopes.at("opener")};
    // Both calls end at the scope check, before a launcher is looked for, so this test can use
    // open_url without the fake launchers on PATH. The " with ..." part of the message appears
    // only when a program was named.
    auto file = open_url(scopes, "file:///etc/passwd", std::nullopt);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message(), "Not allowed to open url file:///etc/passwd");
    auto with = open_url(scopes, "https://example.org/", std::string("firefox"));
    ASSERT_FALSE(with);
    EXPECT_EQ(with.error().message(), "Not allowed to open url https://example.org/ with firefox");
}

TEST(Launchers, InOrderWithTheAddressAsOneArgument) {
    // The blank, "&", "$(...)" and quotes would be split or expanded if a shell ever saw them. The
    // expected vectors hold the text unchanged as a single element, because launcher_commands
    // builds argument lists and leaves serialising the address to launchable_url.
    const std::string url = "https://x.test/?a=1&b=$(touch p) 'q'";
    EXPECT_EQ(launcher_commands(url, false),
              (std::vector<std::vector<std::string>>{
                  {"xdg-open", url}, {"gio", "open", url}, {"gnome-open", url}, {"kde-open", url}}));
    // On WSL wslview goes in front of the list: one more than the four commands above makes five,
    // and a start tries it first.
    auto wsl = launcher_commands(url, true);
    ASSERT_EQ(wsl.size(), 5u);
    EXPECT_EQ(wsl[0], (std::vector<std::string>{"wslview", url}));
}

TEST(Launchers, WslIsMicrosoftsKernelOutsideDocker) {
    struct Case {
        WslFacts facts;
        bool wsl;
    };
    // Each row gives the osrelease text, the version text, a flag and a cgroup text. Microsoft's
    // name in either of the first two is enough, as in the fourth row, where osrelease is a Debian
    // one but the version names Microsoft. The flag, or a docker path in the cgroup text,
    // overrules both. Two unreadable texts mean no WSL.
    const std::vector<Case> cases = {
        {{"5.15.90.1-microsoft-standard-WSL2", "Linux version 5.15", false, "0::/"}, true},
        {{"4.4.0-19041-Microsoft", std::nullopt, false, ""}, true},
        {{"6.1.0-18-amd64", "Linux version 6.1.0 (gcc) #1 SMP Debian", false, "0::/"}, false},
        {{"6.1.0-18-amd64", "Linux version 5.15 (Microsoft@Microsoft.com)", false, ""}, true},
        {{std::nullopt, "Linux version 5.15 (microsoft)", false, ""}, true},
        {{std::nullopt, std::nullopt, false, ""}, false},
        {{"5.15.90.1-microsoft-standard-WSL2", std::nullopt, true, ""}, false},
        {{"5.15.90.1-microsoft-standard-WSL2", std::nullopt, false, "0::/docker/0123abcd"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.facts.osrelease.value_or("(unreadable)") + " / " + c.facts.version.value_or("(unreadable)"));
        EXPECT_EQ(wsl_from(c.facts), c.wsl);
    }
    // The right answer depends on the machine running the tests, so the test can only ask that the
    // function reads the real system without failing and gives the same answer twice.
    EXPECT_EQ(running_on_wsl(), running_on_wsl());
}

// ---- starting launchers ---------------------------------------------------------------

// A directory of fake launchers that is the whole PATH while the test runs,
// and the records they leave.
class FakeLaunchers : public ::testing::Test {
protected:
    void SetUp() override {
        bin_ = dir_.path() + "/bin";
        records_ = dir_.path() + "/records";
        std::filesystem::create_directories(bin_);
        std::filesystem::create_directories(records_);
        // The old value is copied into a string before setenv runs, since the pointer from getenv
        // may no longer be valid once the variable changes. The new PATH starts out empty of
        // programs, so a test sees exactly the launchers it installs.
        if (const char* path = std::getenv("PATH")) saved_path_ = path;
        setenv("PATH", bin_.c_str(), 1);
        setenv("TELVAR_LAUNCH_RECORD", records_.c_str(), 1);
    }
    void TearDown() override {
        if (saved_path_) setenv("PATH", saved_path_->c_str(), 1);
        unsetenv("TELVAR_LAUNCH_RECORD");
    }
    // One script plays each launcher; the link's name is what PATH lookup finds, and the record's
    // `name` tells which link was run. create_symlink throws when the link exists, so a test
    // installs a given name once.
    void install(const std::string& name) const {
        std::filesystem::create_symlink(kSupport + "/fake_launcher.sh", bin_ + "/" + name);
    }

    // One launcher run. `args` keeps the order of the "arg" lines and leaves out the program's
    // name; the remaining keys go to `facts`, where the tests read them with at(), so that a fact
    // missing from the record fails the test instead of comparing as empty.
    struct Record {
        std::string name;
        std::vector<std::string> args;
        std::map<std::string, std::string> facts;
    };
    // Waits until `count` launchers have written their record.
    std::vector<Record> wait_records(std::size_t count, std::chrono::milliseconds timeout = test::kWaitDeadline) const {
        // The loop tests the deadline after a pass, so a timeout of 0 ms still reads the directory
        // once. Tests use that to look at what is there now without waiting for more.
        const auto end = std::chrono::steady_clock::now() + timeout;
        std::vector<Record> records;
        do {
            // Each pass reads the whole directory again; without clearing, a record seen on an
            // earlier pass would be counted twice and could satisfy `count` alone.
            records.clear();
            for (const auto& entry : std::filesystem::directory_iterator(records_)) {
                if (entry.path().filename().string().starts_with(".")) continue;
                Record r;
                std::ifstream in(entry.path());
                for (std::string line; std::getline(in, line);) {
                    const auto eq = line.find('=');
                    if (eq == std::string::npos) continue;
                    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
                    if (key == "arg")
                        r.args.push_back(value);
                    else if (key == "name")
                        r.name = value;
                    else
                        r.facts[key] = value;
                }
                records.push_back(std::move(r));
            }
            if (records.size() >= count) return records;
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < end);
        // On a timeout the caller gets whatever arrived, possibly nothing, and a successful wait
        // may return more than `count`. Callers therefore check the size before they index.
        return records;
    }

    TempDir dir_;
    std::string bin_;
    std::string records_;
    std::optional<std::string> saved_path_;
};

const std::vector<const bridge::Scope*>& program_scopes() {
    // Both objects are static because `scopes` points into `set` and the caller receives a
    // reference: they have to live on after this function returns. `set` comes first since the
    // initialiser of `scopes` uses it.
    static const auto set = bridge::build_permission_set();
    static const std::vector<const bridge::Scope*> scopes{&set.facility_scopes.at("opener")};
    return scopes;
}

// What reaches a launcher is the URL Standard's serialisation of the
// address; texts a launcher or a mail program could read otherwise than the
// scope did are refused.
TEST(OpenerUrl, LaunchersGetTheSerialisationAndHostileTextsAreRefused) {
    struct Case {
        std::string url;
        std::string launched;  // empty: refused with `error`
        // "*" stands for a refusal whose wording is not compared; the row still checks that the
        // address is refused and with which kind of error.
        std::string error;
    };
    const std::string control = "Not allowed to open url: it holds control characters";
    // Serialising turns blanks into %20 and, in the query of a web address, single quotes into
    // %27, but leaves "$(" alone; it also lowercases scheme and host and adds the missing "/". For
    // mail, the parameter's name decides: it is compared whole, so "attachments-list" passes, but
    // after decoding and without regard to case, so "%61ttach" and "ATTACHMENT" are refused, as is
    // "attach" without a value.
    const std::vector<Case> cases = {
        {"https://x.test/a b?c=$(touch /tmp/p)&d='e'", "https://x.test/a%20b?c=$(touch%20/tmp/p)&d=%27e%27", ""},
        {"HTTPS://X.test", "https://x.test/", ""},
        {"mailto:a@example.org?subject=Hi&body=there", "mailto:a@example.org?subject=Hi&body=there", ""},
        {"mailto:a@example.org?attachments-list=x", "mailto:a@example.org?attachments-list=x", ""},
        {"tel:+15550100", "tel:+15550100", ""},
        {"https://x.test/\nX-Injected: 1", "", control},
        {"https://x.test/\r\n", "", control},
        {"https://x.test/\t", "", control},
        {"https://x.test/\x7f", "", control},
        {std::string("https://x.test/") + '\0', "", control},
        {" https://x.test/\x01", "", control},
        {"mailto:a@example.org?attach=/home/user/.ssh/id_rsa",
         "", "Not allowed to open url mailto:a@example.org?attach=/home/user/.ssh/id_rsa: mail addresses with "
             "attachments are not opened"},
        {"mailto:a@example.org?subject=x&ATTACHMENT=/etc/shadow", "", "*"},
        {"mailto:a@example.org?%61ttach=/etc/shadow", "", "*"},
        {"mailto:?body=x&attach", "", "*"},
        {"https://[::1", "", "Not allowed to open url https://[::1: invalid IPv6 address"},
        {"not a url", "", "Not allowed to open url not a url: relative URL without a base"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto launchable = launchable_url(c.url);
        if (c.launched.empty()) {
            ASSERT_FALSE(launchable) << launchable.value();
            if (c.error != "*") {
                EXPECT_EQ(launchable.error().message(), c.error);
            }
            // Checked in both directions: a refused mail address must carry this kind, and no
            // other refusal may. This holds because the refused mailto rows are all about
            // attachments; a mail row refused for another reason would need its own expectation.
            EXPECT_EQ(launchable.error().kind == OpenerError::Kind::MailAttachment, c.url.starts_with("mailto:"));
        } else {
            ASSERT_TRUE(launchable) << launchable.error().message();
            EXPECT_EQ(launchable.value(), c.launched);
        }
    }
}

TEST_F(FakeLaunchers, HostileAddressesStartNothing) {
    install("xdg-open");
    for (const std::string url : {"https://x.test/\n--help", "mailto:a@example.org?attach=/etc/passwd"}) {
        auto opened = open_url(program_scopes(), url, std::nullopt);
        EXPECT_FALSE(opened) << url;
    }
    // xdg-open is installed, so an empty record directory cannot be explained by a missing
    // launcher. As launchers run detached, the return of open_url says nothing about one still
    // starting; the pause gives it time to leave a record.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(wait_records(1, 0ms).empty()) << "a launcher ran";
}

TEST_F(FakeLaunchers, TheFirstLauncherThatStartsWinsAndGetsTheSerialisedAddress) {
    install("xdg-open");
    install("gio");
    const std::string url = "https://x.test/a b?c=$(touch /tmp/p)&d='e'";
    auto opened = open_url(program_scopes(), url, std::nullopt);
    ASSERT_TRUE(opened) << opened.error().message();
    auto records = wait_records(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].name, "xdg-open");
    // Comparing the whole vector shows two things at once: the address was serialised on its way
    // through open_url, and it arrived as one argument, with nothing split off at the blank or run
    // from "$(...)".
    EXPECT_EQ(records[0].args, std::vector<std::string>{"https://x.test/a%20b?c=$(touch%20/tmp/p)&d=%27e%27"});
    std::this_thread::sleep_for(200ms);
    // Asking for two records with no waiting time returns what is there after the pause: one, if
    // the search stopped at the first launcher that started.
    EXPECT_EQ(wait_records(2, 0ms).size(), 1u) << "gio must not run once xdg-open started";
}

TEST_F(FakeLaunchers, WithoutXdgOpenGioOpensTheAddress) {
    install("gio");
    install("kde-open");
    // xdg-open is absent, so the search moves on to gio, which stands before kde-open in the list.
    // gio needs its "open" subcommand, hence two recorded arguments where xdg-open has one.
    ASSERT_TRUE(open_url(program_scopes(), "mailto:hello@example.org", std::nullopt));
    auto records = wait_records(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].name, "gio");
    EXPECT_EQ(records[0].args, (std::vector<std::string>{"open", "mailto:hello@example.org"}));
}

TEST_F(FakeLaunchers, WithNoLauncherTheSystemsNotFoundErrorComesBack) {
    auto opened = open_url(program_scopes(), "https://x.test/", std::nullopt);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "No such file or directory");
    // A file of that name that cannot be executed is no launcher either.
    std::ofstream(bin_ + "/xdg-open") << "#!/bin/sh\n";
    // A file made by ofstream has no execute bit, and without one even root may not execute it.
    // The name holds a slash, so PATH is not searched and the error concerns this very file. It
    // also shows that a failed exec is reported to the caller although the launcher is no child of
    // it.
    auto not_executable = start_detached({bin_ + "/xdg-open", "https://x.test/"});
    ASSERT_FALSE(not_executable);
    EXPECT_EQ(not_executable.error(), "Permission denied");
}

// The program would get the argument cut at the NUL: another text.
TEST_F(FakeLaunchers, AnArgumentWithANulCharacterStartsNothing) {
    auto started = start_detached({"xdg-open", std::string("https://x.test/") + '\0' + "evil"});
    ASSERT_FALSE(started);
    // No launcher is installed here, so the text matters: had the start been attempted, the error
    // would be "No such file or directory". This one shows that the argument was refused
    // beforehand.
    EXPECT_EQ(started.error(), "an argument holds a NUL character");
}

TEST_F(FakeLaunchers, TheLauncherIsDetachedWithTheNullDeviceOnItsStreams) {
    install("xdg-open");
    ASSERT_TRUE(start_detached({"xdg-open", "tel:+15550100"}));
    auto records = wait_records(1);
    ASSERT_EQ(records.size(), 1u);
    const auto& facts = records[0].facts;
    EXPECT_NE(facts.at("ppid"), std::to_string(getpid())) << "the launcher must not be our child";
    EXPECT_NE(facts.at("sid"), std::to_string(getsid(0))) << "the launcher runs in a session of its own";
    EXPECT_EQ(facts.at("fd0"), "/dev/null");
    EXPECT_EQ(facts.at("fd1"), "/dev/null");
    EXPECT_EQ(facts.at("fd2"), "/dev/null");
    // Neither the intermediate process nor the launcher is left to reap.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    // ECHILD means that this process has no child at all, running or ended; a running one would
    // have made waitpid return 0. The check covers the whole test process, so a test that keeps a
    // child of its own cannot use it.
    EXPECT_EQ(errno, ECHILD);
}

// From an AppImage that carries its libraries, AppRun points GLib and
// GdkPixbuf at the image's modules and runs the program inside the image;
// the desktop's programs must get the desktop's values and directory back.
TEST_F(FakeLaunchers, ALauncherGetsTheDesktopsEnvironmentBackFromAnAppImage) {
    install("xdg-open");
    const std::string owd = dir_.path();
    // Two variables, two outcomes. GIO_MODULE_DIR has a "SAVED_SET" mark, so the saved
    // /usr/lib/desktop-gio comes back. GDK_PIXBUF_MODULE_FILE has none, meaning that it was not
    // set before AppRun, so it is removed. OWD is the directory in which the launcher must run.
    const std::vector<std::pair<const char*, std::string>> apprun = {
        {"TELVAR_APPRUN_SAVED", "1"},
        {"GIO_MODULE_DIR", "/image/usr/lib/telvar/gio-modules"},
        {"TELVAR_SAVED_SET_GIO_MODULE_DIR", "1"},
        {"TELVAR_SAVED_GIO_MODULE_DIR", "/usr/lib/desktop-gio"},
        {"GDK_PIXBUF_MODULE_FILE", "/image/usr/lib/telvar/pixbuf-loaders.cache"},
        {"OWD", owd},
    };
    for (const auto& [name, value] : apprun) setenv(name, value.c_str(), 1);
    const auto started = start_detached({"xdg-open", "https://x.test/"});
    // Unset before the first assertion: a failed ASSERT leaves the function at once, and the
    // variables would then reach the tests that follow in this process. The launcher already has
    // its own copy of the environment.
    for (const auto& [name, value] : apprun) unsetenv(name);
    ASSERT_TRUE(started) << started.error();
    auto records = wait_records(1);
    ASSERT_EQ(records.size(), 1u);
    const auto& facts = records[0].facts;
    EXPECT_EQ(facts.at("gio_module_dir"), "/usr/lib/desktop-gio");
    EXPECT_EQ(facts.at("pixbuf_module_file"), "(unset)");
    EXPECT_EQ(facts.at("apprun_saved"), "(unset)");
    EXPECT_EQ(facts.at("cwd"), owd);
}

TEST(ChildEnvironment, AppRunsSavedValuesComeBackAndItsOwnGo) {
    struct Case {
        std::string name;
        std::vector<std::string> parent;
        // Compared as a sequence, so the order counts: variables that stay keep their place, and
        // restored ones follow at the end. In the second row GIO_MODULE_DIR stood before OWD and
        // comes back after it.
        std::vector<std::string> variables;
        std::string directory;
    };
    // The "SAVED_SET" mark tells an empty value from an absent one: GSETTINGS_SCHEMA_DIR was set
    // and empty and comes back as such, while GST_REGISTRY_1_0 has no mark and disappears. The
    // directory is OWD, or "/" when OWD is missing; it is empty when the environment is passed on
    // unchanged.
    const std::vector<Case> cases = {
        {"not from an AppImage that carries its libraries",
         {"PATH=/bin", "GIO_MODULE_DIR=/mine", "OWD=/home/u"},
         {"PATH=/bin", "GIO_MODULE_DIR=/mine", "OWD=/home/u"},
         ""},
        {"saved values back, unset ones unset, the start directory",
         {"PATH=/bin", "TELVAR_APPRUN_SAVED=1", "GIO_MODULE_DIR=/img/gio", "TELVAR_SAVED_SET_GIO_MODULE_DIR=1",
          "TELVAR_SAVED_GIO_MODULE_DIR=/desk/gio", "GST_REGISTRY_1_0=/img/reg", "OWD=/home/u"},
         {"PATH=/bin", "OWD=/home/u", "GIO_MODULE_DIR=/desk/gio"},
         "/home/u"},
        {"a value that was set and empty stays set and empty",
         {"TELVAR_APPRUN_SAVED=1", "GSETTINGS_SCHEMA_DIR=/img/s", "TELVAR_SAVED_SET_GSETTINGS_SCHEMA_DIR=1",
          "TELVAR_SAVED_GSETTINGS_SCHEMA_DIR="},
         {"GSETTINGS_SCHEMA_DIR="},
         "/"},
        {"another mark than 1 changes nothing",
         {"TELVAR_APPRUN_SAVED=yes", "GIO_MODULE_DIR=/img/gio"},
         {"TELVAR_APPRUN_SAVED=yes", "GIO_MODULE_DIR=/img/gio"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto child = child_environment(c.parent);
        EXPECT_EQ(child.variables, c.variables);
        EXPECT_EQ(child.directory, c.directory);
    }
}

// ---- showing files ------------------------------------------------------------------------

class RevealTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.ok()) << "the private dbus-daemon did not start";
        if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_bus_ = address;
        // reveal_items runs in this process and finds the session bus through the environment, so
        // the variable has to change here too and not just in the children that spawn() starts.
        setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
        file_ = dir_.path() + "/shown file.txt";
        std::ofstream(file_) << "x";
        for (const char* sub : {"/data", "/config", "/runtime", "/cache"})
            std::filesystem::create_directories(dir_.path() + sub);
        // Sets the mode to 0700: the XDG base directory specification wants the runtime directory
        // to be accessible to its owner alone.
        std::filesystem::permissions(dir_.path() + "/runtime", std::filesystem::perms::owner_all);
    }
    void TearDown() override {
        if (saved_bus_)
            setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus_->c_str(), 1);
        else
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

    // A child on the private bus with a home of its own.
    std::unique_ptr<ChildProcess> spawn(std::vector<std::string> argv,
                                        std::map<std::string, std::optional<std::string>> extra = {}) const {
        SpawnOptions options;
        options.argv = std::move(argv);
        options.env = {{"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                       {"HOME", dir_.path()},
                       {"XDG_DATA_HOME", dir_.path() + "/data"},
                       {"XDG_CONFIG_HOME", dir_.path() + "/config"},
                       {"XDG_CACHE_HOME", dir_.path() + "/cache"},
                       {"XDG_RUNTIME_DIR", dir_.path() + "/runtime"},
                       {"GSETTINGS_BACKEND", "memory"},
                       {"NO_AT_BRIDGE", "1"}};
        // Applied last, so a caller's value replaces a default of the same name.
        for (auto& [k, v] : extra) options.env[k] = v;
        return std::make_unique<ChildProcess>(options);
    }
    std::unique_ptr<ChildProcess> file_manager(const std::string& fail_first = "0") const {
        auto fm = spawn({"/usr/bin/python3", kSupport + "/fake_file_manager.py", "--fail-first", fail_first});
        // Reading "ready" here keeps a test from calling reveal_items before the service has
        // reported itself, and leaves the calls it takes as the next lines to read.
        EXPECT_EQ(fm->read_line().value_or("<nothing>"), "ready") << fm->describe();
        return fm;
    }
    // The next call the fake file manager took, as it printed it; null, and
    // a test failure that says what did not come, when there is none.
    static json next_call(ChildProcess& fm, const std::string& what) {
        const auto line = fm.read_line();
        if (!line) {
            ADD_FAILURE() << "no " << what << " reached the file manager: " << fm.describe();
            return nullptr;
        }
        // Parsing without exceptions gives a discarded value for bad text, and that is no object
        // either, so both cases end in the failure below. The null returned then lets a caller go
        // on: indexing a non-const null yields further nulls, and its comparisons fail without a
        // crash.
        auto call = json::parse(*line, nullptr, false);
        if (!call.is_object()) {
            ADD_FAILURE() << "the file manager printed no call for " << what << ": " << *line;
            return nullptr;
        }
        return call;
    }
    // Waits until `name` has an owner on the bus (the services it waits
    // for start slowly on a loaded machine).
    ::testing::AssertionResult wait_name(const std::string& name) const {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(test::kWaitDeadline).count();
        SpawnOptions options;
        options.argv = {"/usr/bin/gdbus", "wait", "--session", "--timeout", std::to_string(seconds), name};
        options.env = {{"DBUS_SESSION_BUS_ADDRESS", bus_.address()}};
        // The command gets 30 s more than gdbus itself is told to wait, so that on a timeout gdbus
        // ends first and its own message reaches the failure text.
        const auto r = test::run_command(options, test::kWaitDeadline + 30s);
        if (r.ok()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << name << " did not appear on the bus: " << r.failure();
    }
    std::string file_uri() const {
        std::string uri = "file://";
        // Builds the expected URI independently of the code under test: "shown file.txt" becomes
        // "shown%20file.txt". Blanks are the only characters escaped, which is enough as long as
        // the temporary directory's path holds nothing else that needs it.
        for (unsigned char c : std::filesystem::canonical(file_).string()) {
            if (c == ' ')
                uri += "%20";
            else
                uri += static_cast<char>(c);
        }
        return uri;
    }

    TempDir dir_;
    test::PrivateBus bus_;
    std::string file_;
    std::optional<std::string> saved_bus_;
};

TEST_F(RevealTest, TheFileManagerShowsTheCanonicalItems) {
    auto fm = file_manager();
    // A path with "." and ".." parts reaches the file manager canonicalised.
    const std::string roundabout = dir_.path() + "/./data/../shown file.txt";
    // Resolving "data/.." needs "data" to exist, which SetUp saw to. The sender's process id below
    // shows that the call came straight from this process and not through the portal.
    auto revealed = reveal_items({roundabout});
    ASSERT_TRUE(revealed) << revealed.error().message();
    auto call = next_call(*fm, "ShowItems call");
    EXPECT_EQ(call["method"], "ShowItems");
    EXPECT_EQ(call["uris"], json::array({file_uri()}));
    EXPECT_EQ(call["startup_id"], "");
    EXPECT_EQ(call["sender_pid"], getpid());
}

// Missing, behind a file, in a symbolic-link loop: one text, so that a page
// cannot probe which paths exist. (The tests run as root, for whom no
// permission is ever missing; realpath fails the same way for EACCES.)
TEST_F(RevealTest, EveryUnreachablePathFailsWithTheSameText) {
    auto fm = file_manager();
    std::filesystem::create_symlink(dir_.path() + "/loop", dir_.path() + "/loop");
    for (const std::string& path :
         {dir_.path() + "/no such file", file_ + "/below a file", dir_.path() + "/loop/x"}) {
        SCOPED_TRACE(path);
        // The good file comes first, so code that showed items one by one would already have sent
        // it before meeting the bad path. The silence checked after the loop rules that out.
        auto revealed = reveal_items({file_, path});
        ASSERT_FALSE(revealed);
        EXPECT_EQ(revealed.error().message(), "the item does not exist or cannot be accessed");
    }
    EXPECT_FALSE(fm->read_line(300ms)) << "nothing is shown when one path is wrong";
}

// The real desktop portal: when our own ShowItems call fails, its
// OpenDirectory takes the file as a descriptor and has the file manager
// show it.
TEST_F(RevealTest, ThePortalIsTheFallback) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "the portal's GTK backend needs an X display";
    ASSERT_TRUE(std::filesystem::exists("/usr/libexec/xdg-desktop-portal"))
        << "install xdg-desktop-portal and xdg-desktop-portal-gtk (tools/lib/packages.sh)";
    auto fm = file_manager("1");
    const std::map<std::string, std::optional<std::string>> desktop{{"XDG_CURRENT_DESKTOP", "gnome"},
                                                                    {"DISPLAY", std::getenv("DISPLAY")}};
    auto store = spawn({"/usr/libexec/xdg-permission-store"}, desktop);
    auto backend = spawn({"/usr/libexec/xdg-desktop-portal-gtk"}, desktop);
    // The backend must own its name before the portal starts, because the portal looks for an
    // implementation of its interfaces when it comes up; XDG_CURRENT_DESKTOP is what it goes by
    // when it chooses one.
    ASSERT_TRUE(wait_name("org.freedesktop.impl.portal.desktop.gtk")) << backend->describe();
    auto portal = spawn({"/usr/libexec/xdg-desktop-portal"}, desktop);
    ASSERT_TRUE(wait_name("org.freedesktop.portal.Desktop")) << portal->describe();

    auto revealed = reveal_items({file_});
    ASSERT_TRUE(revealed) << revealed.error().message();
    // The file manager prints the call that it fails as well, so our own attempt has to be read
    // off before the forwarded one.
    auto ours = next_call(*fm, "call of our own");
    EXPECT_EQ(ours["sender_pid"], getpid());
    // The portal answers OpenDirectory first and forwards the call after;
    // on a loaded machine that takes a while.
    auto forwarded = next_call(*fm, "call forwarded by the portal");
    if (forwarded.is_null())
        ADD_FAILURE() << "the services: " << portal->describe() << "\n" << backend->describe() << "\n"
                      << store->describe();
    EXPECT_EQ(forwarded["method"], "ShowItems");
    EXPECT_EQ(forwarded["uris"], json::array({file_uri()}));
    EXPECT_EQ(forwarded["sender_pid"], portal->pid()) << "the second call comes from the portal";
}

TEST_F(RevealTest, WithNeitherServiceTheCallFails) {
    auto revealed = reveal_items({file_});
    ASSERT_FALSE(revealed);
    // The portal is tried last, so its name in the error shows that the fallback was attempted
    // too.
    EXPECT_NE(revealed.error().message().find("org.freedesktop.portal.Desktop"), std::string::npos)
        << revealed.error().message();
}

}  // namespace
}  // namespace telvar::desktop
