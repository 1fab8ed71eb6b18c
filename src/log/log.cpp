/*
 * Holds the process-wide backend and routes every event to it. The backend sits in an atomic
 * shared_ptr, set once by install_backend or at any time by replace_backend_for_tests; both go
 * through store, which also bumps a generation counter. current lets each thread keep its own copy
 * of the pointer and reload it only when the generation has moved; enabled and write both use it.
 * Capture installs a collecting sink for its lifetime.
 */
#include "log/log.hpp"

#include <atomic>
#include <cstdint>

namespace quorvell::log {
namespace {

std::mutex g_install_mutex;
// Stays true once set, even after a test replacement or removal, so install_backend succeeds at
// most once per process.
bool g_installed = false;
std::atomic<std::shared_ptr<Backend>> g_backend;
// Bumped whenever the backend changes. Every event of every worker asks for the backend, and an
// atomic shared_ptr's load writes its control block each time; the generation is only ever read
// on the hot path, so the workers do not fight over one cache line.
std::atomic<std::uint64_t> g_generation{1};

void store(std::shared_ptr<Backend> backend) {
    // The pointer is stored before the generation moves. A thread that sees the new generation
    // through its acquire load therefore loads the new pointer, never the old one under the new
    // number.
    g_backend.store(std::move(backend), std::memory_order_release);
    g_generation.fetch_add(1, std::memory_order_acq_rel);
}

Backend* current() {
    struct Cached {
        // 0 never equals g_generation, which starts at 1, so a thread's first call always loads
        // the pointer, even a null one.
        std::uint64_t generation = 0;
        std::shared_ptr<Backend> backend;
    };
    thread_local Cached cached;
    const std::uint64_t generation = g_generation.load(std::memory_order_acquire);
    if (cached.generation != generation) {
        cached.backend = g_backend.load(std::memory_order_acquire);
        cached.generation = generation;
    }
    // The pointer stays valid while this thread's cache holds it; a replaced backend lives on
    // until each thread that cached it calls current again or exits.
    return cached.backend.get();
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "";
}

bool install_backend(std::shared_ptr<Backend> backend) {
    std::lock_guard lock(g_install_mutex);
    if (g_installed) return false;
    g_installed = true;
    store(std::move(backend));
    return true;
}

void replace_backend_for_tests(std::shared_ptr<Backend> backend) { store(std::move(backend)); }

bool enabled(Level level, std::string_view target) {
    const Backend* b = current();
    // No backend counts as disabled, so emit skips formatting the message.
    return b && b->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
    // The thread's cached reference keeps the backend alive while it writes.
    if (Backend* b = current()) b->write(level, target, message);
}

class Capture::Sink : public Backend {
public:
    bool enabled(Level, std::string_view) const override { return true; }
    void write(Level level, std::string_view target, std::string_view message) override {
        std::lock_guard lock(mutex);
        // Copies are needed because target and message are views that are valid only for this
        // call.
        events.push_back({level, std::string(target), std::string(message)});
    }
    mutable std::mutex mutex;
    std::vector<Event> events;
};

Capture::Capture() : sink_(std::make_shared<Sink>()) { replace_backend_for_tests(sink_); }
// Removes the backend altogether; one installed before this Capture is not restored.
Capture::~Capture() { replace_backend_for_tests(nullptr); }

std::vector<Capture::Event> Capture::events() const {
    std::lock_guard lock(sink_->mutex);
    // Returns a copy taken under the lock, so the caller can read it while other threads keep
    // logging.
    return sink_->events;
}

std::vector<std::string> Capture::messages(std::string_view target) const {
    std::lock_guard lock(sink_->mutex);
    std::vector<std::string> out;
    for (const auto& e : sink_->events) {
        if (target.empty() || e.target == target) out.push_back(e.message);
    }
    return out;
}

bool Capture::contains(Level level, std::string_view target, std::string_view message) const {
    std::lock_guard lock(sink_->mutex);
    for (const auto& e : sink_->events) {
        if (e.level == level && e.target == target && e.message == message) return true;
    }
    return false;
}

void Capture::clear() {
    std::lock_guard lock(sink_->mutex);
    sink_->events.clear();
}

}  // namespace quorvell::log
