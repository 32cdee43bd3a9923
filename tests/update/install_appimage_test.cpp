// Replacing an AppImage with real files on real file systems: small tmpfs
// mounts in a private mount namespace give the scratch locations the
// devices each case needs, real tar and gzip make the archives, and a probe
// process killed at each step of the swap shows what a crash leaves.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>

#include "install_support.hpp"
#include "support.hpp"
#include "update/install.hpp"
#include "update/leftovers.hpp"

namespace telvar::update::test {
namespace {

namespace fs = std::filesystem;
using ::testing::TestWithParam;

constexpr std::size_t kMiB = std::size_t{1} << 20;
// Small well-formed payload for the tests that care about where files go or how a failure is
// reported, not about the size of the package.
const std::string kNewProgram = appimage_bytes("new program");

// ---- The fixture: an AppImage on a tmpfs of its own -----------------------

std::string read_all(const fs::path& p) { return read_file(p); }

// By default the AppImage sits alone on its own tmpfs, while TMPDIR and the cache directory lie on
// two others. An install with no further setup therefore finds neither of them on the AppImage's
// device and makes its scratch directory beside the AppImage. Tests that need another layout move
// the environment variables or call put_old_program again.
class AppImageInstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // GTEST_SKIP returns from SetUp at once, so no mount is tried and the test body does not
        // run. Nothing after this line may be assumed to have happened on a system without the
        // namespace.
        if (!PrivateMounts::enter_namespace(why)) GTEST_SKIP() << "needs a private mount namespace: " << why;
        mounts_ = std::make_unique<PrivateMounts>();
        // 32 MiB leaves room for the old program and the largest package of these tests, 3 MiB, to
        // exist side by side. Lack of space is tested on a smaller mount of its own.
        mounts_->tmpfs(app_dir(), 32 * kMiB);
        mounts_->tmpfs(other_tmp(), 8 * kMiB);
        mounts_->tmpfs(other_cache(), 8 * kMiB);
        env_.set("TMPDIR", other_tmp().string());
        env_.set("XDG_CACHE_HOME", other_cache().string());
        env_.set("HOME", (dir_ / "home").string());
        put_old_program(app_dir());
    }

    // Sets installed_, old_ and update_ together, because install() works on update_ while the
    // checks read installed_ and compare with old_. A test that moves the program to another
    // directory calls this again; one that changes the path by hand must change both copies of it.
    void put_old_program(const fs::path& directory, std::size_t size = 300 * 1024, mode_t mode = 0755) {
        installed_ = directory / "Telvar.AppImage";
        // The literal is split because a hex escape takes every hex digit that follows: written in
        // one piece, the E of ELF would become part of the escape.
        old_ = "\x7f" "ELF old " + random_bytes(size, 1);
        write_file_with_mode(installed_, old_, mode);
        update_.installed_file_path = installed_;
    }

    fs::path app_dir() const { return dir_ / "app"; }
    fs::path other_tmp() const { return dir_ / "other-tmp"; }
    fs::path other_cache() const { return dir_ / "other-cache"; }

    // Plain and archived packages go through this same call with the same package type, so the
    // bytes alone tell the installer which of the two it was given. The on_step hook runs inside
    // the install, which lets a test look at files that are gone again by the time the call
    // returns.
    Status<UpdateError> install(std::string_view bytes, std::function<void(InstallStep)> on_step = {}) {
        InstallOptions options;
        options.on_step = std::move(on_step);
        return install_update_package(update_, as_bytes(bytes), PackageType::AppImage, options);
    }

    // The old program is at the installed path, whole and with its bits.
    void expect_old_program_whole(mode_t mode = 0755) {
        EXPECT_EQ(read_all(installed_), old_) << "the old program was changed";
        EXPECT_EQ(permission_bits(installed_), mode);
    }

    // Nothing but `expected` is left in `directory`: no scratch directory,
    // no backup, no half-written file.
    static void expect_tree(const fs::path& directory, std::vector<std::string> expected) {
        // The comparison is between ordered lists, so sorting here lets callers name the files in
        // any order.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(tree(directory), expected) << "in " << directory;
    }

    // A gzip-compressed tar archive made by the real tar from `files`
    // (name, content, mode), in this order, all with the same time. A name
    // ending in "/" is a directory; content "symlink:T" makes a symbolic
    // link to T, "hardlink:N" a hard link to the earlier file N.
    std::string make_archive(const std::vector<std::tuple<std::string, std::string, mode_t>>& files,
                             long mtime = 1600000000) {
        const fs::path source = dir_ / "archive-source";
        // A test may build more than one archive. Files left from the earlier one would make
        // creating a link of the same name fail.
        fs::remove_all(source);
        // With --no-recursion a listed directory adds just its own entry. Otherwise "dist/" would
        // bring in its files, and "dist/Telvar.AppImage", listed as well, would be stored twice.
        std::vector<std::string> argv = {"tar", "-czf", (dir_ / "package.tar.gz").string(), "-C", source.string(),
                                         "--owner=0", "--group=0", "--no-recursion"};
        for (const auto& [name, content, mode] : files) {
            // For a name without a slash this makes the source directory itself, which remove_all
            // has just taken away.
            fs::create_directories((source / name).parent_path());
            if (name.ends_with("/")) {
                fs::create_directories(source / name);
            } else if (content.starts_with("symlink:")) {
                // 8 is the length of "symlink:", so "symlink:/bin/sh" gives a link to /bin/sh. The
                // target is used as it stands and need not exist in the source directory.
                fs::create_symlink(content.substr(8), source / name);
            } else if (content.starts_with("hardlink:")) {
                // The target is looked up in the source directory, so its file must come earlier
                // in the list. Tar then stores the content under the first name and a link entry
                // under the second.
                fs::create_hard_link(source / content.substr(9), source / name);
            } else {
                write_file_with_mode(source / name, content, mode);
            }
            argv.push_back(name);
        }
        // The times are set in a second pass because creating a file changes the time of the
        // directory around it. The -h option stamps a symbolic link itself; without it touch would
        // follow the link and try to change /bin/sh.
        for (const auto& [name, content, mode] : files) {
            const std::string stamp = "@" + std::to_string(mtime);
            EXPECT_EQ(run({"touch", "-h", "-d", stamp, (source / name).string()}), 0);
        }
        // ASSERT macros return without a value and so can't be used in a function that returns a
        // string. A failed tar is recorded here and the test goes on with whatever was written.
        EXPECT_EQ(run(argv), 0) << "tar failed";
        return read_file(dir_ / "package.tar.gz");
    }

    TempDir dir_;
    std::unique_ptr<PrivateMounts> mounts_;  // unmounted before dir_ is removed
    ScopedEnvironment env_;
    fs::path installed_;
    // The exact bytes last written by put_old_program, kept in memory so that a change to the file
    // on disk can be noticed.
    std::string old_;
    AvailableUpdate update_;
};

// ---- Scratch location by device -------------------------------------------

struct DeviceCase {
    const char* name;
    // Relative to the AppImage's tmpfs when `same_device`, else a directory
    // on another file system.
    bool tmpdir_same, cache_same;
    bool cache_from_home;     // XDG_CACHE_HOME unset, HOME/.cache is the cache
    const char* expected_in;  // where the scratch directory is made, relative to the AppImage's tmpfs
};

// Without this googletest would print the parameter as raw bytes in its messages.
void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }

class ScratchDeviceTest : public AppImageInstallTest, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(ScratchDeviceTest, FirstLocationOnTheAppImagesDeviceIsUsed) {
    const auto& c = GetParam();
    // Both directories are made in every case, used or not, so that the checks at the end can show
    // that neither keeps anything.
    fs::create_directories(app_dir() / "tmp");
    fs::create_directories(app_dir() / "cache");
    // In the case tmpdir_elsewhere_cache_same TMPDIR names the other tmpfs and the cache is
    // app/cache. The installer has to give up the first for being on the wrong device, and the
    // scratch directory is looked for in app/cache.
    env_.set("TMPDIR", (c.tmpdir_same ? app_dir() / "tmp" : other_tmp()).string());
    if (c.cache_from_home) {
        env_.set("XDG_CACHE_HOME", std::nullopt);
        fs::create_directories(app_dir() / "home" / ".cache");
        env_.set("HOME", (app_dir() / "home").string());
    } else {
        env_.set("XDG_CACHE_HOME", (c.cache_same ? app_dir() / "cache" : other_cache()).string());
    }

    const std::string fresh = appimage_bytes("new " + random_bytes(200 * 1024, 2));
    fs::path scratch;
    bool backup_is_old_file = false;
    const auto result = install(fresh, [&](InstallStep step) {
        if (step == InstallStep::ScratchDirectoryMade) {
            // The search has to happen inside the hook, since a successful install removes the
            // scratch directory before it returns. The path is kept for the later steps and for
            // the check that it is gone.
            for (const auto& entry : fs::directory_iterator(app_dir() / c.expected_in)) {
                if (entry.path().filename().string().starts_with("telvar-appimage-")) scratch = entry.path();
            }
            // Directories made on another device are gone already.
            EXPECT_TRUE(tree(other_tmp()).empty());
            EXPECT_TRUE(tree(other_cache()).empty());
        }
        if (step == InstallStep::BackupTaken) {
            // A hard link shares the inode of the old file, while a copy would have one of its
            // own. Both stat calls must succeed, which also shows that the installed path still
            // exists while the backup is there. Comparing inode numbers is enough because both
            // paths are on the same tmpfs.
            struct stat backup{}, current{};
            backup_is_old_file = stat((scratch / "current_app.AppImage").c_str(), &backup) == 0 &&
                                 stat(installed_.c_str(), &current) == 0 && backup.st_ino == current.st_ino;
        }
    });
    ASSERT_TRUE(result.ok()) << result.error().message();
    ASSERT_FALSE(scratch.empty()) << "no scratch directory in " << c.expected_in;
    EXPECT_TRUE(std::regex_match(scratch.filename().string(), std::regex("telvar-appimage-[A-Za-z0-9]{6}")))
        << scratch;
    EXPECT_TRUE(backup_is_old_file) << "the backup must be the old file itself";
    EXPECT_EQ(read_all(installed_), fresh);
    EXPECT_FALSE(fs::exists(scratch)) << "scratch directory left behind";
    EXPECT_TRUE(tree(other_tmp()).empty());
    EXPECT_TRUE(tree(other_cache()).empty());
    expect_tree(app_dir() / "tmp", {});
    expect_tree(app_dir() / "cache", {});
}

// The last string of a case is the directory, below the AppImage's tmpfs, where the scratch
// directory must appear; "." is the AppImage's own directory. The first string becomes part of the
// test's name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScratchDeviceTest,
    ::testing::Values(DeviceCase{"tmpdir_on_the_same_device", true, false, false, "tmp"},
                      DeviceCase{"tmpdir_elsewhere_cache_same", false, true, false, "cache"},
                      DeviceCase{"tmpdir_elsewhere_home_cache_same", false, false, true, "home/.cache"},
                      DeviceCase{"both_elsewhere_own_directory", false, false, false, "."}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_F(AppImageInstallTest, ScratchDirectoryIsPrivate) {
    // Zero is no mode the check accepts, so the test also fails if the hook never finds a scratch
    // directory.
    mode_t mode = 0;
    const auto result = install(kNewProgram, [&](InstallStep step) {
        if (step != InstallStep::ScratchDirectoryMade) return;
        for (const auto& entry : fs::directory_iterator(app_dir())) {
            if (entry.path().filename().string().starts_with("telvar-appimage-")) mode = permission_bits(entry.path());
        }
    });
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(mode, 0700);
}

TEST_F(AppImageInstallTest, MissingTmpdirFailsAtOnceWithTheSystemsMessage) {
    fs::create_directories(app_dir() / "cache");
    // A TMPDIR that can't be used is an error, unlike one on another device, which is merely
    // passed over.
    env_.set("TMPDIR", (dir_ / "does-not-exist").string());
    env_.set("XDG_CACHE_HOME", (app_dir() / "cache").string());
    const auto result = install(kNewProgram);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "No such file or directory (os error 2)");
    expect_old_program_whole();
    // The cache directory, on the right device, was not tried.
    expect_tree(app_dir(), {"Telvar.AppImage", "cache"});
}

TEST_F(AppImageInstallTest, NoLocationOnTheDeviceOfTheFile) {
    // The installed file itself is a mount point (a bind mount of a file on
    // another file system), so not even its own directory shares its device.
    const fs::path elsewhere = dir_ / "elsewhere.AppImage";
    // The same bytes and mode as the old program, because once the bind mount is in place every
    // read of installed_ reaches this file and expect_old_program_whole must still hold.
    write_file_with_mode(elsewhere, old_, 0755);
    mounts_->bind(elsewhere, installed_);
    const auto result = install(kNewProgram);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "temp directory is not on the same mount point as the AppImage");
    expect_old_program_whole();
    expect_tree(app_dir(), {"Telvar.AppImage"});
    EXPECT_TRUE(tree(other_tmp()).empty());
    EXPECT_TRUE(tree(other_cache()).empty());
}

TEST_F(AppImageInstallTest, MissingInstalledFileIsTheSystemsError) {
    fs::remove(installed_);
    const auto result = install(kNewProgram);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "No such file or directory (os error 2)");
    expect_tree(app_dir(), {});
}

// ---- A plain package ------------------------------------------------------

class PlainPackageModeTest : public AppImageInstallTest, public ::testing::WithParamInterface<mode_t> {};

TEST_P(PlainPackageModeTest, NewFileHasTheOldPermissionBits) {
    // Replaces the 0755 given by SetUp, so a new file that simply got a fixed mode would fail in
    // the other cases.
    ASSERT_EQ(chmod(installed_.c_str(), GetParam()), 0);
    const std::string fresh = appimage_bytes("new " + random_bytes(3 * kMiB, 3));
    const auto result = install(fresh);
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(read_all(installed_), fresh);
    EXPECT_EQ(permission_bits(installed_), GetParam());
    expect_tree(app_dir(), {"Telvar.AppImage"});
}

// 04711 includes the set-user-ID bit. It survives here because a plain package takes its bits from
// the old file; the same bit on an archive entry is dropped, as the archive cases show.
INSTANTIATE_TEST_SUITE_P(Modes, PlainPackageModeTest, ::testing::Values(0755, 0751, 0700, 04711));

// ---- A gzip-compressed tar package ----------------------------------------

struct ArchiveCase {
    const char* name;
    std::vector<std::tuple<std::string, std::string, mode_t>> files;
    // A value means the install must succeed with this content and with `mode`, and `error` is not
    // looked at. Without a value the install must fail with `error`, and `mode` is not looked at.
    std::optional<std::string> installed_content;  // else the error below
    std::string error;
    mode_t mode = 0;
};

void PrintTo(const ArchiveCase& c, std::ostream* os) { *os << c.name; }

const std::string kNewAppImage = appimage_bytes("new AppImage " + random_bytes(512 * 1024, 4));

class ArchivePackageTest : public AppImageInstallTest, public ::testing::WithParamInterface<ArchiveCase> {};

TEST_P(ArchivePackageTest, FirstAppImageEntryIsUnpacked) {
    const auto& c = GetParam();
    const std::string package = make_archive(c.files);
    const auto result = install(package);
    if (c.installed_content) {
        ASSERT_TRUE(result.ok()) << result.error().message();
        EXPECT_EQ(read_all(installed_), *c.installed_content);
        EXPECT_EQ(permission_bits(installed_), c.mode);
        struct stat st{};
        ASSERT_EQ(stat(installed_.c_str(), &st), 0);
        // This is the time make_archive gives its entries by default, so the installed file
        // carries the time of its archive entry and not that of the installation.
        EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    } else {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), c.error);
        expect_old_program_whole();
    }
    expect_tree(app_dir(), {"Telvar.AppImage"});
}

const std::string kNotFound = "binary for the current target not found in the archive";

// An entry counts if it is a regular file and its name ends in .AppImage, with exactly that case.
// In hard_link_passed_over the right name belongs to a link entry, so the install fails although
// the archive holds the program's bytes under payload.bin. In first_of_two_appimages the second
// entry has different content, so picking the wrong one is noticed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArchivePackageTest,
    ::testing::Values(
        ArchiveCase{"readme_first_appimage_second",
                    {{"README", "read me", 0644}, {"Telvar_0.22.0_amd64.AppImage", kNewAppImage, 0750}},
                    kNewAppImage, "", 0750},
        ArchiveCase{"appimage_in_a_directory",
                    {{"dist/", "", 0755}, {"dist/Telvar.AppImage", kNewAppImage, 0700}},
                    kNewAppImage, "", 0700},
        ArchiveCase{"first_of_two_appimages",
                    {{"a.AppImage", kNewAppImage, 0755}, {"b.AppImage", "second", 0755}},
                    kNewAppImage, "", 0755},
        ArchiveCase{"directory_named_appimage_passed_over",
                    {{"bundle.AppImage/", "", 0755}, {"Telvar.AppImage", kNewAppImage, 0711}},
                    kNewAppImage, "", 0711},
        ArchiveCase{"symbolic_link_passed_over",
                    {{"Telvar.AppImage", "symlink:/bin/sh", 0}, {"real.AppImage", kNewAppImage, 0755}},
                    kNewAppImage, "", 0755},
        ArchiveCase{"hard_link_passed_over",
                    {{"payload.bin", kNewAppImage, 0755}, {"Telvar.AppImage", "hardlink:payload.bin", 0}},
                    std::nullopt, "binary for the current target not found in the archive"},
        ArchiveCase{"setuid_bit_dropped",
                    {{"Telvar.AppImage", kNewAppImage, 04755}},
                    kNewAppImage, "", 0755},
        ArchiveCase{"no_appimage_entry", {{"README", "read me", 0644}}, std::nullopt, kNotFound},
        ArchiveCase{"lower_case_extension", {{"Telvar.appimage", kNewAppImage, 0755}}, std::nullopt, kNotFound},
        ArchiveCase{"extension_only_as_a_prefix", {{"Telvar.AppImage.zsync", "x", 0644}}, std::nullopt, kNotFound}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_F(AppImageInstallTest, TruncatedArchiveLeavesTheOldProgram) {
    // As the data does not shrink, the package is a little over 2 MiB and a cut at three fifths
    // falls after about 1.2 MiB, well inside this entry and past README. The data is not made as a
    // program either, yet the error must be of the Archive kind: the broken archive is what gets
    // reported.
    const std::string big = random_bytes(2 * kMiB, 5);  // does not compress
    std::string package = make_archive({{"README", "read me", 0644}, {"Telvar.AppImage", big, 0755}});
    package.resize(package.size() * 3 / 5);
    const auto result = install(package);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), UpdateError::Kind::Archive) << result.error().message();
    EXPECT_FALSE(result.error().message().empty());
    expect_old_program_whole();
    expect_tree(app_dir(), {"Telvar.AppImage"});
}

// ---- Failures while writing -----------------------------------------------

class FullFileSystemTest : public AppImageInstallTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FullFileSystemTest, LeavesTheOldProgramWhole) {
    const bool archive = GetParam();
    const fs::path small = dir_ / "small";
    // The old program takes 600 KiB and the new one 700 KiB, together 1300 KiB on a file system of
    // 1024 KiB. Each fits alone, so the space runs out while the new file is being written beside
    // the old one. The package itself lies outside this mount.
    mounts_->tmpfs(small, kMiB);
    put_old_program(small, 600 * 1024);
    const std::string fresh = appimage_bytes(random_bytes(700 * 1024, 6));
    const std::string package = archive ? make_archive({{"Telvar.AppImage", fresh, 0755}}) : fresh;
    const auto result = install(package);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "No space left on device (os error 28)");
    expect_old_program_whole();
    expect_tree(small, {"Telvar.AppImage"});
}

INSTANTIATE_TEST_SUITE_P(PlainAndArchive, FullFileSystemTest, ::testing::Bool(),
                         [](const auto& test_info) { return test_info.param ? "archive" : "plain"; });

TEST_F(AppImageInstallTest, ReadOnlyDirectoryLeavesTheOldProgramWhole) {
    // The AppImage's directory is a read-only view of a directory whose
    // file system is writable elsewhere (TMPDIR), so the scratch directory
    // is made on the AppImage's device and only the write next to it fails.
    const fs::path writable = dir_ / "writable";
    const fs::path read_only = dir_ / "read-only";
    fs::create_directories(writable / "tmp");
    fs::create_directories(read_only);
    put_old_program(writable);
    mounts_->bind(writable, read_only, true);
    // The program had to be written through the writable path. From here on the installer and the
    // checks use the read-only view of the same file.
    update_.installed_file_path = installed_ = read_only / "Telvar.AppImage";
    env_.set("TMPDIR", (writable / "tmp").string());

    // Shows that the install got past the scratch directory. Without it, a failure to make that
    // directory would give the same message and the test would pass for the wrong reason.
    bool scratch_made = false;
    const auto result = install(kNewProgram, [&](InstallStep step) {
        if (step == InstallStep::ScratchDirectoryMade) scratch_made = true;
    });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "Read-only file system (os error 30)");
    EXPECT_TRUE(scratch_made);
    expect_old_program_whole();
    expect_tree(writable, {"Telvar.AppImage", "tmp"});
}

TEST_F(AppImageInstallTest, NoHardLinkPossibleStillInstalls) {
    // TMPDIR is on the AppImage's file system but seen through another
    // mount, where no hard link can reach: the installation goes on without
    // the backup, since the old program stays in place until the rename.
    const fs::path real = dir_ / "real";
    const fs::path view = dir_ / "view";
    fs::create_directories(real / "tmp");
    fs::create_directories(view);
    put_old_program(real);
    mounts_->bind(real, view);
    update_.installed_file_path = installed_ = view / "Telvar.AppImage";
    env_.set("TMPDIR", (real / "tmp").string());

    bool backup_taken = false, scratch_made = false;
    const auto result = install(kNewProgram, [&](InstallStep step) {
        // The hook is called once per step reached, so the flags are kept once set; a plain
        // assignment would leave just the answer for the last step.
        scratch_made = scratch_made || step == InstallStep::ScratchDirectoryMade;
        backup_taken = backup_taken || step == InstallStep::BackupTaken;
    });
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_TRUE(scratch_made);
    EXPECT_FALSE(backup_taken);
    EXPECT_EQ(read_all(installed_), kNewProgram);
    EXPECT_EQ(permission_bits(installed_), 0755);
    expect_tree(real, {"Telvar.AppImage", "tmp"});
}

// ---- Killed in the middle of the swap -------------------------------------

struct KillCase {
    // Handed to the probe process as a decimal number, so the probe must be built with the same
    // values of InstallStep as this test.
    InstallStep step;
    bool archive;
};

void PrintTo(const KillCase& c, std::ostream* os) {
    *os << (c.archive ? "archive" : "plain") << " package, step " << static_cast<int>(c.step);
}

class KilledInstallTest : public AppImageInstallTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KilledInstallTest, LeavesAWholeProgram) {
    const auto& c = GetParam();
    const std::string fresh = appimage_bytes("new " + random_bytes(3 * kMiB, 7));
    const std::string package = c.archive ? make_archive({{"Telvar.AppImage", fresh, 0755}}) : fresh;
    write_file(dir_ / "package", package);

    // The probe's standard output is this pipe. It writes one byte, 's', when it reaches the
    // wanted step, and the read below waits for that byte, so no sleeping or polling is needed to
    // hit the right moment.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        const std::string step = std::to_string(static_cast<int>(c.step));
        execl(TELVAR_INSTALL_PROBE, "install_probe", installed_.c_str(), (dir_ / "package").c_str(), step.c_str(),
              nullptr);
        // Reached when execl fails. _exit ends the child without running the exit handlers or
        // flushing the buffers it inherited from the test process.
        _exit(127);
    }
    // The parent must give up its copy of the write end. Then a probe that ends early closes the
    // last one, read returns 0 and the test fails instead of waiting forever.
    close(out[1]);
    char reached = 0;
    const ssize_t n = read(out[0], &reached, 1);
    close(out[0]);
    // The child has not been waited for yet, so its process number is still its own even if it has
    // already ended. Killing and reaping come before the assertions, so a failed one leaves no
    // process behind and the files are read when nothing can change them any more.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(n, 1);
    ASSERT_EQ(reached, 's') << "the probe never reached the step";

    // Up to the rename the installed path must hold the old program, and from the rename on the
    // new one. There is no step at which a mixture or a missing file is acceptable.
    const bool replaced = c.step == InstallStep::Replaced;
    const std::string now = read_all(installed_);
    // Comparing inside EXPECT_TRUE keeps megabytes of binary data out of the message, which gives
    // the size and which program was found instead.
    EXPECT_TRUE(now == (replaced ? fresh : old_)) << "installed file of " << now.size() << " bytes is "
                                                  << (now == old_ ? "the old" : now == fresh ? "the new" : "broken")
                                                  << " program";
    EXPECT_EQ(permission_bits(installed_), 0755);

    // The next start removes what the killed run left, and only that: not
    // what is newer than that start, not other names.
    write_file(app_dir() / "telvar-appimage-notes.txt", "mine");
    write_file(app_dir() / ".telvar-update-1", "mine");
    const auto next_start = std::chrono::system_clock::now();
    // With a start time one hour back, everything in the directory is newer than the limit and
    // nothing may be removed, not even what the killed run left a moment ago.
    for (const auto& early : remove_install_leftovers(installed_, next_start - std::chrono::hours(1)))
        ADD_FAILURE() << "removed " << early << ", newer than the start given";
    // The AppImage and the two files just written make three; anything above that comes from the
    // killed run. The clean-up must report a removal exactly when there was something to remove.
    const bool left_something = tree(app_dir()).size() > 3;
    const auto removed = remove_install_leftovers(installed_, next_start);
    EXPECT_EQ(!removed.empty(), left_something);
    expect_tree(app_dir(), {".telvar-update-1", "Telvar.AppImage", "telvar-appimage-notes.txt"});

    // Nor does it stop the next attempt.
    const auto again = install(package);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(read_all(installed_), fresh);
}

// The archive cases repeat the steps in which the new file's bytes are written, synced and put in
// place, since those bytes then come from unpacking.
INSTANTIATE_TEST_SUITE_P(
    Steps, KilledInstallTest,
    ::testing::Values(KillCase{InstallStep::ScratchDirectoryMade, false}, KillCase{InstallStep::BackupTaken, false},
                      KillCase{InstallStep::NewFileCreated, false}, KillCase{InstallStep::NewFilePartlyWritten, false},
                      KillCase{InstallStep::NewFileSynced, false}, KillCase{InstallStep::Replaced, false},
                      KillCase{InstallStep::NewFilePartlyWritten, true}, KillCase{InstallStep::NewFileSynced, true},
                      KillCase{InstallStep::Replaced, true}),
    [](const auto& test_info) {
        // The step's number keeps the names apart and is allowed in a test name, for example
        // "plain_" followed by the number.
        return std::string(test_info.param.archive ? "archive_" : "plain_") +
               std::to_string(static_cast<int>(test_info.param.step));
    });

}  // namespace
}  // namespace telvar::update::test

namespace telvar::update::test {
namespace {

// ---- A payload of the wrong kind ------------------------------------------

struct WrongKindCase {
    const char* name;
    std::string payload;  // as the program, or as the archive's entry
    bool archive;
    std::string found;  // what the error says was found
};

void PrintTo(const WrongKindCase& c, std::ostream* os) { *os << c.name; }

class WrongKindTest : public AppImageInstallTest, public ::testing::WithParamInterface<WrongKindCase> {};

TEST_P(WrongKindTest, IsRefusedAndTheRunningProgramStaysUntouched) {
    const auto& c = GetParam();
    // The entry is stored without execute bits, so a refusal has to come from its content; the
    // missing bits alone are no reason to refuse, as a later test shows.
    const std::string package = c.archive ? make_archive({{"Telvar.AppImage", c.payload, 0644}}) : c.payload;
    bool touched = false;
    const auto result = install(package, [&](InstallStep step) { touched = touched || step == InstallStep::Replaced; });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), UpdateError::Kind::WrongPackageKind);
    // The two kinds of package promise different things. A plain package must be an AppImage, so
    // an ELF program without the magic is refused, while an archive's entry need only be a
    // program. For the plain script the message ends in "expected an AppImage, found a script".
    const std::string expected = c.archive ? "expected a program in the archive's entry `Telvar.AppImage`, found "
                                           : "expected an AppImage, found ";
    EXPECT_EQ(result.error().message(), "The update package is not what its kind promises: " + expected + c.found);
    EXPECT_FALSE(touched);
    expect_old_program_whole();
    // The failed install removed its own files.
    expect_tree(app_dir(), {"Telvar.AppImage"});
    expect_tree(other_tmp(), {});
    expect_tree(other_cache(), {});
}

// Data of no known kind is described by its first eight bytes in hexadecimal: "just text" has nine
// characters, and the bytes listed are those of "just tex".
INSTANTIATE_TEST_SUITE_P(
    Cases, WrongKindTest,
    ::testing::Values(
        WrongKindCase{"debian_package", "!<arch>\ndebian-binary   1342943816  0     0     100644  4         `\n2.0\n",
                      false, "a Debian package"},
        WrongKindCase{"rpm_package", "\xED\xAB\xEE\xDB" + std::string(120, 'r'), false, "an RPM package"},
        WrongKindCase{"script", "#!/bin/sh\necho not a program\n", false, "a script"},
        WrongKindCase{"elf_without_appimage_magic", elf_program_bytes("plain program"), false,
                      "an ELF program without the AppImage type-2 magic"},
        WrongKindCase{"html_error_page", "<html>502</html>", false, "an HTML or XML document"},
        WrongKindCase{"empty", "", false, "an empty file"},
        WrongKindCase{"text_entry", "just text", true, "data beginning with 6A 75 73 74 20 74 65 78"},
        WrongKindCase{"script_entry", "#!/bin/sh\nexit 0\n", true, "a script"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_F(AppImageInstallTest, AnArchivedProgramWithoutExecuteBitsIsMadeExecutable) {
    const std::string program = elf_program_bytes("archived program");
    const auto result = install(make_archive({{"Telvar.AppImage", program, 0644}}));
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(read_all(installed_), program);
    EXPECT_EQ(permission_bits(installed_), 0755);
    // Execute bits follow the entry's read bits: 0644 is readable by everyone and becomes 0755,
    // 0600 by the owner alone and becomes 0700. The second install also shows that the mode comes
    // from the entry, because the file being replaced has 0755.
    const auto owner_only = install(make_archive({{"Telvar.AppImage", program, 0600}}));
    ASSERT_TRUE(owner_only.ok()) << owner_only.error().message();
    EXPECT_EQ(permission_bits(installed_), 0700);
}

// ---- What reaches the disk before the swap --------------------------------

// The installer's system calls, traced by the real strace: the new file is
// synced before it is renamed over the installed one, and the directory
// after, so that neither a half-written program nor a lost rename can
// follow a power cut.
TEST_F(AppImageInstallTest, SyncsTheNewFileBeforeTheRenameAndTheDirectoryAfter) {
    if (run({"sh", "-c", "command -v strace >/dev/null"}) != 0) GTEST_FAIL() << "strace is missing (tools/test installs it)";
    for (const bool archive : {false, true}) {
        SCOPED_TRACE(archive ? "archive" : "plain");
        const std::string fresh = appimage_bytes("synced " + random_bytes(kMiB, 9));
        write_file(dir_ / "package", archive ? make_archive({{"Telvar.AppImage", fresh, 0755}}) : fresh);
        const fs::path log = dir_ / "strace.log";
        // -f also follows threads and child processes, and -o keeps the trace apart from what the
        // probe prints. With step number 99 the probe is expected to run through to the end and
        // exit with 0.
        ASSERT_EQ(run({"strace", "-f", "-qq", "-o", log.string(), "-e", "trace=openat,fsync,fdatasync,rename,renameat,renameat2",
                       TELVAR_INSTALL_PROBE, installed_.string(), (dir_ / "package").string(), "99"}),
                  0);
        EXPECT_EQ(read_all(installed_), fresh);

        // fd numbers of the new file and of the directory, and the order of events.
        const std::string dir = app_dir().string();
        // The group captures the descriptor that openat returned, so "... = 5" gives "5". The
        // later sync calls name just that number, not the path.
        const std::regex open_new("openat\\([^\"]*\"" + dir + "/\\.telvar-update-[A-Za-z0-9]{6}\".*\\) = ([0-9]+)");
        // The closing quote right after the directory's path keeps files inside it from matching,
        // and O_DIRECTORY picks out the opening of the directory as such.
        const std::regex open_dir("openat\\([^\"]*\"" + dir + "\", [^)]*O_DIRECTORY[^)]*\\) = ([0-9]+)");
        // Either call counts as a sync, but only if it returned 0.
        const std::regex fsync_call("f(?:data)?sync\\(([0-9]+)\\) += 0");
        const std::regex rename_call("rename(?:at2?)?\\(.*\\.telvar-update-[A-Za-z0-9]{6}\".*\"" + installed_.string() + "\".*= 0");
        std::string new_fd, dir_fd;
        bool new_synced = false, renamed = false, renamed_after_sync = false, dir_synced_after_rename = false;
        std::istringstream lines(read_all(log));
        // The log is read in order as a small state machine. For example: the new file opens as 5,
        // fsync(5) sets new_synced, the rename is seen, the directory opens as 6, and fsync(6)
        // sets dir_synced_after_rename.
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            if (std::regex_search(line, m, open_new)) {
                // The match refers to the text of `line`, which the next round overwrites, so the
                // number is copied into a string.
                new_fd = m[1];
            } else if (std::regex_search(line, m, open_dir)) {
                dir_fd = m[1];
            } else if (std::regex_search(line, m, fsync_call)) {
                // Checking `renamed` as well as the number keeps the two syncs apart even when the
                // directory gets the number the new file had before it was closed.
                if (!renamed && m[1] == new_fd) new_synced = true;
                if (renamed && m[1] == dir_fd) dir_synced_after_rename = true;
            } else if (std::regex_search(line, rename_call)) {
                renamed = true;
                // Records the state at the moment of the rename. A sync of the new file that came
                // later could not make this true.
                renamed_after_sync = new_synced;
            }
        }
        // Checked first, because with no open recognised the other flags would be false too and
        // their messages would point at the wrong cause.
        EXPECT_FALSE(new_fd.empty()) << read_all(log);
        EXPECT_TRUE(renamed_after_sync) << "the new file was not synced before the rename:\n" << read_all(log);
        EXPECT_TRUE(dir_synced_after_rename) << "the directory was not synced after the rename:\n" << read_all(log);
    }
}

}  // namespace
}  // namespace telvar::update::test
