// The daily log file: "<directory>/<prefix>.YYYY-MM-DD" (UTC date), written by one background
// thread that takes lines from a bounded queue. A line that finds the queue full is dropped, so
// a slow disk never holds up the threads that log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/io_error.hpp"

namespace quorvell::log {

// Lines waiting for the writer thread, in the logging facility's usual size.
inline constexpr std::size_t kFileQueueCapacity = 128'000;

struct QueuedLine {
    // The event's time; it decides the day, and so the file, the line goes to.
    std::chrono::system_clock::time_point time;
    std::string text;
};

class LineQueue {
public:
    explicit LineQueue(std::size_t capacity) : capacity_(capacity) {}

    // False when the line was dropped: the queue is full, or closed.
    bool try_push(QueuedLine line);
    // Waits for lines and moves every queued one into `out`. False once the queue is closed and
    // nothing is left in it.
    bool wait_pop_all(std::vector<QueuedLine>& out);
    // Ends the waiting; lines already queued are still handed out, new ones are dropped.
    void close();

private:
    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<QueuedLine> lines_;
    bool closed_ = false;
};

// One log file per UTC day. Only the writer thread uses it once it is running.
class DailyLogFile {
public:
    // Opens (creating if missing, writing at the end) the file for the day of `now`.
    static std::expected<DailyLogFile, IoError> open(std::filesystem::path directory,
                                                     std::string prefix,
                                                     std::chrono::system_clock::time_point now);
    // "<prefix>.YYYY-MM-DD" for the UTC day of `time`.
    static std::string file_name(std::string_view prefix, std::chrono::system_clock::time_point time);

    DailyLogFile(DailyLogFile&& other) noexcept;
    DailyLogFile& operator=(DailyLogFile&& other) noexcept;
    DailyLogFile(const DailyLogFile&) = delete;
    DailyLogFile& operator=(const DailyLogFile&) = delete;
    ~DailyLogFile();

    // Writes the line with write(2) at once. A line of a later UTC day than the open file's
    // begins the new day's file first; the old file stays as it is.
    void write(std::chrono::system_clock::time_point time, std::string_view text);

    const std::filesystem::path& path() const { return path_; }

private:
    DailyLogFile(std::filesystem::path directory, std::string prefix, std::chrono::sys_days day,
                 std::filesystem::path path, int fd);
    void roll_over(std::chrono::sys_days day);

    std::filesystem::path directory_;
    std::string prefix_;
    std::chrono::sys_days day_;
    std::filesystem::path path_;
    int fd_ = -1;
    // Failures are reported on stderr once until the next success, not once per line.
    bool write_failing_ = false;
    std::chrono::sys_days failed_roll_day_{};
};

// Held for as long as the log file is to receive lines. Its release writes every line still
// queued, closes the file and ends the writer thread.
class LogFileGuard {
public:
    class Writer;

    explicit LogFileGuard(std::unique_ptr<Writer> writer);
    LogFileGuard(LogFileGuard&& other) noexcept;
    LogFileGuard& operator=(LogFileGuard&& other) noexcept;
    LogFileGuard(const LogFileGuard&) = delete;
    LogFileGuard& operator=(const LogFileGuard&) = delete;
    ~LogFileGuard();

private:
    std::unique_ptr<Writer> writer_;
};

struct FileOutput {
    // Where the producers put their lines.
    std::shared_ptr<LineQueue> queue;
    LogFileGuard guard;
};

// Starts the writer thread over `file`. The error is the thread that could not be started.
std::expected<FileOutput, IoError> start_file_writer(DailyLogFile file,
                                                     std::size_t capacity = kFileQueueCapacity);

// For a fatal stop: writes what every running writer still has queued and closes its file, so
// that the lines leading up to the stop are not lost.
void drain_log_files_for_exit();

}  // namespace quorvell::log
