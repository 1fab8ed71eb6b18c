// The Gate from each side that waits on it: a blocked thread, a coroutine on a loop, and a
// coroutine whose operation is cancelled while it waits.
#include "support/gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace quorvell::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A loop on a thread of its own, as the servers' loops run.
class Loop {
public:
    Loop() : thread_([this] { io.run(); }) {}
    ~Loop() {
        guard_.reset();
        io.stop();
        thread_.join();
    }
    asio::io_context io;

private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io);
    std::thread thread_;
};

TEST(Gate, ABlockedThreadWakesAtTheOpeningOrGivesUpAtItsLimit) {
    Gate gate;
    EXPECT_FALSE(gate.is_open());
    EXPECT_FALSE(gate.wait(20ms));

    std::thread opener([&] {
        std::this_thread::sleep_for(50ms);
        gate.open();
    });
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(gate.wait(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    opener.join();
    EXPECT_TRUE(gate.is_open());
    EXPECT_TRUE(gate.wait(0ms));
    // A second opening is counted: a waiter for two goes on, one for three still waits.
    gate.open();
    EXPECT_EQ(gate.openings(), 2);
    EXPECT_TRUE(gate.wait(0ms, 2));
    EXPECT_FALSE(gate.wait(20ms, 3));
}

// A coroutine that waits for the k-th opening resumes only after it, whichever thread opens.
TEST(Gate, ACoroutineResumesAtTheOpeningItWaitsFor) {
    Gate gate;
    std::atomic<int> passed{0};
    Loop loop;
    asio::co_spawn(
        loop.io,
        [&]() -> asio::awaitable<void> {
            for (int k = 1; k <= 3; ++k) {
                co_await gate.async_wait(k);
                passed = k;
            }
        },
        asio::detached);
    for (int k = 1; k <= 3; ++k) {
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(passed.load(), k - 1) << "resumed before opening " << k;
        gate.open();
        EXPECT_TRUE(eventually([&] { return passed.load() == k; })) << "not resumed at opening " << k;
    }
}

// Several coroutines on two loops wait on one gate; one opening wakes them all.
TEST(Gate, OneOpeningWakesEveryWaiterOnEveryLoop) {
    Gate gate;
    std::atomic<int> resumed{0};
    Loop first;
    Loop second;
    for (asio::io_context* io : {&first.io, &second.io}) {
        for (int i = 0; i < 50; ++i) {
            asio::co_spawn(
                *io,
                [&]() -> asio::awaitable<void> {
                    co_await gate.async_wait();
                    ++resumed;
                },
                asio::detached);
        }
    }
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(resumed.load(), 0);
    gate.open();
    EXPECT_TRUE(eventually([&] { return resumed.load() == 100; })) << resumed.load();
}

// How a waiting coroutine ended: not yet, normally, or with operation_aborted.
enum class Ending { Waiting, Resumed, Aborted, OtherError };

// Spawns a waiter for the first opening whose operation `cancel` cancels.
void spawn_waiter(asio::io_context& io, const Gate& gate, asio::cancellation_signal& cancel,
                  std::atomic<Ending>& ending) {
    asio::co_spawn(io, gate.async_wait(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error) {
                       if (!error) {
                           ending = Ending::Resumed;
                           return;
                       }
                       try {
                           std::rethrow_exception(error);
                       } catch (const boost::system::system_error& e) {
                           ending = e.code() == asio::error::operation_aborted ? Ending::Aborted : Ending::OtherError;
                       } catch (...) {
                           ending = Ending::OtherError;
                       }
                   }));
}

// A waiter whose operation is cancelled leaves with operation_aborted, and a later opening finds
// nothing of it; a gate may go while a waiter is suspended on it.
TEST(Gate, ACancelledWaiterThrowsOperationAbortedAndLeavesTheGate) {
    for (bool gate_goes_first : {false, true}) {
        SCOPED_TRACE(gate_goes_first ? "the gate goes before the waiter" : "the gate is opened after");
        auto gate = std::make_unique<Gate>();
        asio::cancellation_signal cancel;
        std::atomic<Ending> ending{Ending::Waiting};
        Loop loop;
        spawn_waiter(loop.io, *gate, cancel, ending);
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(ending.load(), Ending::Waiting);
        if (gate_goes_first) gate.reset();
        asio::post(loop.io, [&] { cancel.emit(asio::cancellation_type::terminal); });
        EXPECT_TRUE(eventually([&] { return ending.load() != Ending::Waiting; }));
        EXPECT_EQ(ending.load(), Ending::Aborted);
        if (gate) gate->open();
    }
}

}  // namespace
}  // namespace quorvell::test
