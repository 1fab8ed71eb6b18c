#include "net/held_bytes.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvell::net {
namespace {

namespace asio = boost::asio;

constexpr std::uint64_t kMostHeldBudget = std::uint64_t{1} << 30;

// One thread's share of the total. Signed: a charge may be given back on another thread than
// the one that made it (a connection's objects destroyed with its event loop, say), which leaves
// one share below zero and another above; the sum stays right.
struct alignas(64) Share {
    std::atomic<std::int64_t> bytes{0};
};

// Every share ever handed out. A thread that ends leaves its share, with its count, to the next
// thread; shares are never freed, so the sum never loses a count.
class Shares {
public:
    Share* take() {
        std::lock_guard lock(mutex_);
        if (!spare_.empty()) {
            Share* share = spare_.back();
            spare_.pop_back();
            return share;
        }
        return &all_.emplace_back();
    }

    void give_back(Share* share) {
        std::lock_guard lock(mutex_);
        spare_.push_back(share);
    }

    std::int64_t sum() {
        std::lock_guard lock(mutex_);
        std::int64_t total = 0;
        for (const Share& share : all_) total += share.bytes.load(std::memory_order_relaxed);
        return total;
    }

private:
    std::mutex mutex_;
    std::deque<Share> all_;  // grows at the end: addresses stay
    std::vector<Share*> spare_;
};

// Never destroyed: threads may still end, and give their shares back, during the process's exit.
Shares& shares() {
    static Shares* all = new Shares;
    return *all;
}

struct ThreadShare {
    Share* share = shares().take();
    ~ThreadShare() { shares().give_back(share); }
};

// Written only by its own thread, so a plain load and store do: no read-modify-write.
void adjust(std::int64_t delta) {
    thread_local ThreadShare mine;
    auto& bytes = mine.share->bytes;
    bytes.store(bytes.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

std::atomic<std::uint64_t> test_budget{0};

}  // namespace

void HeldBodies::add(std::size_t bytes) {
    if (bytes > 0) adjust(static_cast<std::int64_t>(bytes));
}

void HeldBodies::remove(std::size_t bytes) {
    if (bytes > 0) adjust(-static_cast<std::int64_t>(bytes));
}

std::uint64_t HeldBodies::total() {
    const std::int64_t sum = shares().sum();
    return sum > 0 ? static_cast<std::uint64_t>(sum) : 0;
}

std::uint64_t HeldBodies::budget() {
    static const std::uint64_t fallback = default_held_budget();
    const std::uint64_t set = test_budget.load(std::memory_order_relaxed);
    return set > 0 ? set : fallback;
}

void HeldBodies::set_budget_for_testing(std::uint64_t bytes) { test_budget.store(bytes, std::memory_order_relaxed); }

std::uint64_t default_held_budget() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return kMostHeldBudget;
    const std::uint64_t physical = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    return std::min(physical / 4, kMostHeldBudget);
}

HeldCharge& HeldCharge::operator=(HeldCharge&& other) noexcept {
    if (this != &other) {
        clear();
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void HeldCharge::add(std::size_t bytes) {
    bytes_ += bytes;
    HeldBodies::add(bytes);
}

void HeldCharge::remove(std::size_t bytes) {
    bytes = std::min(bytes, bytes_);
    bytes_ -= bytes;
    HeldBodies::remove(bytes);
}

AnswerLedger::~AnswerLedger() {
    // Reads outlive their connection only when an event loop is torn down: they go on alone.
    for (WholeRead* read = oldest_; read;) {
        WholeRead* next = read->newer_;
        read->ledger_ = nullptr;
        read->older_ = read->newer_ = nullptr;
        read = next;
    }
}

void AnswerLedger::queue(std::size_t bytes) {
    queued_ += bytes;
    queued_charge_.add(bytes);
}

void AnswerLedger::unqueue(std::size_t bytes) {
    bytes = std::min(bytes, queued_);
    if (bytes == 0) return;
    const bool was_over = over_budget();
    queued_ -= bytes;
    queued_charge_.remove(bytes);
    // Only the moments a waiter can act on: room under the budget, or nothing left queued (the
    // oldest read's cue).
    if ((was_over && !over_budget()) || queued_ == 0) notify_waiters();
}

boost::asio::awaitable<bool> AnswerLedger::wait_for_change() {
    // A cancellation that came before this wait would never reach it.
    const auto before = co_await asio::this_coro::cancellation_state;
    if (before.cancelled() != asio::cancellation_type::none) co_return false;
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    waiters_.push_back(&timer);
    struct Leave {
        std::vector<asio::steady_timer*>& waiters;
        asio::steady_timer* timer;
        ~Leave() { std::erase(waiters, timer); }
    } leave{waiters_, &timer};
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() == asio::cancellation_type::none;
}

// The waiters resume through their loop, never inside the caller.
void AnswerLedger::notify_waiters() {
    for (asio::steady_timer* timer : waiters_) timer->cancel();
}

WholeRead::WholeRead(AnswerLedger* ledger) : ledger_(ledger) {
    if (!ledger_) return;
    older_ = ledger_->newest_;
    if (older_) {
        older_->newer_ = this;
    } else {
        ledger_->oldest_ = this;
    }
    ledger_->newest_ = this;
}

WholeRead::~WholeRead() {
    if (!ledger_) return;
    ledger_->reading_ -= charge_.bytes();
    (older_ ? older_->newer_ : ledger_->oldest_) = newer_;
    (newer_ ? newer_->older_ : ledger_->newest_) = older_;
    if (!ledger_->waiters_.empty()) ledger_->notify_waiters();
}

void WholeRead::charge(std::size_t bytes) {
    charge_.add(bytes);
    if (ledger_) ledger_->reading_ += bytes;
}

bool WholeRead::may_take() const {
    if (!ledger_ || !ledger_->over_budget()) return true;
    return ledger_->oldest_ == this && ledger_->queued_ == 0;
}

boost::asio::awaitable<bool> WholeRead::wait_for_room() {
    // Awaited into a variable: g++ 12 miscompiles a co_await inside a condition that leaves the loop.
    bool room = true;
    while (room && !may_take()) room = co_await ledger_->wait_for_change();
    co_return room;
}

}  // namespace quorvell::net
