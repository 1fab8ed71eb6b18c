// The process-wide bound on back-end calls running at once. Each call holds a back-end
// connection, so the bound is what keeps connecting to a back end from failing for want of
// descriptors: a request that finds no free slot waits a little for one and is otherwise refused.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace quorvell::net {

class BackendSlots : public std::enable_shared_from_this<BackendSlots> {
public:
    // Held for the length of one back-end call (a streamed answer's included); released when
    // destroyed. An empty slot holds nothing.
    class Slot {
    public:
        Slot() = default;
        Slot(Slot&& other) noexcept = default;
        Slot& operator=(Slot&& other) noexcept;
        ~Slot();
        explicit operator bool() const { return owner_ != nullptr; }

    private:
        friend class BackendSlots;
        explicit Slot(std::shared_ptr<BackendSlots> owner) : owner_(std::move(owner)) {}
        std::shared_ptr<BackendSlots> owner_;
    };

    // How long a request waits for a slot when every one is taken.
    static constexpr std::chrono::milliseconds kPatience{2000};

    static std::shared_ptr<BackendSlots> create(std::size_t capacity);

    // A slot at once when one is free; otherwise the first one released within the patience,
    // handed to the longest waiter first. Empty when the wait ran out or the awaiting task was
    // cancelled. Any thread may acquire and release.
    boost::asio::awaitable<Slot> acquire();

    std::size_t capacity() const { return capacity_.load(std::memory_order_relaxed); }
    std::size_t in_use() const { return in_use_.load(std::memory_order_relaxed); }
    std::chrono::milliseconds patience() const { return patience_; }
    // Tests: a smaller bound, a shorter wait. Call while no slot is held.
    void set_for_testing(std::size_t capacity, std::chrono::milliseconds patience) {
        capacity_.store(capacity);
        patience_ = patience;
    }

    BackendSlots(const BackendSlots&) = delete;
    BackendSlots& operator=(const BackendSlots&) = delete;

private:
    struct Waiter;
    explicit BackendSlots(std::size_t capacity) : capacity_(capacity) {}

    bool try_take();
    void release();

    std::atomic<std::size_t> capacity_;
    std::chrono::milliseconds patience_ = kPatience;
    std::atomic<std::size_t> in_use_{0};
    // Only touched when no slot was free: the common path is one atomic add and one subtract.
    std::atomic<std::size_t> waiting_{0};
    std::mutex mutex_;
    std::deque<std::weak_ptr<Waiter>> waiters_;
};

}  // namespace quorvell::net
