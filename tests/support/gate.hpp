// How one side of a test waits for the other: the Gate, and eventually() for a condition a test
// thread polls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace quorvell::test {

// A signal that any thread opens, as often as it likes; a waiter waits until the gate has been
// opened a number of times (once unless it asks for more, so that a stream can hand out its k-th
// piece only after the k-th opening). Each side waits in its own way:
// - a test thread or a script's thread blocks in wait(), which has a limit so that a peer that
//   never opens the gate fails the test instead of hanging it;
// - a coroutine on an event loop run by one thread co_awaits async_wait(), which suspends on a
//   timer of that loop until open() wakes it, and throws operation_aborted when its operation is
//   cancelled (the consumer went away);
// - code that must not wait at all asks is_open().
// The state is shared with the waiting coroutines, so a gate may go before a suspended waiter's
// frame does.
class Gate {
public:
    Gate() = default;
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    void open() {
        std::lock_guard lock(state_->mutex);
        ++state_->openings;
        state_->opened.notify_all();
        // Posted under the lock: a waiter leaves the list (under the lock) before its loop goes.
        for (const Waiter& waiter : state_->waiters) {
            boost::asio::post(waiter.executor, [timer = waiter.timer] {
                if (auto alive = timer.lock()) alive->cancel();
            });
        }
    }

    bool is_open() const { return openings() > 0; }

    int openings() const {
        std::lock_guard lock(state_->mutex);
        return state_->openings;
    }

    // True once the gate has been opened `times` times; false when the limit passed first.
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(15), int times = 1) const {
        std::unique_lock lock(state_->mutex);
        return state_->opened.wait_for(lock, limit, [&] { return state_->openings >= times; });
    }

    boost::asio::awaitable<void> async_wait(int times = 1) const {
        namespace asio = boost::asio;
        const std::shared_ptr<State> state = state_;
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
        std::list<Waiter>::iterator entry;
        {
            std::lock_guard lock(state->mutex);
            entry = state->waiters.insert(state->waiters.end(), Waiter{executor, timer});
        }
        const struct Leave {
            State& state;
            std::list<Waiter>::iterator entry;
            ~Leave() {
                std::lock_guard lock(state.mutex);
                state.waiters.erase(entry);
            }
        } leave{*state, entry};
        for (;;) {
            bool done;
            {
                std::lock_guard lock(state->mutex);
                done = state->openings >= times;
            }
            if (done) co_return;
            if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
                throw boost::system::system_error(asio::error::operation_aborted);
            }
            // Ends when open() cancels the timer, or when the operation is cancelled.
            boost::system::error_code ignored;
            co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
    }

private:
    struct Waiter {
        boost::asio::any_io_executor executor;
        std::weak_ptr<boost::asio::steady_timer> timer;  // touched on its loop only
    };
    struct State {
        std::mutex mutex;
        std::condition_variable opened;
        int openings = 0;
        std::list<Waiter> waiters;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Polls `condition` every 2 ms on the calling thread until it holds or the limit passes; tells
// whether it held in the end.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

}  // namespace quorvell::test
