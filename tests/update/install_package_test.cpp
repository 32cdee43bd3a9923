// Handing Debian and RPM packages to the package tools: packages built at
// test time by dpkg-deb and rpmbuild, and recording fakes of pkexec,
// zenity, kdialog and sudo alone on PATH (the real ones would install on
// this machine). Each fake records its arguments, environment, standard
// streams and, for sudo -S, what arrived on its input.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "install_support.hpp"
#include "support.hpp"
#include "update/install.hpp"
#include "update/privileged.hpp"

// Runs install_update_package in a throwaway directory tree and checks both the returned status
// and the evidence that shell-script fakes leave under records(). The two real packages are built
// once per process and shared as byte strings. SetUp then points PATH, TMPDIR, XDG_CACHE_HOME and
// HOME into the test's own tree. A test writes its fakes first and then calls install(), which
// stores the reference copy the fakes compare against while they run. Afterwards order() gives the
// sequence of tool calls and record(i) the directory of one call. The suites cover format checks,
// the fallback chain, password text, file placement and the root side.
extern char** environ;

namespace telvar::update::test {
namespace {

namespace fs = std::filesystem;

// The fakes' password answer has white space around it, which is removed.
constexpr std::string_view kPassword = "s3cr3t-P\xC3\xA4" "55w0rd";
const std::string kDialogAnswer = " \t" + std::string(kPassword) + "  ";

// A final line feed adds no empty element, so "a\nb\n" gives two lines. A recorded argument that
// itself contains line feeds comes back as several elements.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The digest as the root side computes it, from the coreutils tool.
std::string sha256_of(const fs::path& file) {
    std::string hex;
    // The tool is named by its full path because SetUp leaves only the fakes on PATH. The file
    // name is put in single quotes, so it must not contain one.
    if (FILE* out = popen(("/usr/bin/sha256sum -- '" + file.string() + "'").c_str(), "r")) {
        char buffer[65] = {};
        // The digest is 64 hex digits, and the 65th byte of the buffer stays zero to end the
        // string. With fewer bytes read, hex stays empty.
        if (std::fread(buffer, 1, 64, out) == 64) hex = buffer;
        pclose(out);
    }
    return hex;
}

// Gives what a descriptor of the test process points to, in the same form the fakes record with
// readlink. A pipe's link text carries its inode number, so equal texts mean the same pipe and not
// just some pipe.
std::string own_stream(int fd) {
    return fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
}

// ---- Packages made once per test process -----------------------------------

struct BuiltPackages {
    TempDir dir;
    std::string deb, rpm;
};

// Uses EXPECT, so a failed build does not stop here; SetUp checks for the resulting strings before
// each test.
void build(BuiltPackages* p) {
    ScopedEnvironment env;
    env.set("HOME", p->dir.path().string());  // rpmbuild keeps a database there
        const fs::path root = p->dir / "deb-root";
        fs::create_directories(root / "DEBIAN");
        fs::create_directories(root / "opt/telvar-probe");
        // Random content hardly compresses, so the finished package stays well above the 64 KiB
        // file system that the full-TMPDIR test gives it.
        write_file(root / "opt/telvar-probe/payload", random_bytes(200 * 1024, 11));
        write_file(root / "DEBIAN/control",
                   "Package: telvar-probe\nVersion: 0.22.0\nArchitecture: all\n"
                   "Maintainer: TELVAR <dev@telvar.app>\nDescription: Probe package of the installation tests\n");
        EXPECT_EQ(run({"dpkg-deb", "--root-owner-group", "--build", root.string(), (p->dir / "probe.deb").string()}),
                  0);
        p->deb = read_file(p->dir / "probe.deb");

        write_file(p->dir / "payload", random_bytes(200 * 1024, 12));
        write_file(p->dir / "probe.spec",
                   "Name: telvar-probe\nVersion: 0.22.0\nRelease: 1\nSummary: Probe\nLicense: MIT\n"
                   "BuildArch: noarch\n%description\nProbe package of the installation tests.\n"
                   "%install\nmkdir -p %{buildroot}/opt/telvar-probe\n"
                   "cp %{payload} %{buildroot}/opt/telvar-probe/payload\n"
                   "%files\n/opt/telvar-probe/payload\n");
        // The _topdir and _rpmdir definitions keep the build tree and the result inside the
        // temporary directory. Setting __os_install_post to nothing turns off rpmbuild's
        // processing of installed files, and the payload macro supplies the path the spec copies
        // from.
        EXPECT_EQ(run({"rpmbuild", "-bb", "--quiet", "--define", "_topdir " + (p->dir / "rpm-top").string(),
                       "--define", "_rpmdir " + (p->dir / "rpm-out").string(), "--define",
                       "__os_install_post %{nil}", "--define", "payload " + (p->dir / "payload").string(),
                       (p->dir / "probe.spec").string()}),
                  0);
        // rpmbuild places its result in a subdirectory named after the architecture, and the file
        // name is made of name, version, release and architecture. A change to those fields in the
        // spec has to be repeated here.
        p->rpm = read_file(p->dir / "rpm-out/noarch/telvar-probe-0.22.0-1.noarch.rpm");
}

BuiltPackages& packages() {
    static BuiltPackages built;
    // The comma expression turns the void build call into an initializer, so the language's rule
    // for static locals runs it exactly once, after built has been constructed.
    static const bool done = (build(&built), true);
    (void)done;
    return built;
}

// ---- The fixture ---------------------------------------------------------

// A fake's behaviour: missing, or present and exiting with this status.
using Fake = std::optional<int>;

class PackageInstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The first call of packages() does the building, so it has to come before PATH is
        // narrowed below; dpkg-deb and rpmbuild are named without a path.
        ASSERT_FALSE(packages().deb.empty()) << "dpkg-deb made no package";
        ASSERT_FALSE(packages().rpm.empty()) << "rpmbuild made no package";
        for (const auto& d : {fakes(), records(), tmp(), cache(), app()}) fs::create_directories(d);
        write_file(installed(), "installed program");
        // With the fakes directory alone on PATH, a tool for which no fake was written counts as
        // not installed. That is how the missing-tool cases work.
        env_.set("PATH", fakes().string());
        env_.set("TMPDIR", tmp().string());
        env_.set("XDG_CACHE_HOME", cache().string());
        env_.set("HOME", (dir_ / "home").string());
        update_.installed_file_path = installed();
    }

    fs::path fakes() const { return dir_ / "fakes"; }
    fs::path records() const { return dir_ / "records"; }
    fs::path tmp() const { return dir_ / "tmp"; }
    fs::path cache() const { return dir_ / "cache"; }
    fs::path app() const { return dir_ / "app"; }
    fs::path installed() const { return app() / "telvar"; }
    // Lies outside tmp(), cache() and app(), so the reference copy does not upset
    // expect_scratch_locations_empty.
    fs::path expected_package() const { return dir_ / "expected-package"; }

    // A recording fake: each call gets a directory records/N-NAME with argv
    // (one per line), environ, fds (what 0, 1 and 2 are), and for a call
    // that names a package, whether that file held the expected bytes and
    // the mode of its directory.
    void fake(const std::string& name, const std::string& body) {
        const fs::path path = fakes() / name;
        // The fake appends its name to the order file and takes the new line count as its number,
        // so a second call by sudo after pkexec gets 2-sudo; this relies on calls not overlapping.
        // Helpers have full paths because PATH holds only fakes. The links are read through
        // /proc/$$, the script's own shell, as the helper's own output is the substitution's pipe.
        // In check, the braces around the argument count let it reach a last argument beyond the
        // ninth. The package record is written only when the bytes match.
        write_file_with_mode(path,
                             "#!/bin/sh\n"
                             "r='" + records().string() + "'\n"
                             "echo " + name + " >> \"$r/order\"\n"
                             "d=\"$r/$(/usr/bin/wc -l < \"$r/order\")-" + name + "\"\n"
                             "/bin/mkdir \"$d\"\n"
                             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d/argv\"\n"
                             "/bin/cat /proc/$$/environ > \"$d/environ\"\n"
                             "f0=$(/bin/readlink /proc/$$/fd/0); f1=$(/bin/readlink /proc/$$/fd/1); "
                             "f2=$(/bin/readlink /proc/$$/fd/2)\n"
                             "printf '%s\\n%s\\n%s\\n' \"$f0\" \"$f1\" \"$f2\" > \"$d/fds\"\n"
                             "check() {\n"
                             "  eval last=\\${$#}\n"
                             "  /usr/bin/cmp -s \"$last\" '" + expected_package().string() + "' && echo same > \"$d/package\"\n"
                             "  /usr/bin/stat -c %a \"$(/usr/bin/dirname \"$last\")\" > \"$d/dirmode\"\n"
                             "}\n" +
                                 body,
                             0755);
    }

    void tool_fake(const std::string& name, Fake status) {
        // Without a status no script is written, so the tool is not found. The check runs before
        // the exit, so refused calls are recorded in full too.
        if (status) fake(name, "check \"$@\"\nexit " + std::to_string(*status) + "\n");
    }

    void dialog_fake(const std::string& name, Fake status) {
        if (!status) return;
        // The answer is printed only with status 0; a cancelled dialog gives its status and no
        // text. The answer sits in single quotes in the script, so it must not contain one.
        fake(name, *status == 0 ? "printf '%s\\n' '" + kDialogAnswer + "'\nexit 0\n"
                                : "exit " + std::to_string(*status) + "\n");
    }

    void sudo_fake(Fake with_password, Fake plain) {
        if (!with_password && !plain) return;
        // One script serves both ways of calling sudo and tells them apart by a first argument of
        // -S. If only one status is given, the other way exits 1. With -S, cat reads to the end of
        // input, so the call finishes only once the caller has closed its end of the pipe.
        fake("sudo", "if [ \"$1\" = -S ]; then\n  /bin/cat > \"$d/stdin\"\n  check \"$@\"\n  exit " +
                         std::to_string(with_password.value_or(1)) + "\nfi\ncheck \"$@\"\nexit " +
                         std::to_string(plain.value_or(1)) + "\n");
    }

    Status<UpdateError> install(const std::string& bytes, PackageType kind) {
        // Has to be written before the call, because the fakes compare the package file with it
        // while the installation is running.
        write_file(expected_package(), bytes);
        return install_update_package(update_, as_bytes(bytes), kind);
    }

    std::vector<std::string> order() const { return lines(read_file(records() / "order")); }
    // The index counts from 0 and the directories from 1: with the order pkexec, dpkg, record(1)
    // is records/2-dpkg. An index past the last call throws from at().
    fs::path record(std::size_t index) const {
        return records() / (std::to_string(index + 1) + "-" + order().at(index));
    }

    // No package file, no scratch directory anywhere.
    void expect_scratch_locations_empty() {
        EXPECT_TRUE(tree(tmp()).empty()) << "left in TMPDIR: " << ::testing::PrintToString(tree(tmp()));
        EXPECT_TRUE(tree(cache()).empty()) << "left in the cache: " << ::testing::PrintToString(tree(cache()));
        // The program's own directory is the last fallback for the package file, so it must hold
        // nothing but the file SetUp wrote.
        EXPECT_EQ(tree(app()), std::vector<std::string>{"telvar"});
    }

    TempDir dir_;
    ScopedEnvironment env_;
    AvailableUpdate update_;
};

// ---- Format checks ---------------------------------------------------------

struct FormatCase {
    const char* name;
    PackageType kind;
    // A function and not a string, so the packages are built when a test runs and not when the
    // parameter table is set up.
    std::string (*bytes)();
    bool accepted;
};

class PackageFormatTest : public PackageInstallTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(PackageFormatTest, OnlyThePackageOfTheKindIsHandedOn) {
    const auto& c = GetParam();
    // A fake that would succeed is in place even for the refused cases, so a missing order file
    // shows that the bytes were turned down before any tool was started.
    tool_fake("pkexec", 0);
    const auto result = install(c.bytes(), c.kind);
    if (c.accepted) {
        ASSERT_TRUE(result.ok()) << result.error().message();
        ASSERT_EQ(order(), std::vector<std::string>{"pkexec"});
        EXPECT_EQ(read_file(record(0) / "package"), "same\n");
    } else {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), "invalid updater binary format");
        EXPECT_FALSE(fs::exists(records() / "order")) << "a tool was run";
    }
    expect_scratch_locations_empty();
}

// The cut cases pin the limits. A Debian package is known by "!<arch>\n" and "debian-binary", 8 +
// 13 = 21 bytes, so 21 pass and 20 fail, and an ar archive whose first member has another name
// fails too. For RPM, 97 bytes pass and 96, the lead with nothing after it, do not.
INSTANTIATE_TEST_SUITE_P(
    Cases, PackageFormatTest,
    ::testing::Values(
        FormatCase{"deb_for_deb", PackageType::Deb, [] { return packages().deb; }, true},
        FormatCase{"rpm_for_rpm", PackageType::Rpm, [] { return packages().rpm; }, true},
        FormatCase{"rpm_for_deb", PackageType::Deb, [] { return packages().rpm; }, false},
        FormatCase{"deb_for_rpm", PackageType::Rpm, [] { return packages().deb; }, false},
        FormatCase{"deb_signature_only", PackageType::Deb, [] { return packages().deb.substr(0, 21); }, true},
        FormatCase{"deb_signature_cut", PackageType::Deb, [] { return packages().deb.substr(0, 20); }, false},
        FormatCase{"plain_ar_archive", PackageType::Deb, [] { return std::string("!<arch>\nREADME/         "); },
                   false},
        FormatCase{"rpm_lead_97_bytes", PackageType::Rpm, [] { return packages().rpm.substr(0, 97); }, true},
        FormatCase{"rpm_lead_96_bytes", PackageType::Rpm, [] { return packages().rpm.substr(0, 96); }, false},
        FormatCase{"appimage_for_deb", PackageType::Deb, [] { return std::string("\x7f" "ELF") + std::string(200, 'x'); },
                   false},
        FormatCase{"empty_for_rpm", PackageType::Rpm, [] { return std::string(); }, false}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// ---- The privileged chain --------------------------------------------------

struct ChainCase {
    const char* name;
    // Exit statuses in the order the chain can meet the tools. The two sudo values belong to one
    // script: the first answers sudo -S, the second a plain sudo.
    Fake pkexec, zenity, kdialog, sudo_with_password, sudo_plain;
    std::vector<std::string> order;
    // A text starting with "*" is not the message itself but a key. It selects which reasons the
    // test puts into the long message about finding no way to administrator rights.
    std::optional<std::string> error;  // none: installed
};

struct Tool {
    PackageType kind;
    const char* program;
    const char* argument;
    // The start of the temporary directory's name; the test expects six letters or digits after
    // it, and then the file name below.
    const char* prefix;
    const char* file;
};

// GoogleTest finds these overloads by argument-dependent lookup, so they must stay in the
// namespace of the types they print.
void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const Tool& t, std::ostream* os) { *os << t.program; }
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

constexpr Tool kDpkg{PackageType::Deb, "dpkg", "-i", "telvar-deb-", "package.deb"};
constexpr Tool kRpm{PackageType::Rpm, "rpm", "-U", "telvar-rpm-", "package.rpm"};

class PrivilegedChainTest : public PackageInstallTest,
                            public ::testing::WithParamInterface<std::tuple<ChainCase, Tool>> {};

TEST_P(PrivilegedChainTest, EachWayInTurnUntilOneInstalls) {
    const auto& [c, tool] = GetParam();
    tool_fake("pkexec", c.pkexec);
    dialog_fake("zenity", c.zenity);
    dialog_fake("kdialog", c.kdialog);
    sudo_fake(c.sudo_with_password, c.sudo_plain);
    const std::string& bytes = tool.kind == PackageType::Deb ? packages().deb : packages().rpm;

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Read after capturing has begun, since capturing redirects descriptors 1 and 2. Links read
    // earlier would differ from the ones a fake inherits.
    const std::vector<std::string> own = {own_stream(0), own_stream(1), own_stream(2)};
    const auto result = install(bytes, tool.kind);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();

    if (c.error && c.error->starts_with("*")) {
        // No way to administrator rights: what was tried, and the command to run by hand.
        ASSERT_FALSE(result.ok());
        // Both marked cases lack kdialog and sudo, so only the reasons for pkexec and zenity vary.
        const std::string pkexec = *c.error == "*no tool" ? "not found" : "refused";
        const std::string zenity = *c.error == "*no tool" ? "not found" : "cancelled";
        // The substr(8) drops "package." from the file name, so for package.deb the message ends
        // in "dpkg -i <the release's .deb file>".
        EXPECT_EQ(result.error().message(),
                  "No tool to get administrator rights was found (tried pkexec (" + pkexec + "), zenity (" + zenity +
                      "), kdialog (not found), sudo (not found); install the update by hand as root with: " +
                      tool.program + " " + tool.argument + " <the release's ." + std::string(tool.file).substr(8) +
                      " file>)");
    } else if (c.error) {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), *c.error);
    } else {
        ASSERT_TRUE(result.ok()) << result.error().message();
    }
    // No fake has run in this case, so the order file was never created and must not be read.
    if (c.order.empty()) {
        EXPECT_FALSE(fs::exists(records() / "order"));
    } else {
        ASSERT_EQ(order(), c.order);
    }

    // The characters of the TMPDIR path that mean something in a pattern are escaped first, "a.b"
    // becoming "a\.b", so the path matches only itself. The pattern also shows that TMPDIR is the
    // location used when it works.
    const std::regex package_path(std::regex_replace(tmp().string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                                  "/" + tool.prefix + "[A-Za-z0-9]{6}/" + tool.file);
    bool password_given = false;
    for (std::size_t i = 0; i < c.order.size(); ++i) {
        const fs::path r = record(i);
        const auto argv = lines(read_file(r / "argv"));
        const auto fds = lines(read_file(r / "fds"));
        const std::string& name = c.order[i];
        SCOPED_TRACE(name + " call " + std::to_string(i + 1));
        ASSERT_EQ(fds.size(), 3u);
        if (name == "zenity" || name == "kdialog") {
            const std::vector<std::string> expected =
                name == "zenity" ? std::vector<std::string>{"--password", "--title=Authentication Required",
                                                            "--text=Enter your password to install the update:"}
                                 : std::vector<std::string>{"--password", "Enter your password to install the update:"};
            EXPECT_EQ(argv, expected);
            // A dialog gets no input and its answer comes back through a pipe, while its error
            // stream stays the one of the test process.
            EXPECT_EQ(fds[0], "/dev/null");
            EXPECT_TRUE(fds[1].starts_with("pipe:")) << fds[1];
            EXPECT_EQ(fds[2], own[2]);
            continue;
        }
        // pkexec, sudo -S or sudo: the root side's command line on the
        // package and the digest of the verified bytes.
        const bool with_password = name == "sudo" && argv.at(0) == "-S";
        // Dropping -S leaves the same command line for all three ways, so one comparison serves
        // them all.
        std::vector<std::string> tail(argv.begin() + (with_password ? 1 : 0), argv.end());
        ASSERT_GE(tail.size(), 8u);
        EXPECT_TRUE(std::regex_match(tail.back(), package_path)) << tail.back();
        // The record has one argument a line, and the script has lines of its own.
        const auto expected =
            detail::root_side_command({tool.program, tool.argument, tail.back(), sha256_of(expected_package())});
        std::string recorded;
        for (const auto& line : tail) recorded += line + "\n";
        std::string wanted;
        for (const auto& argument : expected) wanted += argument + "\n";
        EXPECT_EQ(recorded, wanted);
        EXPECT_EQ(read_file(r / "package"), "same\n") << "the package file did not hold the package";
        EXPECT_EQ(read_file(r / "dirmode"), "700\n");
        if (with_password) {
            password_given = true;
            for (const auto& fd : fds) EXPECT_TRUE(fd.starts_with("pipe:")) << fd;
            // The white space around the dialog's answer is gone and exactly one line feed ends
            // the password.
            EXPECT_EQ(read_file(r / "stdin"), std::string(kPassword) + "\n");
        } else {
            // Both the pkexec call and the plain sudo call must see the very descriptors of this
            // process.
            EXPECT_EQ(fds, own) << "standard streams not inherited";
        }
    }

    expect_scratch_locations_empty();

    // The password reaches sudo -S's input and nothing else: no argument list,
    // environment, output or file.
    if (password_given) {
        for (const auto& name : tree(dir_.path())) {
            const fs::path path = dir_ / name;
            // The fakes are skipped because the dialog scripts contain the password themselves,
            // and the stdin record because it is where the password belongs. The argv and environ
            // records of every call are still searched.
            if (fs::is_directory(path) || name.starts_with("fakes/") || name.ends_with("-sudo/stdin")) continue;
            EXPECT_EQ(read_file(path).find(kPassword), std::string::npos) << "password found in " << name;
        }
        for (char** e = environ; *e != nullptr; ++e) EXPECT_EQ(std::string(*e).find(kPassword), std::string::npos);
        EXPECT_EQ(out.find(kPassword), std::string::npos);
        EXPECT_EQ(err.find(kPassword), std::string::npos);
    }
}

const std::string kFailed = "Failed to install package";

// Nine chains with two tools give 18 tests. Take wrong_password_terminal_sudo_installs: pkexec
// exits 126, zenity returns a password, sudo -S exits 1 and plain sudo exits 0, so sudo appears
// twice and kdialog is never asked. In everything_refused both dialogs give no password, so sudo
// -S is left out and sudo appears once.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrivilegedChainTest,
    ::testing::Combine(
        ::testing::Values(
            ChainCase{"pkexec_installs", 0, 0, 0, 0, 0, {"pkexec"}, std::nullopt},
            ChainCase{"pkexec_cancelled_zenity_password", 126, 0, 0, 0, 1, {"pkexec", "zenity", "sudo"},
                      std::nullopt},
            ChainCase{"only_kdialog_present", std::nullopt, std::nullopt, 0, 0, 1, {"kdialog", "sudo"}, std::nullopt},
            ChainCase{"zenity_cancelled_kdialog_password", 126, 1, 0, 0, 1, {"pkexec", "zenity", "kdialog", "sudo"},
                      std::nullopt},
            ChainCase{"wrong_password_terminal_sudo_installs", 126, 0, 0, 1, 0, {"pkexec", "zenity", "sudo", "sudo"},
                      std::nullopt},
            ChainCase{"everything_refused", 126, 1, 1, 1, 1, {"pkexec", "zenity", "kdialog", "sudo"}, kFailed},
            ChainCase{"wrong_password_and_sudo_fails", 126, 0, 0, 1, 1, {"pkexec", "zenity", "sudo", "sudo"},
                      kFailed},
            ChainCase{"no_tool_at_all", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {},
                      "*no tool"},
            ChainCase{"pkexec_refused_and_no_sudo", 126, 1, std::nullopt, std::nullopt, std::nullopt,
                      {"pkexec", "zenity"}, "*refused"}),
        ::testing::Values(kDpkg, kRpm)),
    [](const auto& test_info) {
        // Each chain runs with both tools, so the chain's name alone would not be unique.
        return std::string(std::get<0>(test_info.param).name) + "_" + std::get<1>(test_info.param).program;
    });

// ---- What a dialog's answer becomes ----------------------------------------

struct AnswerCase {
    const char* name;
    std::string answer;  // the dialog's standard output
    std::string line;    // what sudo -S reads
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class DialogAnswerTest : public PackageInstallTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(DialogAnswerTest, TrimmedUtf8LineOnSudosInput) {
    const auto& c = GetParam();
    write_file(dir_ / "answer", c.answer);
    tool_fake("pkexec", 126);
    // The answer goes through a file, so its bytes reach the dialog's output without any shell
    // quoting or printf handling.
    fake("zenity", "/bin/cat '" + (dir_ / "answer").string() + "'\nexit 0\n");
    // The password way succeeds at once and a plain sudo would fail, so record(2) is certain to be
    // the sudo -S call.
    sudo_fake(0, 1);
    const auto result = install(packages().deb, PackageType::Deb);
    ASSERT_TRUE(result.ok()) << result.error().message();
    ASSERT_EQ(order(), (std::vector<std::string>{"pkexec", "zenity", "sudo"}));
    EXPECT_EQ(read_file(record(2) / "stdin"), c.line);
}

// The UTF-8 form of U+FFFD, the replacement character.
const std::string kFffd = "\xEF\xBF\xBD";

// The bytes F0 9F 98 are a valid start of a four-byte sequence, so together they give one
// replacement. After ED, the byte A0 is not allowed, so ED, A0 and 80 fail one by one and give
// three. In "\xC3(" only C3 is replaced and the bracket stays. An empty answer still sends sudo a
// bare line feed.
INSTANTIATE_TEST_SUITE_P(
    Cases, DialogAnswerTest,
    ::testing::Values(AnswerCase{"line_feed_removed", "pw\n", "pw\n"},
                      AnswerCase{"ascii_white_space_removed", " \t\r\vpw \f\n\n", "pw\n"},
                      AnswerCase{"unicode_white_space_removed", "\xC2\xA0\xE2\x80\x83pw\xE3\x80\x80\n", "pw\n"},
                      AnswerCase{"inner_space_kept", " pass word \n", "pass word\n"},
                      AnswerCase{"bad_continuation", "p\xC3(w\n", "p" + kFffd + "(w\n"},
                      AnswerCase{"truncated_sequence_one_replacement", "p\xF0\x9F\x98w\n", "p" + kFffd + "w\n"},
                      AnswerCase{"surrogate_each_byte", "p\xED\xA0\x80w", "p" + kFffd + kFffd + kFffd + "w\n"},
                      AnswerCase{"lone_continuation_at_end", "pw\x80", "pw" + kFffd + "\n"},
                      AnswerCase{"empty_answer", "\n", "\n"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// ---- Where the package file goes -------------------------------------------

TEST_F(PackageInstallTest, MissingLocationsArePassedOver) {
    struct Case {
        const char* name;
        bool tmp_exists, cache_exists;
        fs::path expected;
    };
    // The cases walk down the fallback order: TMPDIR, then XDG_CACHE_HOME, then the directory of
    // the installed program.
    for (const Case& c : {Case{"tmpdir_missing", false, true, cache()},
                          Case{"tmpdir_and_cache_missing", false, false, app()}}) {
        SCOPED_TRACE(c.name);
        // Fakes number their calls by the lines in the order file, so without a fresh directory
        // record(0) would still be the call of the previous case.
        fs::remove_all(records());
        fs::create_directories(records());
        env_.set("TMPDIR", c.tmp_exists ? tmp().string() : (dir_ / "no-tmp").string());
        env_.set("XDG_CACHE_HOME", c.cache_exists ? cache().string() : (dir_ / "no-cache").string());
        tool_fake("pkexec", 0);
        const auto result = install(packages().deb, PackageType::Deb);
        ASSERT_TRUE(result.ok()) << result.error().message();
        const auto argv = lines(read_file(record(0) / "argv"));
        // Going up once leaves the package's own temporary directory, and going up twice gives the
        // location it was created in.
        EXPECT_EQ(fs::path(argv.back()).parent_path().parent_path(), c.expected);
        EXPECT_EQ(read_file(record(0) / "package"), "same\n");
        expect_scratch_locations_empty();
    }
}

TEST_F(PackageInstallTest, NoLocationTakesThePackage) {
    env_.set("TMPDIR", (dir_ / "no-tmp").string());
    env_.set("XDG_CACHE_HOME", (dir_ / "no-cache").string());
    // The directory no-app is never created, which closes the last fallback as well.
    update_.installed_file_path = dir_ / "no-app" / "telvar";
    tool_fake("pkexec", 0);
    const auto result = install(packages().deb, PackageType::Deb);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "failed to create temporary directory");
    EXPECT_FALSE(fs::exists(records() / "order"));
}

TEST_F(PackageInstallTest, FullTmpdirIsCleanedAndTheNextLocationUsed) {
    std::string why;
    // Mounting the small file system needs a private mount namespace; where none can be had, the
    // test is skipped and not failed.
    if (!PrivateMounts::enter_namespace(why)) GTEST_SKIP() << "needs a private mount namespace: " << why;
    PrivateMounts mounts;
    mounts.tmpfs(dir_ / "small-tmp", 64 * 1024);  // smaller than the package
    env_.set("TMPDIR", (dir_ / "small-tmp").string());
    tool_fake("pkexec", 0);
    const auto result = install(packages().deb, PackageType::Deb);
    ASSERT_TRUE(result.ok()) << result.error().message();
    const auto argv = lines(read_file(record(0) / "argv"));
    EXPECT_EQ(fs::path(argv.back()).parent_path().parent_path(), cache());
    // Here the directory can be created but the write fails for lack of space, so the half-written
    // attempt must be removed before the next location is tried.
    EXPECT_TRUE(tree(dir_ / "small-tmp").empty()) << "the directory of the failed write was left";
    expect_scratch_locations_empty();
}

// ---- The root side ---------------------------------------------------------

// A pkexec that runs the root side for real (the tests run as root), with
// the safe PATH the real one sets, after `before` has run: the moment the
// real one would show its dialog. The tool at the end is a fake dpkg or rpm
// that records what it was given.
class RootSideTest : public PackageInstallTest, public ::testing::WithParamInterface<Tool> {
protected:
    void pkexec_running_the_root_side(const std::string& before) {
        // The exec replaces the fake's shell with the command line it was given, so the root
        // side's exit status becomes that of pkexec. The fakes come first on its PATH, which makes
        // the root side find the fake dpkg or rpm.
        fake("pkexec", before + "PATH='" + fakes().string() + ":/usr/bin:/bin' exec \"$@\"\n");
        fake(GetParam().program,
             "check \"$@\"\n/usr/bin/stat -c '%u %a' \"$(/usr/bin/dirname \"$2\")\" > \"$d/owner\"\nexit 0\n");
        // These exist only to be noticed: if the chain went on after pkexec, a sudo entry would
        // show up in the order file.
        sudo_fake(1, 1);
    }
    const std::string& bytes() const { return GetParam().kind == PackageType::Deb ? packages().deb : packages().rpm; }
};

TEST_P(RootSideTest, TheVerifiedBytesAreInstalledFromADirectoryOnlyRootCanWrite) {
    pkexec_running_the_root_side("");
    const auto result = install(bytes(), GetParam().kind);
    ASSERT_TRUE(result.ok()) << result.error().message();
    ASSERT_EQ(order(), (std::vector<std::string>{"pkexec", GetParam().program}));
    const fs::path tool = record(1);
    EXPECT_EQ(read_file(tool / "package"), "same\n");
    // The owner's user number and the mode of the directory the tool read from: root, with no
    // access for others.
    EXPECT_EQ(read_file(tool / "owner"), "0 700\n");
    const auto argv = lines(read_file(tool / "argv"));
    ASSERT_EQ(argv.size(), 2u);
    EXPECT_EQ(argv[0], GetParam().argument);
    // The last argument pkexec was given is the package file written by the unprivileged side. The
    // tool's own argument must lie in a different directory, which is gone again when the
    // installation returns.
    const std::string users = lines(read_file(record(0) / "argv")).back();
    EXPECT_NE(fs::path(argv[1]).parent_path(), fs::path(users).parent_path()) << "the tool read the user's file";
    EXPECT_FALSE(fs::exists(fs::path(argv[1]).parent_path())) << "the root side left its copy";
    expect_scratch_locations_empty();
}

// Another process of the user replaces or changes the package while the
// dialog is open: the root side refuses, nothing else is tried.
TEST_P(RootSideTest, APackageChangedDuringTheDialogIsNotInstalled) {
    // Three kinds of change: one byte added, the content replaced, and the file exchanged for a
    // symbolic link.
    for (const char* swap : {"printf x >> \"$last\"\n", "/bin/cp /bin/true \"$last\"\n",
                             "/bin/rm \"$last\"; /bin/ln -s /etc/passwd \"$last\"\n"}) {
        SCOPED_TRACE(swap);
        fs::remove_all(records());
        fs::create_directories(records());
        // This pkexec fake does not call check, so the script has to set last itself before the
        // change uses it.
        pkexec_running_the_root_side(std::string("eval last=\\${$#}\n") + swap);
        const auto result = install(bytes(), GetParam().kind);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), "The update package changed after it was verified; nothing was installed");
        // A changed package ends the whole installation. It does not count as a refusal by pkexec,
        // after which the dialogs and sudo would have their turn.
        EXPECT_EQ(order(), std::vector<std::string>{"pkexec"}) << "the tool or another way ran";
        expect_scratch_locations_empty();
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, RootSideTest, ::testing::Values(kDpkg, kRpm),
                         [](const auto& test_info) { return std::string(test_info.param.program); });

}  // namespace
}  // namespace telvar::update::test
