// The layout of one log line, shared by the console and the log file:
//   2026-12-16T02:43:33.123456Z  INFO ThreadId(01) quorvell::server: message
// The file leaves out the thread identifier. With colours, the time, the target and its colon
// are dimmed and the level is written in its colour.
#pragma once

#include <chrono>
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

// Appends the line with its final line feed. Control characters inside the message are escaped,
// so that one event is always exactly one line whatever text a client managed to put into it.
void append_log_line(std::string& out, const LogLine& line, bool colour);
std::string format_log_line(const LogLine& line, bool colour);

// 2026-12-16T02:43:33.123456Z: UTC, six fractional digits (truncated, not rounded).
std::string format_utc_time(std::chrono::system_clock::time_point time);

// A small number for the calling thread, handed out in the order threads first ask: the first
// thread to ask (the main thread, since logging set-up asks) gets 1.
unsigned current_thread_number();

}  // namespace quorvell::log
