// The client on its callers' event loops, against scripted servers on 127.0.0.1: several loops
// sharing one client, the pool of each loop (reuse, closing after its age), the bound on whole
// answers, dropped headers, and the lifetimes of loops and clients around calls in flight.
#include "net/http_client.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/http_client_detail.hpp"
#include "support/client_calls.hpp"
#include "support/raw_http_server.hpp"

namespace quorvell::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Gate;
using test::RawConnection;
using test::RawHttpServer;
using test::get;
using test::make_client;
using test::run;
using test::sleep_for;

using Causes = std::vector<std::string>;

// Waits on the loop (so that its events go on) until `done` holds or the limit passes.
asio::awaitable<bool> eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
    // The deadline is fixed once, so the polling time does not stretch it.
    auto until = std::chrono::steady_clock::now() + limit;
    // done is checked before the deadline, so a condition that already holds returns true without
    // waiting.
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) co_return false;
        // Sleeping through co_await lets the loop's other coroutines and I/O go on between checks.
        co_await sleep_for(20ms);
    }
    co_return true;
}

// Answers each request with its own path as the body, and counts the connections still open.
struct EchoServer {
    // The number of connections whose script is still running, which is decremented when the peer
    // closes or a write fails.
    std::atomic<int> open{0};
    RawHttpServer server{[this](RawConnection& c) {
        ++open;
        while (auto request = c.read_request()) {
            // The request line looks like "GET /loop1/call3 HTTP/1.1", so the path lies between
            // the first and second spaces, here "/loop1/call3".
            auto path_start = request->find(' ') + 1;
            auto path = request->substr(path_start, request->find(' ', path_start) - path_start);
            // A failed write ends the loop, so the connection stops being counted as open.
            if (!c.write(test::response(200, path))) break;
        }
        --open;
    }};
};

std::size_t thread_count() {
    std::size_t n = 0;
    // Each entry under /proc/self/task is one thread of this process.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is the peak resident size in kilobytes on Linux. It never falls, so a difference
    // shows growth of the peak.
    return usage.ru_maxrss;
}

TEST(HttpClientLoops, SeveralLoopsShareOneClientAndEachCallGetsItsOwnAnswer) {
    EchoServer echo;
    auto client = make_client();
    constexpr int kLoops = 4;
    constexpr int kCallsPerLoop = 25;
    std::atomic<int> right{0}, wrong{0};
    std::vector<std::unique_ptr<asio::io_context>> loops;
    for (int l = 0; l < kLoops; ++l) {
        loops.push_back(std::make_unique<asio::io_context>(1));
        for (int i = 0; i < kCallsPerLoop; ++i) {
            const std::string path = fmt::format("/loop{}/call{}", l, i);
            // The calls are spawned before any loop runs. Each one starts only when its loop's
            // thread calls run below.
            asio::co_spawn(
                *loops.back(),
                [&, path]() -> asio::awaitable<void> {
                    auto response = co_await client->send(get(echo.server.url(path)));
                    std::string body = "<failed>";
                    // A failed send or body read leaves "<failed>", which counts as wrong.
                    if (response) body = (co_await response->bytes()).value_or("<failed>");
                    (body == path ? right : wrong)++;
                },
                asio::detached);
        }
    }
    // Taken before the loops' threads start, so the check below compares against the test's own
    // threads.
    const std::size_t threads_before = thread_count();
    std::vector<std::thread> threads;
    // Each run returns once that loop's detached calls have all finished.
    for (auto& loop : loops) threads.emplace_back([&loop] { loop->run(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(right.load(), kLoops * kCallsPerLoop);
    EXPECT_EQ(wrong.load(), 0);

    // Every loop keeps a pool of its own.
    EXPECT_GE(echo.server.connections(), static_cast<std::size_t>(kLoops));
    // The client started no thread of its own: what is left beside the test's threads is the
    // server's, one per connection still open (a script thread that just ended may take a moment).
    auto until = std::chrono::steady_clock::now() + 2s;
    // Polls for up to two seconds, then the check below asserts the final count.
    while (thread_count() != threads_before + echo.open.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(thread_count(), threads_before + echo.open.load());
}

TEST(HttpClientLoops, BurstsFromOneLoopReuseKeptAliveConnections) {
    EchoServer echo;
    // A long idle age, so connections survive between the bursts below.
    auto client = make_client({.pool_idle_timeout = 30s, .tcp_keepalive = 15s});
    constexpr int kParallel = 6;
    int answered = 0;
    run([&]() -> asio::awaitable<void> {
        for (int i = 0; i < 40; ++i) {
            auto response = co_await client->send(get(echo.server.url("/sequential")));
            // Sequential calls, each finishing its body, so every call can take back the
            // connection the previous one returned.
            if (response && (co_await response->bytes()).value_or("") == "/sequential") ++answered;
        }
        // Parallel bursts, one after the other: the second finds the first one's connections.
        auto executor = co_await asio::this_coro::executor;
        for (int burst = 0; burst < 3; ++burst) {
            int done = 0;
            for (int i = 0; i < kParallel; ++i) {
                asio::co_spawn(
                    executor,
                    [&]() -> asio::awaitable<void> {
                        auto response = co_await client->send(get(echo.server.url("/parallel")));
                        if (response && (co_await response->bytes()).value_or("") == "/parallel") ++answered;
                        ++done;
                    },
                    asio::detached);
            }
            // The next burst starts only after all six have finished, so it finds their
            // connections idle in the pool.
            co_await eventually([&] { return done == kParallel; });
        }
    });
    // 40 sequential calls plus 3 bursts of 6 gives 58.
    EXPECT_EQ(answered, 40 + 3 * kParallel);
    // No more connections than one burst needs, so the later bursts and the sequential calls
    // reused them.
    EXPECT_LE(echo.server.connections(), static_cast<std::size_t>(kParallel));
}

TEST(HttpClientLoops, IdlePoolIsClosedAfterItsAgeWithoutANewRequest) {
    EchoServer short_lived, long_lived;
    // The two clients differ only in the idle age of their pools.
    auto short_age = make_client({.pool_idle_timeout = 1s});
    auto long_age = make_client({.pool_idle_timeout = 30s});
    bool closed = false, kept = false, usable_again = false;
    const auto started = std::chrono::steady_clock::now();
    run([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        int done = 0;
        // The client and server are parameters, so they are copied into each coroutine's frame.
        // done is captured by reference and lives in the enclosing frame, which outlasts the calls
        // because it waits on eventually.
        auto call = [&](std::shared_ptr<HttpClient> client, EchoServer& echo) -> asio::awaitable<void> {
            auto response = co_await client->send(get(echo.server.url()));
            // The body is read to the end so that the connection goes back to the pool.
            if (response) co_await response->bytes();
            ++done;
        };
        for (int i = 0; i < 3; ++i) {
            asio::co_spawn(executor, call(short_age, short_lived), asio::detached);
            asio::co_spawn(executor, call(long_age, long_lived), asio::detached);
        }
        co_await eventually([&] { return done == 6; });
        // A snapshot once all six calls are done, so the later comparison shows the long-lived
        // pool lost no connection.
        const int opened = long_lived.open.load();
        // With a one-second age, the short pool should close within the three-second limit.
        closed = co_await eventually([&] { return short_lived.open.load() == 0; }, 3000ms);
        kept = opened > 0 && long_lived.open.load() == opened;

        // A pool closed for age still lets a later call open a fresh connection.
        auto again = co_await short_age->send(get(short_lived.server.url("/again")));
        usable_again = again && (co_await again->bytes()).value_or("") == "/again";
    });
    EXPECT_TRUE(closed);
    EXPECT_TRUE(kept);
    EXPECT_TRUE(usable_again);
    // The long-lived client's idle pool did not keep the loop running until its age.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// One chunk payload is 1 MiB.
constexpr std::size_t kPiece = 1024 * 1024;

// Streams well past the bound, then ends the body properly: only the bound stops a reader.
RawHttpServer::Script endless(std::atomic<std::size_t>& sent, std::shared_ptr<Gate> cut) {
    // sent is captured by reference and must outlive the server. cut is shared so the test can
    // wait on it.
    return [&sent, cut](RawConnection& c) {
        if (!c.read_request()) return;
        if (!c.write(test::chunked_head(200, {{"Content-Type", "text/plain"}}))) return;
        const std::string piece = test::chunk(std::string(kPiece, 'x'));
        // Four times the bound, so only the client's cut-off stops the server before the last
        // chunk.
        while (sent < 4 * detail::kWholeBodyLimit) {
            // A failed write means the client closed the connection, which opens the gate the test
            // waits on.
            if (!c.write(piece)) {
                cut->open();
                return;
            }
            sent += kPiece;
        }
        c.write(test::kLastChunk);
    };
}

TEST(HttpClientLoops, WholeAnswerIsBoundedAndTheTransferEndsAtTheBound) {
    std::atomic<std::size_t> sent{0};
    auto cut = std::make_shared<Gate>();
    RawHttpServer server(endless(sent, cut));
    auto client = make_client({.timeout = 30s});
    std::optional<HttpError> error;
    // The baseline peak, so the check below measures only growth during this transfer.
    const long rss_before = peak_rss_kib();
    run([&]() -> asio::awaitable<void> {
        auto response = co_await client->send(get(server.url("/endless")));
        // A failed send is thrown rather than stored, so error below can only ever hold a body
        // error.
        if (!response) throw std::runtime_error(response.error().debug());
        auto body = co_await response->bytes();
        if (!body) error = body.error();
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), HttpErrorKind::Body);
    EXPECT_EQ(error->display(), "request or response body error for url (" + server.url("/endless") + ")");
    EXPECT_EQ(error->causes(), (Causes{"error reading a body from connection", "length limit exceeded"}));
    // The server's failed write shows the client closed the transfer instead of reading on.
    EXPECT_TRUE(cut->wait());
    // What the sender got out before the close is the bound and the sockets' buffers.
    EXPECT_LT(sent.load(), detail::kWholeBodyLimit + 16 * kPiece);
    // The peak grew by less than 512 MiB (512 × 1024 KiB).
    EXPECT_LT(peak_rss_kib() - rss_before, 512L * 1024);
}

TEST(HttpClientLoops, HeaderValuesWithControlBytesAreDropped) {
    // The values with bytes 0x01, 0x1b or 0x7f, and the folded one whose continuation starts with
    // 0x02, are all expected to be dropped. The tab is expected to stay.
    RawHttpServer server(test::answer_each(
        "HTTP/1.1 200 OK\r\n"
        "X-Request-Id: abc\x01" "def\r\n"
        "X-Escape: \x1b[31mred\r\n"
        "X-Delete: a\x7f\r\n"
        "X-Tab: a\tb\r\n"
        "X-Folded: first\r\n \x02second\r\n"
        "X-Good: yes\r\n"
        "Content-Length: 2\r\n\r\nok"));
    auto client = make_client();
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    run([&]() -> asio::awaitable<void> {
        auto response = co_await client->send(get(server.url()));
        if (!response) throw std::runtime_error(response.error().debug());
        for (const auto& h : response->headers()) headers.emplace_back(h.name, h.value);
        body = (co_await response->bytes()).value_or("<failed>");
    });
    // The surviving headers keep their order and come back with lower-case names.
    EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{
                           {"x-tab", "a\tb"}, {"x-good", "yes"}, {"content-length", "2"}}));
    EXPECT_EQ(body, "ok");
}

TEST(HttpClientLoops, DroppingAPausedTransferClosesItsConnection) {
    auto closed = std::make_shared<Gate>();
    RawHttpServer server([closed](RawConnection& c) {
        if (!c.read_request()) return;
        // A small send buffer makes the server block soon after the client stops reading.
        c.set_send_buffer(64 * 1024);
        // Declares a 1 GiB body, far more than the client reads.
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n");
        const std::string piece(1024 * 1024, 'p');
        for (int i = 0; i < 1024; ++i) {
            if (!c.write(piece)) break;
        }
        // Opens once a write fails or all 1024 pieces are out.
        closed->open();
    });
    auto client = make_client();
    std::string first;
    run([&]() -> asio::awaitable<void> {
        auto response = co_await client->send(get(server.url()));
        if (!response) throw std::runtime_error(response.error().debug());
        // Only the first chunk is read. The response is dropped when the coroutine ends after the
        // sleep.
        first = (co_await response->next_chunk()).value_or(std::nullopt).value_or("");
        // Long enough for the buffer to pass the pause threshold and the sender to block.
        co_await sleep_for(200ms);
    });
    EXPECT_FALSE(first.empty());
    // The server's writes failed, so dropping the paused response closed its connection.
    EXPECT_TRUE(closed->wait());
}

TEST(HttpClientLoops, LoopDestroyedWithACallInFlight) {
    auto request_read = std::make_shared<Gate>();
    auto closed = std::make_shared<Gate>();
    RawHttpServer silent([&](RawConnection& c) {
        if (!c.read_request()) return;
        request_read->open();
        // The gate opens only if the client side closes the connection while the request is still
        // unanswered.
        if (c.wait_for_close()) closed->open();
    });
    RawHttpServer answering(test::answer_each(test::response(200, "still here")));
    auto client = make_client();
    {
        // Destroyed at the end of this block while its call is still suspended, waiting on the
        // silent server.
        asio::io_context doomed(1);
        asio::co_spawn(
            doomed,
            [&]() -> asio::awaitable<void> {
                co_await client->send(get(silent.url()));
                ADD_FAILURE() << "the call came back on a loop that was destroyed";
            },
            asio::detached);
        while (!request_read->is_open()) doomed.run_for(10ms);
    }
    // The gate shows that destroying the loop closed its connection.
    EXPECT_TRUE(closed->wait());  // the loop's pool went with it

    std::string body;
    run([&]() -> asio::awaitable<void> {
        auto response = co_await client->send(get(answering.url()));
        if (response) body = (co_await response->bytes()).value_or("<failed>");
    });
    // The same client keeps serving calls on other loops afterwards.
    EXPECT_EQ(body, "still here");
}

TEST(HttpClientLoops, ClientDestroyedOnAnotherThreadFailsCallsOnEachLoop) {
    auto requests_read = std::make_shared<std::atomic<int>>(0);
    RawHttpServer silent([requests_read](RawConnection& c) {
        if (!c.read_request()) return;
        ++*requests_read;
        c.wait_for_close();
    });
    auto client = make_client();
    constexpr int kLoops = 2;
    std::vector<std::unique_ptr<asio::io_context>> loops;
    std::vector<std::optional<HttpError>> errors(kLoops);
    for (int l = 0; l < kLoops; ++l) {
        loops.push_back(std::make_unique<asio::io_context>(1));
        asio::co_spawn(
            *loops.back(),
            [&, l, raw = client.get()]() -> asio::awaitable<void> {
                auto response = co_await raw->send(get(silent.url()));
                if (!response) errors[l] = response.error();
            },
            asio::detached);
    }
    std::vector<std::thread> threads;
    for (auto& loop : loops) threads.emplace_back([&loop] { loop->run(); });
    while (*requests_read < kLoops) std::this_thread::sleep_for(5ms);
    // Reset from the test thread while both loops are running on their own threads.
    client.reset();
    // The joins return because each pending call fails and ends its coroutine, which lets each run
    // return.
    for (auto& t : threads) t.join();
    for (const auto& error : errors) {
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), HttpErrorKind::Request);
        // Each failure carries the same two-level cause chain.
        EXPECT_EQ(error->causes(), (Causes{"client error (SendRequest)", "the HTTP client was shut down"}));
    }
}

}  // namespace
}  // namespace quorvell::net
