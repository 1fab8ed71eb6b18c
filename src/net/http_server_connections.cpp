// The connection cap, and the connections that give way to new clients at the cap: idle keep-alive
// connections first, then clients that send their request too slowly.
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

std::size_t connection_limit_for(std::uint64_t descriptors, unsigned workers) {
    return descriptor_budget_for(descriptors, workers).client_connections;
}

std::size_t default_connection_limit() { return process_descriptor_budget().client_connections; }

// Connections waiting on their clients in one way, oldest place first; touched on the list's
// worker only, apart from the published time of its oldest entry.
struct ConnectionRegistry::List {
    ConnectionWait* oldest = nullptr;
    ConnectionWait* newest = nullptr;
    // When the oldest entry took its place (kNoneWaiting when the list is empty).
    std::atomic<std::int64_t> oldest_since{kNoneWaiting};

    void publish_oldest() {
        oldest_since.store(oldest ? ticks(oldest->placed_at_) : kNoneWaiting, std::memory_order_relaxed);
    }

    void push(ConnectionWait& wait) {
        wait.older_ = newest;
        wait.newer_ = nullptr;
        (newest ? newest->newer_ : oldest) = &wait;
        newest = &wait;
        if (oldest == &wait) publish_oldest();
    }

    void unlink(ConnectionWait& wait) {
        const bool was_oldest = oldest == &wait;
        (wait.older_ ? wait.older_->newer_ : oldest) = wait.newer_;
        (wait.newer_ ? wait.newer_->older_ : newest) = wait.older_;
        wait.older_ = nullptr;
        wait.newer_ = nullptr;
        if (was_oldest) publish_oldest();
    }
};

struct ConnectionRegistry::Worker {
    explicit Worker(asio::any_io_executor executor_in) : executor(std::move(executor_in)) {}

    asio::any_io_executor executor;
    List idle;
    List on_client;

    List& list(ConnectionWait::Place place) { return place == ConnectionWait::Place::Idle ? idle : on_client; }
};

ConnectionRegistry::ConnectionRegistry(asio::any_io_executor listener, const std::vector<asio::any_io_executor>& workers,
                                       std::size_t limit)
    : listener_(std::move(listener)), limit_(limit), slow_client_age_(ServerTimeouts{}.slow_client_age) {
    workers_.reserve(workers.size());
    for (const auto& executor : workers) workers_.push_back(std::make_unique<Worker>(executor));
}

ConnectionRegistry::~ConnectionRegistry() = default;

void ConnectionRegistry::enter(ConnectionWait& wait, ConnectionWait::Place place, Clock::time_point now) {
    leave(wait);
    if (place == ConnectionWait::Place::None) return;
    wait.place_ = place;
    wait.placed_at_ = now;
    workers_[wait.worker_]->list(place).push(wait);
}

void ConnectionRegistry::leave(ConnectionWait& wait) {
    if (wait.place_ == ConnectionWait::Place::None) return;
    workers_[wait.worker_]->list(wait.place_).unlink(wait);
    wait.place_ = ConnectionWait::Place::None;
}

void ConnectionRegistry::renew(ConnectionWait& wait, Clock::time_point now) {
    if (wait.place_ == ConnectionWait::Place::None) return;
    List& list = workers_[wait.worker_]->list(wait.place_);
    list.unlink(wait);
    wait.placed_at_ = now;
    list.push(wait);
}

void ConnectionRegistry::closed(ConnectionEntry& entry) {
    entry.wait.end();
    open_.fetch_sub(1);
    wake_listener();
}

std::int64_t ConnectionRegistry::slow_client_cutoff() const {
    return ticks(Clock::now() - std::chrono::duration_cast<Clock::duration>(slow_client_age_));
}

bool ConnectionRegistry::make_room() {
    // The oldest place of one list over every worker, if it was taken no later than `latest`.
    auto oldest_of = [this](ConnectionWait::Place place, std::int64_t latest) {
        std::size_t chosen = workers_.size();
        std::int64_t chosen_since = kNoneWaiting;
        for (std::size_t i = 0; i < workers_.size(); ++i) {
            const std::int64_t since = workers_[i]->list(place).oldest_since.load(std::memory_order_relaxed);
            if (since < chosen_since && since <= latest) {
                chosen = i;
                chosen_since = since;
            }
        }
        return chosen;
    };
    // An idle connection loses nothing but a reconnect; a client that has sent next to nothing
    // for longer than any reasonable one would loses its unfinished request.
    for (auto [place, latest] : {std::pair{ConnectionWait::Place::Idle, kNoneWaiting - 1},
                                 std::pair{ConnectionWait::Place::OnClient, slow_client_cutoff()}}) {
        const std::size_t chosen = oldest_of(place, latest);
        if (chosen == workers_.size()) continue;
        asio::post(workers_[chosen]->executor,
                   [self = shared_from_this(), chosen, place] { self->give_way_on(chosen, place); });
        return true;
    }
    return false;
}

void ConnectionRegistry::give_way_on(std::size_t index, ConnectionWait::Place place) {
    ConnectionWait* wait = workers_[index]->list(place).oldest;
    // It went on since the listener looked: let the listener look again.
    const bool still_due =
        wait && (place == ConnectionWait::Place::Idle || ticks(wait->placed_at_) <= slow_client_cutoff());
    if (!still_due) {
        wake_listener();
        return;
    }
    // Giving way is a time-out for another reason: the wait ends, and what the connection awaits
    // with it.
    wait->interrupt(Interruption::GiveWay);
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
