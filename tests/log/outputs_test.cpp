/*
 * Exercises the log backend returned by make_backend. Each test fills OutputOptions with a fixed
 * or shared clock, a console descriptor that is a file or a pipe, and often a LineQueue in place
 * of the file writer, then writes lines and compares what reached each side. The console layout
 * carries a ThreadId field that the queued file layout lacks. Both layouts share the filter,
 * newline escaping, colour and the message size bound. Queued lines are read only after drain
 * closes the queue, so checks on the file side come after every write. Further tests cover daily
 * rollover, a broken console pipe, colour_wanted and routing of spdlog's default logger.
 */
#include "log/outputs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include <csignal>

#include <fcntl.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include "log/line_format.hpp"
#include "support/temp_dir.hpp"

namespace quorvell::log {
namespace {

using namespace std::chrono;
using test::read_file;
using test::TempDir;

// A fixed instant with a six-digit microsecond part, so every timestamp expected below is the same
// and the full fractional field is checked.
const system_clock::time_point kTime =
    sys_days{year{2026} / 12 / 16} + hours{2} + minutes{43} + seconds{33} + microseconds{123456};

// A console that is a file, so the test can read back exactly what was written.
class ConsoleFile {
public:
    // path_ can be built from dir_ here only because dir_ is declared first and so is constructed
    // first.
    ConsoleFile() : path_(dir_.path() / "console") {
        // O_APPEND puts each write at the current end of the file, so text() sees the lines in the
        // order they were written.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }
    // The destructor body runs before the members are destroyed, so the descriptor is closed
    // before dir_ removes the directory.
    ~ConsoleFile() { ::close(fd_); }
    int fd() const { return fd_; }
    // Reads the whole file again on each call, so the result includes everything written up to
    // that point.
    std::string text() const { return read_file(path_); }

private:
    TempDir dir_;
    std::filesystem::path path_;
    int fd_ = -1;
};

// Closing first makes wait_pop_all return false once the queue is empty instead of blocking. The
// caller must therefore write nothing more to the queue after calling this.
std::vector<std::string> drain(LineQueue& queue) {
    queue.close();
    std::vector<QueuedLine> lines;
    std::vector<std::string> texts;
    // One call may hand back only a batch, hence the loop. Clearing between batches keeps a line
    // from being appended twice.
    while (queue.wait_pop_all(lines)) {
        for (auto& line : lines) texts.push_back(line.text);
        lines.clear();
    }
    return texts;
}

// Zero-padded to two digits. For example, thread number 3 gives "ThreadId(03)", and larger numbers
// widen the field, as the regex in the many-threads test allows.
std::string thread_id() { return fmt::format("ThreadId({:02})", current_thread_number()); }

TEST(Backend, FiltersThenWritesConsoleAndFileLayouts) {
    ConsoleFile console;
    auto queue = std::make_shared<LineQueue>(100);
    OutputOptions options;
    // Info by default, and debug for the intent target. Server debug and intent trace are
    // therefore filtered out, while intent debug passes.
    options.filter = *Filter::parse("info,quorvell::intent=debug");
    options.colour = false;
    options.console_fd = console.fd();
    options.clock = [] { return kTime; };
    options.file_queue = queue;
    auto backend = make_backend(std::move(options));

    EXPECT_TRUE(backend->enabled(Level::Info, "quorvell::server"));
    EXPECT_FALSE(backend->enabled(Level::Debug, "quorvell::server"));
    EXPECT_TRUE(backend->enabled(Level::Debug, "quorvell::intent"));
    backend->write(Level::Info, "quorvell::server", "a");
    backend->write(Level::Debug, "quorvell::server", "filtered");
    // The embedded newline is expected as a backslash and an n in both outputs, so each entry
    // stays on one line.
    backend->write(Level::Debug, "quorvell::intent", "b\nc");
    backend->write(Level::Trace, "quorvell::intent", "filtered");
    backend->write(Level::Error, "quorvell::server", "d");

    const std::string t = thread_id();
    // Console layout: the timestamp, the level padded to five characters, the thread id, then the
    // target, a colon and the message.
    EXPECT_EQ(console.text(),
              "2026-12-16T02:43:33.123456Z  INFO " + t + " quorvell::server: a\n"
              "2026-12-16T02:43:33.123456Z DEBUG " + t + " quorvell::intent: b\\nc\n"
              "2026-12-16T02:43:33.123456Z ERROR " + t + " quorvell::server: d\n");
    // The file side gets the same lines without the thread id, in write order.
    EXPECT_EQ(drain(*queue), (std::vector<std::string>{
                                 "2026-12-16T02:43:33.123456Z  INFO quorvell::server: a\n",
                                 "2026-12-16T02:43:33.123456Z DEBUG quorvell::intent: b\\nc\n",
                                 "2026-12-16T02:43:33.123456Z ERROR quorvell::server: d\n",
                             }));
}

TEST(Backend, ColoursBothOutputsAlike) {
    ConsoleFile console;
    auto queue = std::make_shared<LineQueue>(100);
    OutputOptions options;
    options.colour = true;
    options.console_fd = console.fd();
    options.clock = [] { return kTime; };
    options.file_queue = queue;
    make_backend(std::move(options))->write(Level::Warn, "quorvell", "careful");

    // The file side carries the same escape sequences as the console. Only the thread id is
    // absent.
    EXPECT_EQ(console.text(), "\x1b[2m2026-12-16T02:43:33.123456Z\x1b[0m \x1b[33m WARN\x1b[0m " +
                                  thread_id() + " \x1b[2mquorvell\x1b[0m\x1b[2m:\x1b[0m careful\n");
    EXPECT_EQ(drain(*queue), std::vector<std::string>{
                                 "\x1b[2m2026-12-16T02:43:33.123456Z\x1b[0m \x1b[33m WARN\x1b[0m "
                                 "\x1b[2mquorvell\x1b[0m\x1b[2m:\x1b[0m careful\n"});
}

TEST(Backend, FullFileQueueDropsTheNewLinesOnly) {
    ConsoleFile console;
    // The capacity is two. Of the four writes, the first two are kept and the last two are
    // dropped; the older lines are not evicted.
    auto queue = std::make_shared<LineQueue>(2);
    OutputOptions options;
    options.colour = false;
    options.console_fd = console.fd();
    options.clock = [] { return kTime; };
    options.file_queue = queue;
    auto backend = make_backend(std::move(options));
    for (auto message : {"one", "two", "three", "four"}) backend->write(Level::Info, "quorvell", message);

    EXPECT_EQ(drain(*queue), (std::vector<std::string>{
                                 "2026-12-16T02:43:33.123456Z  INFO quorvell: one\n",
                                 "2026-12-16T02:43:33.123456Z  INFO quorvell: two\n",
                             }));
    // The console is not held back by the file.
    std::string text = console.text();
    // All four lines reached the console even though the file queue refused two of them.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
}

TEST(Backend, FileRollsOverWithTheEventClockAndGuardDrains) {
    TempDir dir;
    ConsoleFile console;
    // One second before midnight, so the +2s step below crosses into the next day.
    const auto before_midnight = sys_days{year{2026} / 12 / 16} + hours{23} + minutes{59} + seconds{59};
    // Shared and atomic, so the clock lambda inside the backend sees the value the test stores
    // later.
    auto now = std::make_shared<std::atomic<system_clock::time_point>>(before_midnight);
    // Opened at the clock's current value, so the first file is named for the earlier day.
    auto file = DailyLogFile::open(dir.path(), "gateway.log", now->load());
    ASSERT_TRUE(file.has_value());
    auto output = start_file_writer(std::move(*file));
    ASSERT_TRUE(output.has_value());

    OutputOptions options;
    options.colour = false;
    options.console_fd = console.fd();
    options.clock = [now] { return now->load(); };
    options.file_queue = output->queue;
    auto backend = make_backend(std::move(options));
    backend->write(Level::Info, "quorvell", "old day");
    // The second line carries a timestamp from the next day, and that timestamp, not the wall
    // clock, moves the file on to a new name.
    now->store(before_midnight + seconds{2});
    backend->write(Level::Info, "quorvell", "new day");
    { LogFileGuard released = std::move(output->guard); }

    // Reading only after the guard's scope has ended relies on its destruction having written out
    // every queued line.
    EXPECT_EQ(read_file(dir.path() / "gateway.log.2026-12-16"),
              "2026-12-16T23:59:59.000000Z  INFO quorvell: old day\n");
    EXPECT_EQ(read_file(dir.path() / "gateway.log.2026-12-17"),
              "2026-12-17T00:00:01.000000Z  INFO quorvell: new day\n");
}

TEST(Backend, LinesOfManyThreadsStayWhole) {
    ConsoleFile console;
    OutputOptions options;
    // Trace, so that the Debug writes below all pass the filter.
    options.filter = *Filter::parse("trace");
    options.colour = false;
    options.console_fd = console.fd();
    auto backend = make_backend(std::move(options));
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&backend, t] {
            // Each thread writes 200 copies of its own letter, so bytes mixed in from another
            // thread would fail the regex.
            std::string payload(200, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) {
                backend->write(Level::Debug, "quorvell::t" + std::to_string(t), payload);
            }
        });
    }
    for (auto& thread : threads) thread.join();

    // Group 1 is the thread index. \2{199} requires the first payload letter 199 more times, which
    // makes 200 identical bytes and the end of the line.
    const std::regex layout(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z DEBUG ThreadId\(\d{2,}\) quorvell::t(\d): ([a-h])\2{199})");
    std::istringstream lines(console.text());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, layout)) << line;
        // The letter must belong to the target's thread, for example t2 with 'c', so no two
        // threads' lines were spliced together.
        EXPECT_EQ(match[2].str()[0], 'a' + std::stoi(match[1].str()));
        ++count;
    }
    // 8 × 300 = 2400 lines, none lost or split.
    EXPECT_EQ(count, kThreads * kLines);
}

TEST(Backend, TheMessageBoundHoldsForConsoleAndFileAlike) {
    ConsoleFile console;
    auto queue = std::make_shared<LineQueue>(100);
    OutputOptions options;
    options.colour = false;
    options.console_fd = console.fd();
    options.clock = [] { return kTime; };
    options.file_queue = queue;
    // A 1 MiB body, so the full message is 1,048,582 bytes with the "model=" prefix.
    const std::string model(1 << 20, 'm');
    make_backend(std::move(options))->write(Level::Info, "quorvell::server", "model=" + model);

    // Expected: the first kMaxMessageBytes bytes of the message, then an ellipsis and the count of
    // bytes cut, which is 1,048,582 − kMaxMessageBytes.
    const std::string message = "model=" + model.substr(0, kMaxMessageBytes - 6) +
                                fmt::format("\u2026 [{} more bytes]", model.size() + 6 - kMaxMessageBytes);
    EXPECT_EQ(console.text(), "2026-12-16T02:43:33.123456Z  INFO " + thread_id() + " quorvell::server: " + message + "\n");
    EXPECT_EQ(drain(*queue),
              std::vector<std::string>{"2026-12-16T02:43:33.123456Z  INFO quorvell::server: " + message + "\n"});
}

// Ignores SIGPIPE while it lives, as the product does for the whole process.
class IgnoredSigpipe {
public:
    // The comma joins two calls. The first saves the current disposition into previous_, then
    // SIGPIPE is ignored so that a write to a closed pipe fails with EPIPE instead of ending the
    // process.
    IgnoredSigpipe() { ::sigaction(SIGPIPE, nullptr, &previous_), std::signal(SIGPIPE, SIG_IGN); }
    // Restores whatever disposition was saved, so other tests keep it.
    ~IgnoredSigpipe() { ::sigaction(SIGPIPE, &previous_, nullptr); }

private:
    struct sigaction previous_ {};
};

TEST(Backend, AConsoleWhoseReaderIsGoneLosesLinesAndSaysSoOnce) {
    IgnoredSigpipe ignored;
    int console[2];
    // The read end is closed at once, so every write to console[1] fails with a broken pipe.
    ASSERT_EQ(::pipe(console), 0);
    ::close(console[0]);
    ConsoleFile errors;
    auto queue = std::make_shared<LineQueue>(100);
    OutputOptions options;
    options.colour = false;
    options.console_fd = console[1];
    // Diagnostics about the failing console go to this file, so the test can read them back.
    options.error_fd = errors.fd();
    options.clock = [] { return kTime; };
    options.file_queue = queue;
    auto backend = make_backend(std::move(options));

    for (auto message : {"one", "two", "three"}) backend->write(Level::Info, "quorvell", message);
    // The process is still here, and the other output got every line.
    EXPECT_EQ(errors.text(), "quorvell: cannot write a log line to standard output: Broken pipe\n");
    // The file queue still received all three lines.
    EXPECT_EQ(drain(*queue).size(), 3u);
    ::close(console[1]);
}

TEST(Backend, AConsoleThatRecoversIsNotedAgainOnItsNextFailure) {
    IgnoredSigpipe ignored;
    ConsoleFile errors;
    ConsoleFile working;
    int broken[2];
    ASSERT_EQ(::pipe(broken), 0);
    ::close(broken[0]);
    // The sink keeps its descriptor number: swap what it refers to underneath.
    int console = ::dup(broken[1]);
    OutputOptions options;
    options.colour = false;
    options.console_fd = console;
    options.error_fd = errors.fd();
    options.clock = [] { return kTime; };
    auto backend = make_backend(std::move(options));

    backend->write(Level::Info, "quorvell", "lost 1");
    backend->write(Level::Info, "quorvell", "lost 2");
    ::dup2(working.fd(), console);
    backend->write(Level::Info, "quorvell", "written");
    ::dup2(broken[1], console);
    backend->write(Level::Info, "quorvell", "lost 3");

    const std::string note = "quorvell: cannot write a log line to standard output: Broken pipe\n";
    // Two notes: one for "lost 1" and "lost 2" together, and a second one for "lost 3" after the
    // successful write in between.
    EXPECT_EQ(errors.text(), note + note);
    EXPECT_EQ(working.text(), "2026-12-16T02:43:33.123456Z  INFO " + thread_id() + " quorvell: written\n");
    ::close(console);
    ::close(broken[1]);
}

TEST(ColourWanted, OnlyANonEmptyTextualNoColorTurnsColoursOff) {
    // Null, empty and the first byte string keep colours on; each of the other non-empty values
    // below turns them off.
    EXPECT_TRUE(colour_wanted(nullptr));
    EXPECT_TRUE(colour_wanted(""));
    EXPECT_TRUE(colour_wanted("\xff\xfe"));
    EXPECT_FALSE(colour_wanted("1"));
    EXPECT_FALSE(colour_wanted("0"));
    EXPECT_FALSE(colour_wanted("caf\xc3\xa9"));
}

TEST(SpdlogDefaultLogger, GoesThroughTheDispatcher) {
    // Capture records what reaches the dispatcher. Critical is expected to arrive as Level::Error,
    // under the target "spdlog".
    route_spdlog_default_logger();
    Capture capture;
    spdlog::warn("from {}", "elsewhere");
    spdlog::critical("worse");
    EXPECT_TRUE(capture.contains(Level::Warn, "spdlog", "from elsewhere"));
    EXPECT_TRUE(capture.contains(Level::Error, "spdlog", "worse"));
}

}  // namespace
}  // namespace quorvell::log
