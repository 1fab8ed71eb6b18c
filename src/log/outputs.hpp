// The installed logging: one filter in front of a console output (fd 1 in the product) and,
// optionally, the daily log file's queue. Each target gets its own spdlog logger, created on its
// first event, all sharing our line formatter and our sinks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "log/file_writer.hpp"
#include "log/filter.hpp"
#include "log/log.hpp"

namespace quorvell::log {

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct OutputOptions {
    Filter filter = Filter::from_level_text("info");
    bool colour = true;
    int console_fd = 1;
    // Where a failed console write is noted.
    int error_fd = 2;
    // Stamps every event; tests put a fixed or stepping time here.
    Clock clock = [] { return std::chrono::system_clock::now(); };
    // The log file's queue; null when no log file is configured.
    std::shared_ptr<LineQueue> file_queue;
};

std::shared_ptr<Backend> make_backend(OutputOptions options);

// Sends what is logged through spdlog's default logger (spdlog::info(...) and the like) into the
// installed filter and outputs, under the logger's name as target ("spdlog" for the default).
void route_spdlog_default_logger();

// Whether lines carry colour escapes, given the value of NO_COLOR (nullptr when unset): only a
// non-empty, valid UTF-8 value turns them off.
bool colour_wanted(const char* no_color);

}  // namespace quorvell::log
