/*
 * Builds one log line as text: UTC time, a fixed-width level, an optional thread number, the
 * target with a colon, then the message with control characters escaped and its written length
 * capped. append_log_line appends these parts in order to the caller's string, resetting colour
 * after each coloured part. append_message walks the message through piece_at one character at a
 * time and stops before the first piece that would exceed the cap.
 */
#include "log/line_format.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace quorvell::log {
namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// Every name is five characters and right-aligned, so the target column starts at the same place
// on every line; a value outside the enum gets five spaces.
std::string_view padded_level(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return " INFO";
        case Level::Warn: return " WARN";
        case Level::Error: return "ERROR";
    }
    return "     ";
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
    }
    return "";
}

// floor rather than a cast keeps times before the epoch on the right day: one microsecond before
// midnight lands on the earlier day at 23:59:59.999999. subseconds() is in microseconds here, so
// {:06} gives exactly six digits.
void append_utc_time(std::string& out, std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    auto micros = floor<microseconds>(time);
    auto day = floor<days>(micros);
    year_month_day date{day};
    hh_mm_ss clock{micros - day};
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                   static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                   static_cast<unsigned>(date.day()), clock.hours().count(),
                   clock.minutes().count(), clock.seconds().count(),
                   clock.subseconds().count());
}

// Starts at 1; relaxed order is enough because only distinct numbers are needed, not ordering with
// other memory.
std::atomic<unsigned> g_next_thread_number{1};

using EscapeBuffer = std::array<char, 8>;

// \n, \r, \t, or \u{hex} with lower-case hexadecimal digits.
std::string_view control_escape(char32_t cp, EscapeBuffer& buffer) {
    switch (cp) {
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        default: break;
    }
    auto end = fmt::format_to_n(buffer.data(), buffer.size(), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp)).out;
    return {buffer.data(), static_cast<std::size_t>(end - buffer.data())};
}

// One character of a message: how many bytes of it there are and how the line writes them.
struct Piece {
    // Bytes of the message this piece covers; written may point into the message or into the
    // escape buffer.
    std::size_t consumed;
    std::string_view written;
};

// A byte that starts no valid UTF-8 sequence is kept as it is, one byte at a time, as before:
// only whole characters are ever escaped.
Piece piece_at(std::string_view text, std::size_t i, EscapeBuffer& buffer) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
        if (byte < 0x20 || byte == 0x7F) return {1, control_escape(byte, buffer)};
        return {1, text.substr(i, 1)};
    }
    // A length of 0 marks a byte that begins no valid sequence; it goes out unchanged and the walk
    // advances by one.
    auto [cp, length] = decode_utf8(text, i);
    if (length == 0) return {1, text.substr(i, 1)};
    // U+0080..U+009F: C1 controls such as NEL and CSI, which some terminals obey.
    if (cp <= 0x9F) return {length, control_escape(cp, buffer)};
    return {length, text.substr(i, length)};
}

void append_message(std::string& out, std::string_view message) {
    EscapeBuffer buffer;
    // Counts bytes as written, so each escape counts its full length against the cap.
    std::size_t written = 0;
    std::size_t i = 0;
    while (i < message.size()) {
        Piece piece = piece_at(message, i, buffer);
        // The view may point into buffer, so it is appended before the next piece_at call
        // overwrites it. Example: 8191 plain bytes, a tab, then 5 more: 8191 + 2 > 8192, so the
        // walk stops with 7 bytes left and the line ends with "… [7 more bytes]". The marker
        // itself is not counted against the cap.
        if (written + piece.written.size() > kMaxMessageBytes) break;
        out += piece.written;
        written += piece.written.size();
        i += piece.consumed;
    }
    if (i == message.size()) return;
    fmt::format_to(std::back_inserter(out), "\u2026 [{} more bytes]", message.size() - i);
}

}  // namespace

void append_log_line(std::string& out, const LogLine& line, bool colour) {
    if (colour) out += kDim;
    append_utc_time(out, line.time);
    if (colour) out += kReset;
    out += ' ';
    if (colour) out += level_colour(line.level);
    out += padded_level(line.level);
    if (colour) out += kReset;
    out += ' ';
    if (line.thread_number) {
        // {:02} pads to two digits: 7 gives ThreadId(07), while 123 stays ThreadId(123).
        fmt::format_to(std::back_inserter(out), "ThreadId({:02}) ", *line.thread_number);
    }
    if (colour) {
        out += kDim;
        out += line.target;
        out += kReset;
        out += kDim;
        out += ':';
        out += kReset;
    } else {
        out += line.target;
        out += ':';
    }
    out += ' ';
    append_message(out, line.message);
    out += '\n';
}

std::string format_log_line(const LogLine& line, bool colour) {
    std::string out;
    append_log_line(out, line, colour);
    return out;
}

std::string format_utc_time(std::chrono::system_clock::time_point time) {
    std::string out;
    append_utc_time(out, time);
    return out;
}

unsigned current_thread_number() {
    // A function-local thread_local is initialised on the thread's first call, so each thread
    // takes one number from the counter and keeps it for its lifetime.
    thread_local const unsigned number = g_next_thread_number.fetch_add(1, std::memory_order_relaxed);
    return number;
}

}  // namespace quorvell::log
