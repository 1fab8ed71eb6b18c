/*
 * Moves log lines from the threads that log to one file through a bounded LineQueue. try_push adds
 * a line under the mutex and wakes the writer thread, which takes everything queued in one
 * wait_pop_all and hands each line to DailyLogFile::write. DailyLogFile owns the open descriptor
 * and opens the next file when a line's UTC day is later than the open one's. A process-wide
 * registry lists every started Writer so that drain_log_files_for_exit can close their queues and
 * join their threads before a fatal stop.
 */
#include "log/file_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace quorvell::log {
namespace {

using std::chrono::sys_days;
using std::chrono::system_clock;

// Rounds down to whole days of system_clock time, which counts Unix time, so the result is the UTC
// day.
sys_days day_of(system_clock::time_point time) { return std::chrono::floor<std::chrono::days>(time); }

// Writes all of `text`; false with errno set when the descriptor refuses it.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        // A short write is no error: the loop sends the rest. EINTR retries, and any other failure
        // returns false with errno left for the caller.
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

void report(std::string_view what, const std::filesystem::path& path, const IoError& error) {
    std::string note = fmt::format("quorvell: {} {}: {}\n", what, path.string(), error.display());
    // The result of writing the note itself is ignored.
    write_all(STDERR_FILENO, note);
}

std::expected<int, IoError> open_for_append(const std::filesystem::path& path) {
    // The prefix comes from the configuration; a NUL inside it would silently cut the name short.
    if (path.native().find('\0') != std::string::npos) {
        return std::unexpected(
            IoError::custom("InvalidInput", "file name contained an unexpected NUL byte"));
    }
    // O_APPEND puts every write at the current end of the file, O_CLOEXEC keeps the descriptor
    // from child processes, and 0666 is reduced by the umask.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno));
    return fd;
}

}  // namespace

// --- LineQueue ---------------------------------------------------------------------------------

bool LineQueue::try_push(QueuedLine line) {
    {
        std::lock_guard lock(mutex_);
        // Drops instead of waiting, so a producer never blocks on the writer; once close() has
        // run, every push fails.
        if (closed_ || lines_.size() >= capacity_) return false;
        lines_.push_back(std::move(line));
    }
    // Notifies after the lock is released, so the woken writer does not at once block on the
    // mutex.
    ready_.notify_one();
    return true;
}

bool LineQueue::wait_pop_all(std::vector<QueuedLine>& out) {
    std::unique_lock lock(mutex_);
    // The predicate also wakes on close with nothing queued, and guards against spurious wake-ups.
    ready_.wait(lock, [&] { return closed_ || !lines_.empty(); });
    // False only when closed and empty, so lines pushed before close() are still handed out on
    // later calls.
    if (lines_.empty()) return false;
    // Appends to `out` without clearing it; the caller empties its batch between calls.
    std::move(lines_.begin(), lines_.end(), std::back_inserter(out));
    lines_.clear();
    return true;
}

void LineQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

// --- DailyLogFile ------------------------------------------------------------------------------

std::string DailyLogFile::file_name(std::string_view prefix, system_clock::time_point time) {
    // The {:04} and {:02} fields zero-pad, so month 3 becomes "03" and the names sort by date.
    std::chrono::year_month_day date{day_of(time)};
    return fmt::format("{}.{:04}-{:02}-{:02}", prefix, static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

std::expected<DailyLogFile, IoError> DailyLogFile::open(std::filesystem::path directory,
                                                        std::string prefix,
                                                        system_clock::time_point now) {
    std::filesystem::path path = directory / file_name(prefix, now);
    auto fd = open_for_append(path);
    if (!fd) return std::unexpected(std::move(fd.error()));
    // The day kept here is the one later lines are compared with to decide a roll-over.
    return DailyLogFile(std::move(directory), std::move(prefix), day_of(now), std::move(path), *fd);
}

DailyLogFile::DailyLogFile(std::filesystem::path directory, std::string prefix, sys_days day,
                           std::filesystem::path path, int fd)
    : directory_(std::move(directory)),
      prefix_(std::move(prefix)),
      day_(day),
      path_(std::move(path)),
      fd_(fd) {}

DailyLogFile::DailyLogFile(DailyLogFile&& other) noexcept
    : directory_(std::move(other.directory_)),
      prefix_(std::move(other.prefix_)),
      day_(other.day_),
      path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      write_failing_(other.write_failing_),
      failed_roll_day_(other.failed_roll_day_) {}

DailyLogFile& DailyLogFile::operator=(DailyLogFile&& other) noexcept {
    if (this == &other) return *this;
    // This object's own file is closed first, or its descriptor would leak when overwritten.
    if (fd_ >= 0) ::close(fd_);
    directory_ = std::move(other.directory_);
    prefix_ = std::move(other.prefix_);
    day_ = other.day_;
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    write_failing_ = other.write_failing_;
    failed_roll_day_ = other.failed_roll_day_;
    return *this;
}

DailyLogFile::~DailyLogFile() {
    if (fd_ >= 0) ::close(fd_);
}

void DailyLogFile::roll_over(sys_days day) {
    std::filesystem::path path = directory_ / file_name(prefix_, day);
    auto fd = open_for_append(path);
    if (!fd) {
        // Keep writing to the old file rather than losing lines; say so once for that day.
        if (failed_roll_day_ != day) report("cannot open the log file", path, fd.error());
        // day_ stays old, so every later line of that day tries the open again; recording the
        // failed day limits the report to one per day.
        failed_roll_day_ = day;
        return;
    }
    // The old descriptor is closed only once the new one is open.
    if (fd_ >= 0) ::close(fd_);
    fd_ = *fd;
    day_ = day;
    path_ = std::move(path);
}

void DailyLogFile::write(system_clock::time_point time, std::string_view text) {
    // Only a later day rolls over; a line stamped with an earlier day than the open one goes to
    // the current file.
    if (sys_days day = day_of(time); day > day_) roll_over(day);
    if (write_all(fd_, text)) {
        write_failing_ = false;
        return;
    }
    // errno is still the one write_all left. The flag limits reports to one per run of failures; a
    // success clears it.
    if (!write_failing_) report("cannot write to the log file", path_, IoError::from_errno(errno));
    write_failing_ = true;
}

// --- Writer thread -----------------------------------------------------------------------------

class LogFileGuard::Writer {
public:
    Writer(DailyLogFile file, std::shared_ptr<LineQueue> queue)
        : file_(std::move(file)), queue_(std::move(queue)) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer();

    // Throws std::system_error when no thread can be started.
    void start() { thread_ = std::thread([this] { run(); }); }
    // Writes what is queued, then ends the thread. Safe to call more than once, from any thread
    // but the writer's own.
    void shutdown();

private:
    void run();

    DailyLogFile file_;
    std::shared_ptr<LineQueue> queue_;
    // Serializes shutdown, so a destructor and a fatal drain cannot both join the thread.
    std::mutex shutdown_mutex_;
    std::thread thread_;
};

namespace {

struct WriterRegistry {
    std::mutex mutex;
    std::vector<LogFileGuard::Writer*> writers;
};

// Never destroyed: a fatal stop may come while static objects are being torn down.
WriterRegistry& registry() {
    static auto* instance = new WriterRegistry;
    return *instance;
}

void register_writer(LogFileGuard::Writer* writer) {
    std::lock_guard lock(registry().mutex);
    registry().writers.push_back(writer);
}

void unregister_writer(LogFileGuard::Writer* writer) {
    std::lock_guard lock(registry().mutex);
    std::erase(registry().writers, writer);
}

}  // namespace

LogFileGuard::Writer::~Writer() {
    // Unregisters first: this waits for any drain holding the registry mutex, and afterwards no
    // drain can reach this Writer.
    unregister_writer(this);
    shutdown();
}

void LogFileGuard::Writer::shutdown() {
    std::lock_guard lock(shutdown_mutex_);
    // Not joinable when the thread never started or was already joined, which makes repeated calls
    // return here.
    if (!thread_.joinable()) return;
    // Closing lets the thread write what is left and leave its loop, so join returns.
    queue_->close();
    thread_.join();
}

void LogFileGuard::Writer::run() {
    std::vector<QueuedLine> batch;
    // Ends only once the queue is closed and empty, so every line queued before shutdown reaches
    // the file.
    while (queue_->wait_pop_all(batch)) {
        // One write per line, as it leaves the queue: whatever was written survives the process
        // being killed.
        for (const auto& line : batch) file_.write(line.time, line.text);
        batch.clear();
    }
}

LogFileGuard::LogFileGuard(std::unique_ptr<Writer> writer) : writer_(std::move(writer)) {}
LogFileGuard::LogFileGuard(LogFileGuard&& other) noexcept = default;
LogFileGuard& LogFileGuard::operator=(LogFileGuard&& other) noexcept = default;
// Destroying the guard destroys its Writer, whose destructor closes the queue and joins the
// thread.
LogFileGuard::~LogFileGuard() = default;

std::expected<FileOutput, IoError> start_file_writer(DailyLogFile file, std::size_t capacity) {
    auto queue = std::make_shared<LineQueue>(capacity);
    auto writer = std::make_unique<LogFileGuard::Writer>(std::move(file), queue);
    try {
        // Started before registration, so the registry only lists Writers whose thread runs.
        writer->start();
    } catch (const std::system_error& e) {
        // The error code's value is handed to IoError as an errno number.
        return std::unexpected(IoError::from_errno(e.code().value()));
    }
    register_writer(writer.get());
    return FileOutput{std::move(queue), LogFileGuard(std::move(writer))};
}

void drain_log_files_for_exit() {
    std::lock_guard lock(registry().mutex);
    // The registry mutex is held throughout, so a Writer being destroyed waits in
    // unregister_writer until the drain is done.
    for (auto* writer : registry().writers) writer->shutdown();
}

}  // namespace quorvell::log
