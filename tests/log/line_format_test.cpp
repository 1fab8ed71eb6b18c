/*
 * Tests the text form of one log line: UTC time to the microsecond, the level padded to five
 * characters, an optional thread tag, the target and the message, ended by one newline. In colour
 * mode the time, target and colon are dimmed, the level gets its own code, and each is reset
 * after. The message is escaped so that controls (C0, DEL and UTF-8-encoded C1) cannot break or
 * restyle the line. It is cut at kMaxMessageBytes of escaped output, with a marker counting the
 * original bytes left out. Thread numbers are per-thread integers of at least 1.
 */
#include "log/line_format.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace quorvell::log {
namespace {

using namespace std::chrono;

// 2026-12-16T02:43:33.123456789Z
system_clock::time_point sample_time() {
    // The nanoseconds 123456789 are shown truncated as .123456, not rounded.
    return sys_days{year{2026} / 12 / 16} + hours{2} + minutes{43} + seconds{33} +
           nanoseconds{123456789};
}

TEST(LogLine, PlainLayoutWithAndWithoutThread) {
    // The thread number is printed with at least two digits (01) and grows as needed (123);
    // without a number the whole tag is left out.
    LogLine line{sample_time(), Level::Info, "quorvell::server", "listening", 1u};
    EXPECT_EQ(format_log_line(line, false),
              "2026-12-16T02:43:33.123456Z  INFO ThreadId(01) quorvell::server: listening\n");
    line.thread_number = 123;
    EXPECT_EQ(format_log_line(line, false),
              "2026-12-16T02:43:33.123456Z  INFO ThreadId(123) quorvell::server: listening\n");
    line.thread_number.reset();
    EXPECT_EQ(format_log_line(line, false),
              "2026-12-16T02:43:33.123456Z  INFO quorvell::server: listening\n");
}

TEST(LogLine, ColouredLayoutPerLevel) {
    struct Case {
        Level level;
        std::string_view shown;
    };
    // Each level's code and width; the padding on INFO and WARN keeps every level five characters
    // wide.
    const Case cases[] = {
        {Level::Trace, "\x1b[35mTRACE"}, {Level::Debug, "\x1b[34mDEBUG"},
        {Level::Info, "\x1b[32m INFO"},  {Level::Warn, "\x1b[33m WARN"},
        {Level::Error, "\x1b[31mERROR"},
    };
    for (const auto& c : cases) {
        LogLine line{sample_time(), c.level, "quorvell::server", "message", 1u};
        std::string expected = "\x1b[2m2026-12-16T02:43:33.123456Z\x1b[0m " + std::string(c.shown) +
                               "\x1b[0m ThreadId(01) \x1b[2mquorvell::server\x1b[0m\x1b[2m:\x1b[0m message\n";
        EXPECT_EQ(format_log_line(line, true), expected) << level_name(c.level);
        line.thread_number.reset();
        std::string file = "\x1b[2m2026-12-16T02:43:33.123456Z\x1b[0m " + std::string(c.shown) +
                           "\x1b[0m \x1b[2mquorvell::server\x1b[0m\x1b[2m:\x1b[0m message\n";
        EXPECT_EQ(format_log_line(line, true), file) << level_name(c.level);
    }
    // Without colour, TRACE already fills five characters and takes no padding.
    LogLine plain{sample_time(), Level::Trace, "quorvell", "m", std::nullopt};
    EXPECT_EQ(format_log_line(plain, false), "2026-12-16T02:43:33.123456Z TRACE quorvell: m\n");
}

TEST(LogLine, ControlCharactersNeverSplitTheLine) {
    LogLine line{sample_time(), Level::Info, "quorvell::server", "model=\"a\nb\r\tc\x1b[31m\x7f\"", 1u};
    std::string text = format_log_line(line, false);
    EXPECT_EQ(text, "2026-12-16T02:43:33.123456Z  INFO ThreadId(01) quorvell::server: "
                    "model=\"a\\nb\\r\\tc\\u{1b}[31m\\u{7f}\"\n");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    // UTF-8 text is kept as it is.
    line.message = "caf\xc3\xa9 \xe2\x86\x92 ok";
    EXPECT_EQ(format_log_line(line, false),
              "2026-12-16T02:43:33.123456Z  INFO ThreadId(01) quorvell::server: caf\xc3\xa9 \xe2\x86\x92 ok\n");
}

TEST(LogLine, C1ControlsAreEscapedLikeC0Controls) {
    struct Case {
        std::string_view message;
        std::string_view shown;
    };
    // Only the two-byte sequences C2 80 to C2 9F count as C1 controls. In C2 7F, the 7F is escaped
    // as DEL on its own and the C2 is left alone, while lone 85 or 9B bytes, which are not valid
    // UTF-8, pass through raw.
    const Case cases[] = {
        {"next\xc2\x85line", "next\\u{85}line"},              // NEL
        {"\xc2\x9b" "31mred", "\\u{9b}31mred"},                 // CSI
        {"\xc2\x80\xc2\x9f", "\\u{80}\\u{9f}"},               // both ends of the range
        {"\xc2\xa0\xc2\x7f", "\xc2\xa0\xc2\\u{7f}"},          // U+00A0 is text; C2 7F is no C1
        {"\x85\x9b", "\x85\x9b"},                                // bytes that are no UTF-8 stay
    };
    for (const auto& c : cases) {
        LogLine line{sample_time(), Level::Info, "quorvell::server", c.message, std::nullopt};
        EXPECT_EQ(format_log_line(line, false),
                  "2026-12-16T02:43:33.123456Z  INFO quorvell::server: " + std::string(c.shown) + "\n")
            << c.shown;
    }
}

// Formats the message after a fixed head and returns the message part alone, without the head or
// the newline.
std::string message_of(std::string_view message) {
    LogLine line{sample_time(), Level::Info, "t", message, std::nullopt};
    std::string text = format_log_line(line, false);
    constexpr std::string_view kHead = "2026-12-16T02:43:33.123456Z  INFO t: ";
    EXPECT_TRUE(text.starts_with(kHead));
    EXPECT_TRUE(text.ends_with('\n'));
    return text.substr(kHead.size(), text.size() - kHead.size() - 1);
}

// A message of exactly kMaxMessageBytes passes untouched. One byte more keeps the bound and
// appends "… [1 more bytes]", the count being original bytes.
TEST(LogLine, LongMessagesAreCutWithAVisibleMarker) {
    // Up to the bound nothing changes.
    const std::string fits(kMaxMessageBytes, 'a');
    EXPECT_EQ(message_of(fits), fits);
    EXPECT_EQ(message_of(fits + "b"), fits + "\u2026 [1 more bytes]");

    // A megabyte of model name writes the bound and says how much was left out.
    const std::string huge = "Chat completion request: model=" + std::string(1 << 20, 'm');
    std::string shown = message_of(huge);
    EXPECT_EQ(shown.substr(0, kMaxMessageBytes), huge.substr(0, kMaxMessageBytes));
    EXPECT_EQ(shown.substr(kMaxMessageBytes), fmt::format("\u2026 [{} more bytes]", huge.size() - kMaxMessageBytes));

    struct Case {
        std::string tail;         // appended to kMaxMessageBytes - 1 bytes of 'a'
        std::string_view kept;    // what of the tail is written before the marker
        std::size_t cut;          // bytes of the message left out
    };
    const Case cases[] = {
        {"\xe2\x86\x92", "", 3},        // a three-byte character is not split
        {"b\xe2\x86\x92", "b", 3},
        {"\n", "", 1},                     // nor is an escape
        {"\xc2\x85", "", 2},
        {"\x01z", "", 2},
        {"\xff\xff", "\xff", 1},          // invalid bytes count one by one
    };
    for (const auto& c : cases) {
        const std::string head(kMaxMessageBytes - 1, 'a');
        EXPECT_EQ(message_of(head + c.tail), head + std::string(c.kept) + fmt::format("\u2026 [{} more bytes]", c.cut))
            << c.tail.size();
    }

    // The bound counts the escaped form: a message of controls is cut well before its own size.
    shown = message_of(std::string(4096, '\x01'));
    EXPECT_EQ(shown, [] {
        std::string escapes;
        for (std::size_t i = 0; i < kMaxMessageBytes / 5; ++i) escapes += "\\u{1}";
        return escapes + fmt::format("\u2026 [{} more bytes]", 4096 - kMaxMessageBytes / 5);
    }());
}

// The cases are the epoch, the last microsecond of a leap day with extra nanoseconds truncated,
// and a time before the epoch, which still yields the right date and .000005.
TEST(LogLine, TimeIsUtcWithSixTruncatedDigits) {
    EXPECT_EQ(format_utc_time(system_clock::time_point{}), "1970-01-01T00:00:00.000000Z");
    EXPECT_EQ(format_utc_time(sys_days{year{2024} / 2 / 29} + hours{23} + minutes{59} +
                              seconds{59} + microseconds{999999} + nanoseconds{999}),
              "2024-02-29T23:59:59.999999Z");
    EXPECT_EQ(format_utc_time(sys_days{year{1969} / 12 / 31} + hours{23} + microseconds{5}),
              "1969-12-31T23:00:00.000005Z");
}

// Repeated calls on one thread return the same number. Eight new threads plus the main one must
// give nine different numbers, all at least 1.
TEST(ThreadNumber, StableWithinAThreadDistinctAcrossThreads) {
    unsigned mine = current_thread_number();
    EXPECT_EQ(current_thread_number(), mine);
    std::vector<unsigned> others(8);
    std::vector<std::thread> threads;
    for (auto& slot : others) threads.emplace_back([&slot] { slot = current_thread_number(); });
    for (auto& t : threads) t.join();
    std::set<unsigned> all(others.begin(), others.end());
    all.insert(mine);
    EXPECT_EQ(all.size(), 9u);
    EXPECT_GE(*all.begin(), 1u);
}

}  // namespace
}  // namespace quorvell::log
