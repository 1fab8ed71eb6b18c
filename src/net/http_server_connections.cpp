// The connection cap and the idle keep-alive connections that give way to new clients at the cap.
#include <sys/resource.h>

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/asio/post.hpp>

#include "net/http_server_internal.hpp"

namespace quorvell::net::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kNoneIdle = std::numeric_limits<std::int64_t>::max();

// Descriptors kept back from client connections: each relayed request holds a back-end
// connection too, and the log file, the event loops and curl need a few of their own.
constexpr std::uint64_t kMinimumReserve = 64;
constexpr std::uint64_t kReservePercent = 5;

std::int64_t ticks(Clock::time_point at) { return at.time_since_epoch().count(); }

}  // namespace

std::size_t connection_limit_for(std::uint64_t descriptors) {
    constexpr std::uint64_t kLargest = std::numeric_limits<std::size_t>::max() / 2;
    descriptors = std::min(descriptors, kLargest);
    const std::uint64_t reserve = std::max(kMinimumReserve, descriptors * kReservePercent / 100);
    // A limit too small for the reserve still serves with half of it.
    if (descriptors < 2 * reserve) return static_cast<std::size_t>(std::max<std::uint64_t>(1, descriptors / 2));
    return static_cast<std::size_t>(descriptors - reserve);
}

std::size_t default_connection_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return connection_limit_for(1024);
    if (limit.rlim_cur == RLIM_INFINITY) return connection_limit_for(std::numeric_limits<std::uint64_t>::max());
    return connection_limit_for(static_cast<std::uint64_t>(limit.rlim_cur));
}

struct ConnectionRegistry::Worker {
    explicit Worker(asio::any_io_executor executor_in) : executor(std::move(executor_in)) {}

    asio::any_io_executor executor;
    // The idle list, touched on this worker only.
    ConnectionEntry* oldest = nullptr;
    ConnectionEntry* newest = nullptr;
    // When the oldest entry fell idle (kNoneIdle when none is): the listener's view of the list.
    std::atomic<std::int64_t> oldest_since{kNoneIdle};

    void publish_oldest() { oldest_since.store(oldest ? ticks(oldest->idle_since) : kNoneIdle, std::memory_order_relaxed); }

    void unlink(ConnectionEntry& entry) {
        const bool was_oldest = oldest == &entry;
        (entry.older ? entry.older->newer : oldest) = entry.newer;
        (entry.newer ? entry.newer->older : newest) = entry.older;
        entry.older = nullptr;
        entry.newer = nullptr;
        entry.idle = false;
        if (was_oldest) publish_oldest();
    }
};

ConnectionEntry::~ConnectionEntry() { registry->mark_busy(*this); }

ConnectionRegistry::ConnectionRegistry(asio::any_io_executor listener, const std::vector<asio::any_io_executor>& workers,
                                       std::size_t limit)
    : listener_(std::move(listener)), limit_(limit) {
    workers_.reserve(workers.size());
    for (const auto& executor : workers) workers_.push_back(std::make_unique<Worker>(executor));
}

ConnectionRegistry::~ConnectionRegistry() = default;

void ConnectionRegistry::mark_idle(ConnectionEntry& entry) {
    if (entry.idle) return;
    Worker& worker = *workers_[entry.worker];
    entry.idle = true;
    entry.idle_since = Clock::now();
    entry.older = worker.newest;
    entry.newer = nullptr;
    (worker.newest ? worker.newest->newer : worker.oldest) = &entry;
    worker.newest = &entry;
    if (worker.oldest == &entry) worker.publish_oldest();
}

void ConnectionRegistry::mark_busy(ConnectionEntry& entry) {
    if (!entry.idle) return;
    workers_[entry.worker]->unlink(entry);
}

void ConnectionRegistry::closed(ConnectionEntry& entry) {
    mark_busy(entry);
    open_.fetch_sub(1);
    wake_listener();
}

bool ConnectionRegistry::close_oldest_idle() {
    std::size_t chosen = workers_.size();
    std::int64_t chosen_since = kNoneIdle;
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        const std::int64_t since = workers_[i]->oldest_since.load(std::memory_order_relaxed);
        if (since < chosen_since) {
            chosen = i;
            chosen_since = since;
        }
    }
    if (chosen == workers_.size()) return false;
    asio::post(workers_[chosen]->executor, [self = shared_from_this(), chosen] { self->close_oldest_on(chosen); });
    return true;
}

void ConnectionRegistry::close_oldest_on(std::size_t index) {
    Worker& worker = *workers_[index];
    ConnectionEntry* entry = worker.oldest;
    // It went back to work since the listener looked: let the listener look again.
    if (!entry) {
        wake_listener();
        return;
    }
    worker.unlink(*entry);
    entry->close_requested = true;
    entry->cancel.emit(asio::cancellation_type::terminal);
}

void ConnectionRegistry::wake_on_change(std::weak_ptr<asio::steady_timer> wake) {
    {
        std::lock_guard lock(wake_mutex_);
        wake_ = std::move(wake);
    }
    listener_waiting_.store(true);
}

void ConnectionRegistry::wake_listener() {
    // Sequentially consistent with at_limit(): either the listener sees the lower count, or this
    // sees that it waits.
    if (!listener_waiting_.load() || !listener_waiting_.exchange(false)) return;
    std::weak_ptr<asio::steady_timer> wake;
    {
        std::lock_guard lock(wake_mutex_);
        wake = wake_;
    }
    // The timer belongs to the listener's executor and is touched only there.
    asio::post(listener_, [wake = std::move(wake)] {
        if (auto timer = wake.lock()) timer->cancel();
    });
}

}  // namespace quorvell::net::detail
