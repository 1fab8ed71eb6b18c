// The layout of one log line, shared by the console and the log file:
//   2026-12-16T02:43:33.123456Z  INFO ThreadId(01) quorvell::server: message
// The file leaves out the thread identifier. With colours, the time, the target and its colon
// are dimmed and the level is written in its colour.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "log/log.hpp"

namespace quorvell::log {

struct LogLine {
    std::chrono::system_clock::time_point time;
    Level level = Level::Info;
    std::string_view target;
    std::string_view message;
    // Absent for file lines.
    std::optional<unsigned> thread_number;
};

// The longest message a line carries, counted as written (escapes included). Client text reaches
// log lines (a model name, a back end's error body); without a bound one request could write
// megabytes of log.
inline constexpr std::size_t kMaxMessageBytes = 8192;

// Appends the line with its final line feed. Control characters inside the message, C0 and DEL
// as well as the C1 range U+0080..U+009F, are escaped as \n, \r, \t or \u{hex}, so that one event
// is always exactly one line and no client text can steer a terminal. A message whose written
// form would exceed kMaxMessageBytes is cut before the first character (or escape) that does
// not fit and ends with "… [N more bytes]", N counting the bytes of the message left out.
void append_log_line(std::string& out, const LogLine& line, bool colour);
std::string format_log_line(const LogLine& line, bool colour);

// 2026-12-16T02:43:33.123456Z: UTC, six fractional digits (truncated, not rounded).
std::string format_utc_time(std::chrono::system_clock::time_point time);

// A small number for the calling thread, handed out in the order threads first ask: the first
// thread to ask (the main thread, since logging set-up asks) gets 1.
unsigned current_thread_number();

}  // namespace quorvell::log
