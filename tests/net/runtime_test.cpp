/*
 * These tests check Runtime: create(n) builds n event loops, and start runs each on a thread of
 * its own. A handler that throws is logged, and the loop keeps running. Through a ServerFixture,
 * the tests also check that connections are spread over the worker threads and never leave theirs.
 * Work is posted with asio::post, and completion is observed through atomics and mutex-guarded
 * maps.
 */
#include "net/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "support/raw_http.hpp"
#include "support/server_fixture.hpp"

namespace quorvell::net {
namespace {

namespace asio = boost::asio;

TEST(RuntimeTest, EachLoopRunsOnOneThreadOfItsOwn) {
    auto runtime = Runtime::create(3);
    ASSERT_TRUE(runtime.has_value());
    ASSERT_EQ((*runtime)->size(), 3u);
    ASSERT_TRUE((*runtime)->start());

    std::mutex mutex;
    std::map<std::size_t, std::set<std::thread::id>> seen;
    std::atomic<int> done{0};
    // Twenty rounds over three loops post 60 handlers, the count the spin below waits for.
    for (int round = 0; round < 20; ++round) {
        for (std::size_t i = 0; i < 3; ++i) {
            asio::post((*runtime)->loop(i), [&, i] {
                std::lock_guard lock(mutex);
                seen[i].insert(std::this_thread::get_id());
                ++done;
            });
        }
    }
    while (done.load() < 60) std::this_thread::yield();
    std::set<std::thread::id> all;
    for (auto& [loop, threads] : seen) {
        EXPECT_EQ(threads.size(), 1u) << "loop " << loop;
        all.insert(threads.begin(), threads.end());
    }
    // Each loop saw one thread, and three distinct ids overall mean no two loops share a thread.
    EXPECT_EQ(all.size(), 3u);
}

// A handler that throws ends neither its loop nor the others: later work still runs.
TEST(RuntimeTest, AThrowingHandlerIsLoggedAndTheLoopGoesOn) {
    log::Capture capture;
    auto runtime = Runtime::create(1);
    ASSERT_TRUE(runtime.has_value());
    ASSERT_TRUE((*runtime)->start());
    // The throwing handler and the later one go to the same loop, so the later one running proves
    // that loop survived the exception.
    asio::post((*runtime)->loop(0), [] { throw std::length_error("field value too large"); });
    std::atomic<bool> later{false};
    asio::post((*runtime)->loop(0), [&] { later = true; });
    // This polls for up to about 2 s instead of waiting without bound.
    for (int i = 0; i < 2000 && !later.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(later.load());
    (*runtime)->stop();
    (*runtime)->join();
    EXPECT_TRUE(capture.contains(log::Level::Error, "quorvell::server", "event loop handler failed: field value too large"));
}

// Connections are spread over the workers; everything of one connection stays on its worker.
TEST(RuntimeTest, ConnectionsAreHandedToTheWorkersInTurnAndStayThere) {
    std::mutex mutex;
    std::map<std::string, std::set<std::thread::id>> threads_of_connection;
    test::ServerFixture fixture(
        [&](ServerRequest& request) -> asio::awaitable<ServerResponse> {
            auto before = std::this_thread::get_id();
            // Posting to the coroutine's own executor suspends and resumes it. Matching thread ids
            // before and after show the resumption stayed on the same worker.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            {
                std::lock_guard lock(mutex);
                auto& threads = threads_of_connection[request.path];
                threads.insert(before);
                threads.insert(std::this_thread::get_id());
            }
            ServerResponse response;
            response.body = "ok";
            co_return response;
        },
        2'097'152, 4);

    // Eight connections send five requests each. Each connection uses its own path /c0 to /c7, so
    // the path identifies the connection in the map.
    for (int c = 0; c < 8; ++c) {
        test::RawClient client(fixture.port());
        for (int i = 0; i < 5; ++i) {
            client.send("GET /c" + std::to_string(c) + " HTTP/1.1\r\nHost: x\r\n\r\n");
            std::string head = client.read_head();
            ASSERT_NE(head.find("200"), std::string::npos);
            // The two-byte "ok" body is consumed so that the next read_head starts at the next
            // response.
            client.read_exact(2);
        }
    }
    std::set<std::thread::id> workers;
    for (auto& [path, threads] : threads_of_connection) {
        EXPECT_EQ(threads.size(), 1u) << path;
        workers.insert(threads.begin(), threads.end());
    }
    EXPECT_EQ(threads_of_connection.size(), 8u);
    // Eight connections over four workers reach all four, and no connection's requests ran on more
    // than one thread.
    EXPECT_EQ(workers.size(), 4u);
}

}  // namespace
}  // namespace quorvell::net
