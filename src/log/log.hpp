// Levelled log events with a target, as every module emits them. Until logging is installed
// (install_logging, at start-up) events are discarded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace quorvell::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// What receives the events that pass the installed filter.
class Backend {
public:
    virtual ~Backend() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void write(Level level, std::string_view target, std::string_view message) = 0;
};

// Installs the process-wide backend; returns false when one is already installed.
bool install_backend(std::shared_ptr<Backend> backend);
// Tests only: replaces (or with nullptr removes) the backend.
void replace_backend_for_tests(std::shared_ptr<Backend> backend);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void emit(Level level, std::string_view target, fmt::format_string<A...> format, A&&... args) {
    if (!enabled(level, target)) return;
    write(level, target, fmt::format(format, std::forward<A>(args)...));
}

template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) { emit(Level::Trace, target, f, std::forward<A>(a)...); }
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) { emit(Level::Debug, target, f, std::forward<A>(a)...); }
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) { emit(Level::Info, target, f, std::forward<A>(a)...); }
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) { emit(Level::Warn, target, f, std::forward<A>(a)...); }
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) { emit(Level::Error, target, f, std::forward<A>(a)...); }

// Tests: collects every event (all levels, all targets) while it lives.
class Capture {
public:
    struct Event {
        Level level;
        std::string target;
        std::string message;
    };
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Event> events() const;
    // Messages of the events with this target (all targets when empty), in order.
    std::vector<std::string> messages(std::string_view target = {}) const;
    bool contains(Level level, std::string_view target, std::string_view message) const;
    void clear();

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace quorvell::log
