#include "log/outputs.hpp"
#include "util/utf8.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <unistd.h>

#include <spdlog/details/null_mutex.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "log/line_format.hpp"

namespace quorvell::log {
namespace {

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Trace: return spdlog::level::trace;
        case Level::Debug: return spdlog::level::debug;
        case Level::Info: return spdlog::level::info;
        case Level::Warn: return spdlog::level::warn;
        case Level::Error: return spdlog::level::err;
    }
    return spdlog::level::info;
}

Level from_spdlog(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return Level::Trace;
        case spdlog::level::debug: return Level::Debug;
        case spdlog::level::info: return Level::Info;
        case spdlog::level::warn: return Level::Warn;
        default: return Level::Error;
    }
}

std::string_view view(spdlog::string_view_t text) { return {text.data(), text.size()}; }

// Our layout; the thread identifier is the calling thread's, since every sink runs on the thread
// that logs.
class LineFormatter final : public spdlog::formatter {
public:
    LineFormatter(bool colour, bool with_thread) : colour_(colour), with_thread_(with_thread) {}

    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        std::string line;
        append_log_line(line,
                        {msg.time, from_spdlog(msg.level), view(msg.logger_name), view(msg.payload),
                         with_thread_ ? std::optional(current_thread_number()) : std::nullopt},
                        colour_);
        dest.append(line.data(), line.data() + line.size());
    }

    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<LineFormatter>(colour_, with_thread_);
    }

private:
    bool colour_;
    bool with_thread_;
};

// Each line is formatted whole and written with one write(2) under the sink's mutex, so lines of
// different threads never interleave.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    ConsoleSink(int fd, int error_fd) : fd_(fd), error_fd_(error_fd) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        if (write_line({line.data(), line.size()})) {
            failing_ = false;
            return;
        }
        // The line is lost and the gateway goes on. A closed standard output fails every line
        // from now on: one note until a write succeeds again, not one per line.
        if (!failing_) note_failed_write(errno);
        failing_ = true;
    }
    void flush_() override {}

private:
    // False with errno set when the descriptor refuses the line (EPIPE once the reader has gone:
    // the process ignores SIGPIPE).
    bool write_line(std::string_view rest) const {
        while (!rest.empty()) {
            ssize_t written = ::write(fd_, rest.data(), rest.size());
            if (written >= 0) {
                rest.remove_prefix(static_cast<std::size_t>(written));
                continue;
            }
            if (errno != EINTR) return false;
        }
        return true;
    }

    void note_failed_write(int error) const {
        std::string note = "quorvell: cannot write a log line to standard output: ";
        note += std::strerror(error);
        note += '\n';
        [[maybe_unused]] auto ignored = ::write(error_fd_, note.data(), note.size());
    }

    int fd_;
    int error_fd_;
    bool failing_ = false;
};

// Formats on the logging thread and hands the line to the writer thread; a full queue drops it.
class FileQueueSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    explicit FileQueueSink(std::shared_ptr<LineQueue> queue) : queue_(std::move(queue)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        queue_->try_push({msg.time, std::string(line.data(), line.size())});
    }
    void flush_() override {}

private:
    std::shared_ptr<LineQueue> queue_;
};

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

class SpdlogBackend final : public Backend {
public:
    explicit SpdlogBackend(OutputOptions options)
        : filter_(std::move(options.filter)), clock_(std::move(options.clock)) {
        auto console = std::make_shared<ConsoleSink>(options.console_fd, options.error_fd);
        console->set_formatter(std::make_unique<LineFormatter>(options.colour, true));
        sinks_.push_back(std::move(console));
        if (options.file_queue) {
            auto file = std::make_shared<FileQueueSink>(std::move(options.file_queue));
            file->set_formatter(std::make_unique<LineFormatter>(options.colour, false));
            sinks_.push_back(std::move(file));
        }
    }

    bool enabled(Level level, std::string_view target) const override {
        return filter_.enabled(level, target);
    }

    void write(Level level, std::string_view target, std::string_view message) override {
        if (!filter_.enabled(level, target)) return;
        logger_for(target)->log(clock_(), spdlog::source_loc{}, to_spdlog(level),
                                spdlog::string_view_t(message.data(), message.size()));
    }

private:
    std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
        {
            std::shared_lock lock(mutex_);
            if (auto found = loggers_.find(target); found != loggers_.end()) return found->second;
        }
        std::unique_lock lock(mutex_);
        auto [entry, inserted] = loggers_.try_emplace(std::string(target));
        if (inserted) {
            // Not registered with spdlog's global registry: our map is the one cache.
            entry->second = std::make_shared<spdlog::logger>(std::string(target), sinks_.begin(),
                                                             sinks_.end());
            entry->second->set_level(spdlog::level::trace);
        }
        return entry->second;
    }

    const Filter filter_;
    const Clock clock_;
    std::vector<spdlog::sink_ptr> sinks_;
    std::shared_mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>, TextHash, std::equal_to<>>
        loggers_;
};

// Hands spdlog records to the process-wide dispatcher, which applies the filter.
class DispatchSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (msg.level == spdlog::level::off) return;
        std::string_view target = view(msg.logger_name);
        log::write(from_spdlog(msg.level), target.empty() ? "spdlog" : target, view(msg.payload));
    }
    void flush_() override {}
};

}  // namespace

std::shared_ptr<Backend> make_backend(OutputOptions options) {
    return std::make_shared<SpdlogBackend>(std::move(options));
}

void route_spdlog_default_logger() {
    auto logger = std::make_shared<spdlog::logger>("spdlog", std::make_shared<DispatchSink>());
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(std::move(logger));
}

bool colour_wanted(const char* no_color) {
    if (no_color == nullptr || *no_color == '\0') return true;
    // A value that is not valid text counts as unset.
    return !is_valid_utf8(no_color);
}

}  // namespace quorvell::log
