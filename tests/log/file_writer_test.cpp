/*
 * Tests daily log files, the bounded line queue and the background writer that joins them.
 * DailyLogFile names each file from a prefix plus the UTC date of the time it is given, and
 * appends to a file that already exists. It moves to a new file only when a write carries a later
 * day; if that move fails, it keeps the old file and reports once on stderr. LineQueue has a fixed
 * capacity, refuses pushes when full or after close, and hands over all waiting lines at once.
 * start_file_writer connects a queue to a file, and releasing its guard or calling
 * drain_log_files_for_exit writes out the queued lines.
 */
#include "log/file_writer.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace quorvell::log {
namespace {

using namespace std::chrono;
using test::read_file;
using test::TempDir;

// Turns a date into a time point at the given hour, noon by default, well away from either
// midnight.
system_clock::time_point at(year_month_day date, hours hour = hours{12}) {
    return sys_days{date} + hour;
}

// The last second of a day and the exact midnight that follows each belong to their own date.
TEST(DailyLogFile, NameIsPrefixAndUtcDate) {
    EXPECT_EQ(DailyLogFile::file_name("gateway.log", at(year{2026} / 12 / 16)), "gateway.log.2026-12-16");
    EXPECT_EQ(DailyLogFile::file_name("q", sys_days{year{2026} / 1 / 2} + hours{23} + minutes{59} + seconds{59}),
              "q.2026-01-02");
    EXPECT_EQ(DailyLogFile::file_name("q", sys_days{year{2026} / 1 / 3}), "q.2026-01-03");
}

// A file already on disk for day1 is appended to, not truncated, so "kept" stays first.
TEST(DailyLogFile, CreatesOrAppendsAndRollsOverOnALaterDay) {
    TempDir dir;
    const auto day1 = at(year{2026} / 12 / 16, hours{23});
    const auto day2 = sys_days{year{2026} / 12 / 17} + seconds{1};
    {
        std::ofstream existing(dir.path() / "gw.log.2026-12-16");
        existing << "kept\n";
    }
    auto file = DailyLogFile::open(dir.path(), "gw.log", day1);
    ASSERT_TRUE(file.has_value()) << file.error().debug();
    EXPECT_EQ(file->path(), dir.path() / "gw.log.2026-12-16");
    file->write(day1, "one\n");
    // A line stamped earlier than the open file's day does not go back to an older file.
    file->write(day1 - hours{48}, "late\n");
    file->write(day2, "two\n");
    EXPECT_EQ(file->path(), dir.path() / "gw.log.2026-12-17");
    // Once the day2 file is open, a write stamped day1 stays in it.
    file->write(day1, "three\n");
    // day2 plus thirty days is 2027-01-16, which opens directly without visiting the days between.
    file->write(day2 + hours{24 * 30}, "four\n");

    EXPECT_EQ(read_file(dir.path() / "gw.log.2026-12-16"), "kept\none\nlate\n");
    EXPECT_EQ(read_file(dir.path() / "gw.log.2026-12-17"), "two\nthree\n");
    EXPECT_EQ(read_file(dir.path() / "gw.log.2027-01-16"), "four\n");
}

// Open failures return the OS error, whose debug() text has the form shown.
TEST(DailyLogFile, OpenFailuresCarryTheIoError) {
    TempDir dir;
    auto missing = DailyLogFile::open(dir.path() / "no-such-dir", "gw.log", at(year{2026} / 12 / 16));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().debug(),
              "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");

    // The explicit length 6 keeps the NUL inside the name, which is rejected as InvalidInput.
    auto nul = DailyLogFile::open(dir.path(), std::string("gw\0log", 6), at(year{2026} / 12 / 16));
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error().kind(), "InvalidInput");

    // A directory already sitting at the day's file name makes the open fail with IsADirectory.
    std::filesystem::create_directory(dir.path() / "gw.log.2026-12-16");
    auto directory = DailyLogFile::open(dir.path(), "gw.log", at(year{2026} / 12 / 16));
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error().kind(), "IsADirectory");
}

TEST(DailyLogFile, KeepsTheOldFileWhenTheNewDayCannotBeOpened) {
    TempDir dir;
    // The directory takes the name of the next day's file, so the rollover at the first write must
    // fail.
    std::filesystem::create_directory(dir.path() / "gw.2026-12-17");
    auto file = DailyLogFile::open(dir.path(), "gw", at(year{2026} / 12 / 16));
    ASSERT_TRUE(file.has_value());
    ::testing::internal::CaptureStderr();
    file->write(at(year{2026} / 12 / 17), "a\n");
    file->write(at(year{2026} / 12 / 17), "b\n");
    std::string err = ::testing::internal::GetCapturedStderr();
    // Both lines stay in the day1 file.
    EXPECT_EQ(read_file(dir.path() / "gw.2026-12-16"), "a\nb\n");
    // Reported once, not once per line.
    EXPECT_NE(err.find("cannot open the log file"), std::string::npos) << err;
    // find and rfind return the same position only when the message occurs exactly once.
    EXPECT_EQ(err.find("cannot open the log file"), err.rfind("cannot open the log file"));
}

// With capacity 2, the third push fails while two lines wait. wait_pop_all moves every waiting
// line out and returns true. After close, lines already queued still come out, and only when the
// queue is empty and closed does it return false.
TEST(LineQueue, DropsNewLinesWhenFullAndAfterClose) {
    LineQueue queue(2);
    EXPECT_TRUE(queue.try_push({{}, "first"}));
    EXPECT_TRUE(queue.try_push({{}, "second"}));
    EXPECT_FALSE(queue.try_push({{}, "third"}));

    std::vector<QueuedLine> out;
    ASSERT_TRUE(queue.wait_pop_all(out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].text, "first");
    EXPECT_EQ(out[1].text, "second");

    // Room again once the writer has taken the lines.
    EXPECT_TRUE(queue.try_push({{}, "fourth"}));
    queue.close();
    EXPECT_FALSE(queue.try_push({{}, "fifth"}));
    out.clear();
    ASSERT_TRUE(queue.wait_pop_all(out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text, "fourth");
    EXPECT_FALSE(queue.wait_pop_all(out));
}

// 2000 lines are pushed without waiting, the last 500 stamped on the next day. Letting the guard
// die in a scope waits for the writer, so right after, both files are complete and in push order
// and the queue refuses new lines.
TEST(FileWriter, GuardReleaseDrainsEveryQueuedLineInOrder) {
    TempDir dir;
    const auto day1 = at(year{2026} / 12 / 16, hours{23});
    const auto day2 = at(year{2026} / 12 / 17, hours{0});
    auto file = DailyLogFile::open(dir.path(), "gw", day1);
    ASSERT_TRUE(file.has_value());
    auto output = start_file_writer(std::move(*file));
    ASSERT_TRUE(output.has_value());
    std::string expected1;
    std::string expected2;
    for (int i = 0; i < 2000; ++i) {
        std::string line = "line " + std::to_string(i) + "\n";
        bool second_day = i >= 1500;
        ASSERT_TRUE(output->queue->try_push({second_day ? day2 : day1, line}));
        (second_day ? expected2 : expected1) += line;
    }
    { LogFileGuard released = std::move(output->guard); }
    EXPECT_EQ(read_file(dir.path() / "gw.2026-12-16"), expected1);
    EXPECT_EQ(read_file(dir.path() / "gw.2026-12-17"), expected2);
    // After the release nothing more is taken.
    EXPECT_FALSE(output->queue->try_push({day2, "late\n"}));
}

// With a capacity of 16, drain_log_files_for_exit writes the queued line while the guard still
// exists.
TEST(FileWriter, DrainForExitWritesWhatIsQueued) {
    TempDir dir;
    auto file = DailyLogFile::open(dir.path(), "gw", at(year{2026} / 12 / 16));
    ASSERT_TRUE(file.has_value());
    auto output = start_file_writer(std::move(*file), 16);
    ASSERT_TRUE(output.has_value());
    ASSERT_TRUE(output->queue->try_push({at(year{2026} / 12 / 16), "a\n"}));
    drain_log_files_for_exit();
    EXPECT_EQ(read_file(dir.path() / "gw.2026-12-16"), "a\n");
    // The guard's release afterwards is harmless.
}

}  // namespace
}  // namespace quorvell::log
