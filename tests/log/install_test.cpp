/*
 * Runs install_logging only in death-test children, since a second install in one process stops
 * it, and checks what reaches the console and the daily file. The child helper changes into a
 * temporary directory and points stdout at a file named "console". It then sets NO_COLOR,
 * installs, logs an info banner and a debug line, and drops the guard; the parent matches both
 * outputs with regular expressions. Other cases check three things: no guard without a file name,
 * status 101 and a stderr message on a second install or an unopenable file, and fatal_stop
 * writing out queued lines first.
 */
#include "log/install.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include <fcntl.h>
#include <unistd.h>

#include "log/log.hpp"
#include "support/temp_dir.hpp"

namespace quorvell::log {
namespace {

using test::read_file;
using test::TempDir;

// Built field by field, so that no configuration default is needed here.
// Runs in the death-test child: installs logging in `dir` with the console sent to a file there,
// emits a banner and a DEBUG line, releases the guard. Exits 0, or 1 after saying what differed.
[[noreturn]] void install_and_log(const std::filesystem::path& dir, const char* no_color,
                                  std::string_view level_text) {
    // Exit 3 marks a failed set-up step in the child, distinct from 4 for a failed install and 0
    // for success.
    if (::chdir(dir.c_str()) != 0) std::_Exit(3);
    int console = ::open("console", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Console output now goes to the file, so the parent can read it after the child exits.
    if (console < 0 || ::dup2(console, STDOUT_FILENO) < 0) std::_Exit(3);
    ::setenv("NO_COLOR", no_color, 1);

    auto guard = install_logging(level_text, std::string("gateway.log"));
    if (!guard) std::_Exit(4);
    ::setenv("NO_COLOR", "changes nothing after set-up", 1);
    log::info("quorvell", "Starting QUORVELL v0.1.0");
    log::debug("quorvell::intent", "shown only at debug");
    // Releasing the guard lets the file writer finish before _Exit, which skips destructors and
    // atexit handlers.
    guard.reset();
    std::_Exit(0);
}

// Collects entries whose whole file name matches the pattern.
std::vector<std::filesystem::path> files_named_like(const std::filesystem::path& dir,
                                                    const std::regex& pattern) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (std::regex_match(entry.path().filename().string(), pattern)) found.push_back(entry.path());
    }
    return found;
}

TEST(InstallLoggingDeathTest, WritesConsoleAndDailyFileInTheWorkingFolder) {
    struct Case {
        const char* no_color;
        std::string_view level_text;
        std::string console;
        std::string file;
    };
    // The times carry six fractional digits and a Z; in dim_time, "\\[" is a literal bracket for
    // the regex.
    const std::string time = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";
    const std::string dim_time = "\x1b\\[2m" + time + "\x1b\\[0m";
    // Console lines carry ThreadId(01) and file lines do not, and INFO is padded to five
    // characters. Under "warn" both outputs are empty, yet the daily file is still created.
    const Case cases[] = {
        // An unknown level text gives exactly the "info" output.
        {"1", "verbose", time + "  INFO ThreadId\\(01\\) quorvell: Starting QUORVELL v0\\.1\\.0\n",
         time + "  INFO quorvell: Starting QUORVELL v0\\.1\\.0\n"},
        {"1", "debug",
         time + "  INFO ThreadId\\(01\\) quorvell: Starting QUORVELL v0\\.1\\.0\n" + time +
             " DEBUG ThreadId\\(01\\) quorvell::intent: shown only at debug\n",
         time + "  INFO quorvell: Starting QUORVELL v0\\.1\\.0\n" + time +
             " DEBUG quorvell::intent: shown only at debug\n"},
        {"1", "warn", "", ""},
        // An empty NO_COLOR keeps the colours, on both outputs.
        {"", "info",
         dim_time + " \x1b\\[32m INFO\x1b\\[0m ThreadId\\(01\\) \x1b\\[2mquorvell\x1b\\[0m\x1b\\[2m:\x1b\\[0m "
                    "Starting QUORVELL v0\\.1\\.0\n",
         dim_time + " \x1b\\[32m INFO\x1b\\[0m \x1b\\[2mquorvell\x1b\\[0m\x1b\\[2m:\x1b\\[0m "
                    "Starting QUORVELL v0\\.1\\.0\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // An empty matcher leaves stderr unchecked; only the exit code counts.
        EXPECT_EXIT(install_and_log(dir.path(), c.no_color, c.level_text), ::testing::ExitedWithCode(0), "")
            << c.level_text;
        EXPECT_TRUE(std::regex_match(read_file(dir.path() / "console"), std::regex(c.console)))
            << c.level_text << ": " << read_file(dir.path() / "console");
        auto files = files_named_like(dir.path(), std::regex(R"(gateway\.log\.\d{4}-\d\d-\d\d)"));
        ASSERT_EQ(files.size(), 1u) << c.level_text;
        EXPECT_TRUE(std::regex_match(read_file(files[0]), std::regex(c.file)))
            << c.level_text << ": " << read_file(files[0]);
    }
}

// The child exits 0 only if the returned guard is empty.
TEST(InstallLoggingDeathTest, WithoutAFileThereIsNoGuard) {
    EXPECT_EXIT(
        {
            int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            ::dup2(null, STDOUT_FILENO);
            std::_Exit(install_logging("info", std::nullopt) ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The regex demands that stderr hold exactly one line, from start to end.
TEST(InstallLoggingDeathTest, InstallingTwiceIsAFatalStop) {
    EXPECT_EXIT(
        {
            int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            ::dup2(null, STDOUT_FILENO);
            install_logging("info", std::nullopt);
            install_logging("debug", std::nullopt);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(101), "^failed to set global default subscriber: .+\n$");
}

// The relative path names a directory that does not exist, and the OS error appears in the fatal
// message.
TEST(InstallLoggingDeathTest, AFileThatCannotBeOpenedIsAFatalStop) {
    TempDir dir;
    EXPECT_EXIT(
        {
            if (::chdir(dir.path().c_str()) != 0) std::_Exit(3);
            install_logging("info", std::string("missing-dir/gateway.log"));
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(101),
        "^initializing rolling file appender failed: Os \\{ code: 2, kind: NotFound, "
        "message: \"No such file or directory\" \\}\n$");
}

// A detail is appended after ": "; without one, only the message and a newline are written.
TEST(FatalStopDeathTest, WritesTheMessageAndTheErrorThenExits101) {
    EXPECT_EXIT(fatal_stop("Failed building the Runtime", "Os { code: 24, kind: Uncategorized }"),
                ::testing::ExitedWithCode(101),
                "^Failed building the Runtime: Os \\{ code: 24, kind: Uncategorized \\}\n$");
    EXPECT_EXIT(fatal_stop("plain"), ::testing::ExitedWithCode(101), "^plain\n$");
}

// 500 lines are queued and the guard is never released, yet all 500, the last included, must be in
// the file after fatal_stop.
TEST(FatalStopDeathTest, LetsTheLogFileWriteWhatItHolds) {
    TempDir dir;
    EXPECT_EXIT(
        {
            if (::chdir(dir.path().c_str()) != 0) std::_Exit(3);
            int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            ::dup2(null, STDOUT_FILENO);
            ::setenv("NO_COLOR", "1", 1);
            auto guard = install_logging("info", std::string("gw"));
            for (int i = 0; i < 500; ++i) log::info("quorvell", "line {}", i);
            fatal_stop("stopped");
        },
        ::testing::ExitedWithCode(101), "^stopped\n$");
    auto files = files_named_like(dir.path(), std::regex(R"(gw\.\d{4}-\d\d-\d\d)"));
    ASSERT_EQ(files.size(), 1u);
    std::string text = read_file(files[0]);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 500);
    EXPECT_NE(text.find("quorvell: line 499\n"), std::string::npos);
}

}  // namespace
}  // namespace quorvell::log
