#include "net/backend_slots.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvell::net {

namespace asio = boost::asio;

// One task waiting for a slot, on its own executor. The releasing thread hands the slot over
// under the lock and wakes the waiter through its executor, where its timer lives.
struct BackendSlots::Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : executor(executor), timer(executor) {}

    asio::any_io_executor executor;
    asio::steady_timer timer;
    bool granted = false;  // under the owner's mutex
};

BackendSlots::Slot& BackendSlots::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        if (owner_) owner_->release();
        owner_ = std::move(other.owner_);
    }
    return *this;
}

BackendSlots::Slot::~Slot() {
    if (owner_) owner_->release();
}

std::shared_ptr<BackendSlots> BackendSlots::create(std::size_t capacity) {
    return std::shared_ptr<BackendSlots>(new BackendSlots(capacity));
}

bool BackendSlots::try_take() {
    if (in_use_.fetch_add(1) < capacity_.load(std::memory_order_relaxed)) return true;
    in_use_.fetch_sub(1);
    return false;
}

void BackendSlots::release() {
    in_use_.fetch_sub(1);
    // Ordered with the waiter's own second try (both sequentially consistent): either it sees the
    // slot given back, or this sees that it waits.
    if (waiting_.load() == 0) return;
    std::lock_guard lock(mutex_);
    while (!waiters_.empty()) {
        auto waiter = waiters_.front().lock();
        if (!waiter) {
            waiters_.pop_front();
            continue;
        }
        if (!try_take()) return;
        waiters_.pop_front();
        waiting_.fetch_sub(1);
        waiter->granted = true;
        asio::post(waiter->executor, [weak = std::weak_ptr<Waiter>(waiter)] {
            if (auto w = weak.lock()) w->timer.cancel();
        });
        return;
    }
}

asio::awaitable<BackendSlots::Slot> BackendSlots::acquire() {
    if (try_take()) co_return Slot(shared_from_this());

    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    {
        std::lock_guard lock(mutex_);
        waiting_.fetch_add(1);
        if (try_take()) {
            waiting_.fetch_sub(1);
            co_return Slot(shared_from_this());
        }
        waiters_.push_back(waiter);
    }
    waiter->timer.expires_after(patience_);
    co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));

    std::lock_guard lock(mutex_);
    if (waiter->granted) co_return Slot(shared_from_this());
    // Ran out, or cancelled: no longer waiting. A weak entry of a waiter gone is skipped later.
    std::erase_if(waiters_, [&](const std::weak_ptr<Waiter>& w) { return w.lock() == waiter; });
    waiting_.fetch_sub(1);
    co_return Slot();
}

}  // namespace quorvell::net
