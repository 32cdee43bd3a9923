// Starting the installed program again: its argument list, and a real start
// of a small program that reports what it got.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "support.hpp"
#include "update/installed_program.hpp"
#include "update/relaunch.hpp"

namespace telvar::update {
namespace {

TEST(Relaunch, TakesTheProgramAndTheArgumentsAfterTheFirst) {
    const struct {
        std::vector<std::string> original;
        std::vector<std::string> expected;
    } cases[] = {
        {{"/old/name", "telvar://chat/42"}, {"/opt/TELVAR.AppImage", "telvar://chat/42"}},
        {{"telvar"}, {"/opt/TELVAR.AppImage"}},
        {{}, {"/opt/TELVAR.AppImage"}},
        {{"a", "", "two words", "--flag=\\xff"}, {"/opt/TELVAR.AppImage", "", "two words", "--flag=\\xff"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(relaunch_arguments("/opt/TELVAR.AppImage", c.original), c.expected) << c.original.size();
}

TEST(Relaunch, StartArgumentsAreThoseOfThisProcess) {
    const auto& args = start_arguments();
    ASSERT_FALSE(args.empty());
    EXPECT_NE(args[0].find("update_relaunch_test"), std::string::npos);
}

// Waits for `path` to hold a complete report (ends with "end\n").
std::string wait_report(const std::filesystem::path& path) {
    // Generous: the relaunched program starts slowly on a loaded machine.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string text;
    while (std::chrono::steady_clock::now() < end) {
        if (std::filesystem::exists(path)) {
            text = test::read_file(path);
            if (text.ends_with("end\n")) return text;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return text;
}

std::string link_of(const std::string& fd_path) {
    char buffer[4096];
    const ssize_t n = readlink(fd_path.c_str(), buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
}

TEST(Relaunch, TheNewProgramSharesTheStandardStreamsAndNothingElse) {
    test::TempDir dir;
    const auto report = dir / "report";
    const auto program = dir / "new program";
    // The streams are read before the report is written: inside the
    // group its standard output is the report file.
    test::write_file(program,
                     "#!/bin/sh\n"
                     "s0=$(readlink /proc/$$/fd/0); s1=$(readlink /proc/$$/fd/1); s2=$(readlink /proc/$$/fd/2)\n"
                     "extra=$(ls /proc/$$/fd | grep -v -x -e 0 -e 1 -e 2 | tr '\\n' ' ')\n"
                     "{ for a in \"$@\"; do echo \"arg=$a\"; done\n"
                     "  echo \"fd0=$s0\"; echo \"fd1=$s1\"; echo \"fd2=$s2\"; echo \"extra=$extra\"\n"
                     "  echo end; } > '" + report.string() + ".tmp' && mv '" + report.string() + ".tmp' '" +
                         report.string() + "'\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);

    // A descriptor without close-on-exec, as a library might leave one.
    const int leaked = fcntl(0, F_DUPFD, 100);
    ASSERT_GE(leaked, 0);
    const auto started = relaunch(program, std::vector<std::string>{"old", "telvar://x", "two words"});
    close(leaked);
    ASSERT_TRUE(started.ok()) << started.error().message();

    const std::string text = wait_report(report);
    const std::string expected_streams = "fd0=" + link_of("/proc/self/fd/0") + "\nfd1=" + link_of("/proc/self/fd/1") +
                                         "\nfd2=" + link_of("/proc/self/fd/2") + "\n";
    EXPECT_NE(text.find("arg=telvar://x\narg=two words\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("arg=old"), std::string::npos) << text;
    EXPECT_NE(text.find(expected_streams), std::string::npos) << text;
    // (The shell's own descriptors are below 100.)
    EXPECT_EQ(text.find(std::to_string(leaked) + " "), std::string::npos) << text;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

TEST(Relaunch, AProgramThatCannotStartIsNamedInOneLineOnStandardError) {
    test::TempDir dir;
    const auto missing = dir / "gone.AppImage";
    // Standard error into a file for the length of the call.
    const auto captured = dir / "stderr";
    std::fflush(stderr);
    const int saved = dup(2);
    FILE* file = std::fopen(captured.c_str(), "w");
    ASSERT_NE(file, nullptr);
    dup2(fileno(file), 2);
    const auto started = relaunch(missing, std::vector<std::string>{"old"});
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::fclose(file);

    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message(), "No such file or directory (os error 2)");
    EXPECT_EQ(test::read_file(captured), "telvar: could not start the updated program " + missing.string() +
                                             ": No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace telvar::update
