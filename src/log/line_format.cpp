#include "log/line_format.hpp"

#include <atomic>
#include <iterator>

#include <fmt/format.h>

#include "util/text.hpp"

namespace quorvell::log {
namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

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

std::atomic<unsigned> g_next_thread_number{1};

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
    out += log_safe(line.message);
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
    thread_local const unsigned number = g_next_thread_number.fetch_add(1, std::memory_order_relaxed);
    return number;
}

}  // namespace quorvell::log
