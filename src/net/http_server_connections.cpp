// The connection cap, and the connections that give way to new clients at the cap: idle keep-alive
// connections first, then clients that are slow to send a request.
#include <algorithm>
#include <limits>
#include <utility>

#include <boost/asio/post.hpp>

#include "net/descriptor_budget.hpp"
#include "net/http_server_internal.hpp"

namespace quorvell::net::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kNoneWaiting = std::numeric_limits<std::int64_t>::max();

std::int64_t ticks(Clock::time_point at) { return at.time_since_epoch().count(); }

}  // namespace

std::size_t connection_limit_for(std::uint64_t descriptors) {
    return descriptor_budget_for(descriptors).client_connections;
}

std::size_t default_connection_limit() { return process_descriptor_budget().client_connections; }

// Connections waiting on their clients in one way, in the order they began to wait; touched on
// the list's worker only, apart from the published time of its oldest entry.
struct ConnectionRegistry::List {
    ConnectionEntry* oldest = nullptr;
    ConnectionEntry* newest = nullptr;
    // When the oldest entry began to wait (kNoneWaiting when the list is empty).
    std::atomic<std::int64_t> oldest_since{kNoneWaiting};

    void publish_oldest() {
        oldest_since.store(oldest ? ticks(oldest->waiting_since) : kNoneWaiting, std::memory_order_relaxed);
    }

    void push(ConnectionEntry& entry) {
        entry.older = newest;
        entry.newer = nullptr;
        (newest ? newest->newer : oldest) = &entry;
        newest = &entry;
        if (oldest == &entry) publish_oldest();
    }

    void unlink(ConnectionEntry& entry) {
        const bool was_oldest = oldest == &entry;
        (entry.older ? entry.older->newer : oldest) = entry.newer;
        (entry.newer ? entry.newer->older : newest) = entry.older;
        entry.older = nullptr;
        entry.newer = nullptr;
        if (was_oldest) publish_oldest();
    }
};

struct ConnectionRegistry::Worker {
    explicit Worker(asio::any_io_executor executor_in) : executor(std::move(executor_in)) {}

    asio::any_io_executor executor;
    List idle;
    List on_client;

    List& list(ConnectionEntry::Waiting kind) { return kind == ConnectionEntry::Waiting::Idle ? idle : on_client; }

    void leave(ConnectionEntry& entry) {
        if (entry.waiting == ConnectionEntry::Waiting::No) return;
        list(entry.waiting).unlink(entry);
        entry.waiting = ConnectionEntry::Waiting::No;
    }

    void enter(ConnectionEntry& entry, ConnectionEntry::Waiting kind) {
        entry.waiting = kind;
        entry.waiting_since = Clock::now();
        list(kind).push(entry);
    }
};

ConnectionEntry::~ConnectionEntry() { registry->mark_busy(*this); }

ConnectionRegistry::ConnectionRegistry(asio::any_io_executor listener, const std::vector<asio::any_io_executor>& workers,
                                       std::size_t limit)
    : listener_(std::move(listener)), limit_(limit), slow_client_age_(ServerTimeouts{}.slow_client_age) {
    workers_.reserve(workers.size());
    for (const auto& executor : workers) workers_.push_back(std::make_unique<Worker>(executor));
}

ConnectionRegistry::~ConnectionRegistry() = default;

void ConnectionRegistry::mark_idle(ConnectionEntry& entry) {
    if (entry.waiting == ConnectionEntry::Waiting::Idle) return;
    Worker& worker = *workers_[entry.worker];
    worker.leave(entry);
    worker.enter(entry, ConnectionEntry::Waiting::Idle);
}

void ConnectionRegistry::mark_waiting_on_client(ConnectionEntry& entry) {
    if (entry.waiting == ConnectionEntry::Waiting::OnClient) return;
    Worker& worker = *workers_[entry.worker];
    worker.leave(entry);
    worker.enter(entry, ConnectionEntry::Waiting::OnClient);
}

void ConnectionRegistry::mark_busy(ConnectionEntry& entry) { workers_[entry.worker]->leave(entry); }

void ConnectionRegistry::closed(ConnectionEntry& entry) {
    mark_busy(entry);
    open_.fetch_sub(1);
    wake_listener();
}

std::int64_t ConnectionRegistry::slow_client_cutoff() const {
    return ticks(Clock::now() - std::chrono::duration_cast<Clock::duration>(slow_client_age_));
}

bool ConnectionRegistry::make_room() {
    // The oldest entry of one kind over every worker, if it began to wait no later than `latest`.
    auto oldest_of = [this](ConnectionEntry::Waiting kind, std::int64_t latest) {
        std::size_t chosen = workers_.size();
        std::int64_t chosen_since = kNoneWaiting;
        for (std::size_t i = 0; i < workers_.size(); ++i) {
            const std::int64_t since = workers_[i]->list(kind).oldest_since.load(std::memory_order_relaxed);
            if (since < chosen_since && since <= latest) {
                chosen = i;
                chosen_since = since;
            }
        }
        return chosen;
    };
    // An idle connection loses nothing but a reconnect; a client that has kept us waiting longer
    // than any reasonable one would loses its unfinished request.
    for (auto [kind, latest] : {std::pair{ConnectionEntry::Waiting::Idle, kNoneWaiting - 1},
                                std::pair{ConnectionEntry::Waiting::OnClient, slow_client_cutoff()}}) {
        const std::size_t chosen = oldest_of(kind, latest);
        if (chosen == workers_.size()) continue;
        asio::post(workers_[chosen]->executor,
                   [self = shared_from_this(), chosen, kind] { self->close_oldest_on(chosen, kind); });
        return true;
    }
    return false;
}

void ConnectionRegistry::close_oldest_on(std::size_t index, ConnectionEntry::Waiting kind) {
    Worker& worker = *workers_[index];
    ConnectionEntry* entry = worker.list(kind).oldest;
    // It went on since the listener looked: let the listener look again.
    const bool still_due =
        entry && (kind == ConnectionEntry::Waiting::Idle || ticks(entry->waiting_since) <= slow_client_cutoff());
    if (!still_due) {
        wake_listener();
        return;
    }
    worker.leave(*entry);
    entry->close_requested = true;
    if (entry->socket) {
        boost::system::error_code ignored;
        entry->socket->shutdown(asio::ip::tcp::socket::shutdown_receive, ignored);
    }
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
