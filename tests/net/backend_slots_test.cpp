// The process-wide bound on back-end calls: slots taken and given back from several threads,
// waiters served in order, and waits that run out or are cancelled leaving nothing behind.
#include "net/backend_slots.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace quorvell::net {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// Parameters, not captures: a coroutine lambda's captures die with the lambda object.
asio::awaitable<bool> take_slot(std::shared_ptr<BackendSlots> slots, std::vector<BackendSlots::Slot>* keep) {
    BackendSlots::Slot slot = co_await slots->acquire();
    const bool got = static_cast<bool>(slot);
    if (got) keep->push_back(std::move(slot));
    co_return got;
}

// One event loop on a thread of its own, as a worker runs it.
class Loop {
public:
    Loop() : guard_(asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}
    ~Loop() {
        guard_.reset();
        context_.stop();
        thread_.join();
    }

    // Starts acquire() on this loop; the future holds whether a slot came, and the slot itself
    // stays with the loop until released by `keep`.
    std::future<bool> acquire(const std::shared_ptr<BackendSlots>& slots, std::vector<BackendSlots::Slot>& keep,
                              asio::cancellation_signal* cancel = nullptr) {
        if (cancel) {
            return asio::co_spawn(context_, take_slot(slots, &keep),
                                  asio::bind_cancellation_slot(cancel->slot(), asio::use_future));
        }
        return asio::co_spawn(context_, take_slot(slots, &keep), asio::use_future);
    }

    // Runs `f` on the loop and waits for it.
    template <class F>
    void run(F f) {
        std::promise<void> done;
        asio::post(context_, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }

private:
    asio::io_context context_{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

TEST(BackendSlots, SlotsAreTakenAtOnceUpToTheCapacityAndComeBackWhenReleased) {
    auto slots = BackendSlots::create(2);
    slots->set_for_testing(2, milliseconds(50));
    Loop loop;
    std::vector<BackendSlots::Slot> held;
    EXPECT_TRUE(loop.acquire(slots, held).get());
    EXPECT_TRUE(loop.acquire(slots, held).get());
    EXPECT_EQ(slots->in_use(), 2u);
    // The third waits out its patience and gets none; nothing is left counted for it.
    EXPECT_FALSE(loop.acquire(slots, held).get());
    EXPECT_EQ(slots->in_use(), 2u);
    loop.run([&] { held.pop_back(); });
    EXPECT_EQ(slots->in_use(), 1u);
    EXPECT_TRUE(loop.acquire(slots, held).get());
    loop.run([&] { held.clear(); });
    EXPECT_EQ(slots->in_use(), 0u);
}

TEST(BackendSlots, AReleaseOnOneLoopHandsTheSlotToTheLongestWaiterOnAnother) {
    auto slots = BackendSlots::create(1);
    slots->set_for_testing(1, milliseconds(10'000));
    Loop owner, first, second;
    std::vector<BackendSlots::Slot> owned, first_held, second_held;
    ASSERT_TRUE(owner.acquire(slots, owned).get());

    auto first_wait = first.acquire(slots, first_held);
    std::this_thread::sleep_for(milliseconds(50));
    auto second_wait = second.acquire(slots, second_held);
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(first_wait.wait_for(milliseconds(0)), std::future_status::timeout);

    owner.run([&] { owned.clear(); });
    EXPECT_TRUE(first_wait.get());
    EXPECT_EQ(second_wait.wait_for(milliseconds(100)), std::future_status::timeout);
    first.run([&] { first_held.clear(); });
    EXPECT_TRUE(second_wait.get());
    second.run([&] { second_held.clear(); });
    EXPECT_EQ(slots->in_use(), 0u);
}

TEST(BackendSlots, ACancelledWaitGivesUpItsPlace) {
    auto slots = BackendSlots::create(1);
    slots->set_for_testing(1, milliseconds(10'000));
    Loop loop;
    std::vector<BackendSlots::Slot> held, cancelled_held, later_held;
    ASSERT_TRUE(loop.acquire(slots, held).get());

    asio::cancellation_signal cancel;
    auto cancelled = loop.acquire(slots, cancelled_held, &cancel);
    std::this_thread::sleep_for(milliseconds(50));
    loop.run([&] { cancel.emit(asio::cancellation_type::terminal); });
    EXPECT_FALSE(cancelled.get());

    // The slot released now goes to the next waiter, not to the one that left.
    auto later = loop.acquire(slots, later_held);
    std::this_thread::sleep_for(milliseconds(50));
    loop.run([&] { held.clear(); });
    EXPECT_TRUE(later.get());
    loop.run([&] { later_held.clear(); });
    EXPECT_EQ(slots->in_use(), 0u);
}

}  // namespace
}  // namespace quorvell::net
