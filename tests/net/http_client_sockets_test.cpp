// curl's sockets on the client's event loop, against scripted servers on 127.0.0.1: calls
// cancelled at every stage of connecting while the loop serves a connection of its own on the
// numbers curl lets go of, a connection curl stops watching and watches again, a transfer paused
// for back-pressure and resumed, and a pooled connection the back end ends while it is idle.
#include "net/http_client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/http_client_detail.hpp"
#include "net/http_client_sockets.hpp"
#include "support/client_calls.hpp"
#include "support/raw_http_server.hpp"

namespace quorvell::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Gate;
using test::RawConnection;
using test::RawHttpServer;
using tcp = asio::ip::tcp;
using test::get;
using test::make_client;
using test::run;
using test::sleep_for;

// Gives the loop `turns` passes before going on, so that a cancellation lands at a chosen stage.
asio::awaitable<void> yield_turns(int turns) {
    for (int i = 0; i < turns; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

std::uint64_t opened() { return detail::socket_counts().opened.load(); }

long open_descriptors() {
    long n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}
std::uint64_t closed() { return detail::socket_counts().closed.load(); }

// A connection of the loop's own, as the gateway's client connections are: a socket pair on
// 127.0.0.1 made anew for each round, one end echoing what the other writes. Each round takes
// the lowest free descriptor numbers, the ones curl has just let go of.
asio::awaitable<bool> echo_round(tcp::acceptor& acceptor, int round) {
    auto executor = co_await asio::this_coro::executor;
    tcp::socket near(executor), far(executor);
    co_await near.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    co_await acceptor.async_accept(far, asio::use_awaitable);
    const std::string message = fmt::format("round {:06}", round);
    std::string echoed(message.size(), '\0');
    co_await asio::async_write(near, asio::buffer(message), asio::use_awaitable);
    co_await asio::async_read(far, asio::buffer(echoed), asio::use_awaitable);
    co_await asio::async_write(far, asio::buffer(echoed), asio::use_awaitable);
    std::string back(message.size(), '\0');
    co_await asio::async_read(near, asio::buffer(back), asio::use_awaitable);
    co_return back == message;
}

TEST(HttpClientSockets, CallsCancelledWhileConnectingLeaveTheLoopsOwnConnectionsServed) {
    RawHttpServer server(test::never_answer());
    auto client = make_client({.connect_timeout = 10s});
    const auto opened_before = opened(), closed_before = closed();
    constexpr int kCalls = 300;
    int cancelled = 0, echoed = 0, rounds = 0;
    std::uint64_t open_after_burst = 1;
    std::atomic<bool> churning{true};
    // Another thread takes and frees descriptor numbers all the while, as another worker's
    // accepts and connects do.
    std::thread churn([&] {
        while (churning) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd >= 0) ::close(fd);
        }
    });
    run([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        int done = 0;
        for (int i = 0; i < kCalls; ++i) {
            auto signal = std::make_shared<asio::cancellation_signal>();
            asio::co_spawn(executor, client->send(get(server.url("/held"))),
                           asio::bind_cancellation_slot(signal->slot(), [&, signal](std::exception_ptr, auto result) {
                               if (!result) ++cancelled;
                               ++done;
                           }));
            // Cancelled before curl connects, while it connects, after it has sent the request.
            co_await yield_turns(i % 5);
            signal->emit(asio::cancellation_type::terminal);
            ++rounds;
            if (co_await echo_round(acceptor, i)) ++echoed;
        }
        while (done < kCalls) co_await sleep_for(5ms);
        // Every socket curl opened is closed by now, those curl gave up and closed itself too: the
        // engine's hold on them does not keep a connection open.
        open_after_burst = (opened() - opened_before) - (closed() - closed_before);
        // The loop's connections still get their events after the burst.
        for (int i = 0; i < 20; ++i) {
            ++rounds;
            if (co_await echo_round(acceptor, kCalls + i)) ++echoed;
        }
    });
    churning = false;
    churn.join();
    EXPECT_EQ(cancelled, kCalls);
    EXPECT_EQ(echoed, rounds);
    EXPECT_GT(opened() - opened_before, 0u);
    EXPECT_EQ(open_after_burst, 0u);
    EXPECT_EQ(opened() - opened_before, closed() - closed_before);
    // Some of the calls ended while their socket was still connecting, which curl closes itself.
    EXPECT_GT(detail::socket_counts().abandoned.load(), 0u);
}

// Answers each request with its path; records the connection it came on.
RawHttpServer::Script echo_path() {
    return [](RawConnection& c) {
        while (auto request = c.read_request()) {
            auto start = request->find(' ') + 1;
            if (!c.write(test::response(200, request->substr(start, request->find(' ', start) - start)))) return;
        }
    };
}

TEST(HttpClientSockets, AKeptAliveConnectionIsWatchedAgainForEachRequestWithoutSpuriousEvents) {
    RawHttpServer server(echo_path());
    auto client = make_client({.pool_idle_timeout = 30s});
    constexpr int kRequests = 50;
    int answered = 0;
    std::uint64_t events = 0;
    const auto opened_before = opened(), given_up_before = detail::socket_counts().abandoned.load();
    run([&]() -> asio::awaitable<void> {
        // The first call opens the connection; the others find it idle and unwatched in the pool.
        auto first = co_await client->send(get(server.url("/0")));
        if (first && (co_await first->bytes()).value_or("") == "/0") ++answered;
        const auto events_before = detail::readiness_events_on_this_thread();
        for (int i = 1; i < kRequests; ++i) {
            const std::string path = fmt::format("/{}", i);
            auto response = co_await client->send(get(server.url(path)));
            if (response && (co_await response->bytes()).value_or("") == path) ++answered;
            // Idle between requests: a connection curl does not watch gets no event either.
            co_await sleep_for(1ms);
        }
        events = detail::readiness_events_on_this_thread() - events_before;
    });
    EXPECT_EQ(answered, kRequests);
    EXPECT_EQ(server.connections(), 1u);
    // One socket, kept by the engine from the first call to the last.
    EXPECT_EQ(opened() - opened_before, 1u);
    EXPECT_EQ(detail::socket_counts().abandoned.load(), given_up_before);
    // One edge per answer (the answer comes in one write): no wait ends before there is something
    // to read, and none is left behind on the idle connection.
    EXPECT_LE(events, static_cast<std::uint64_t>(kRequests - 1) * 2);
}

TEST(HttpClientSockets, AConnectedSocketHoldsOneDescriptor) {
    // The second round's answers take a while, so that the two calls surely overlap: one cannot
    // end and leave its connection to the other.
    RawHttpServer server([](RawConnection& c) {
        while (auto request = c.read_request()) {
            if (request->find("/again") != std::string::npos) std::this_thread::sleep_for(100ms);
            if (!c.write(test::response(200, "answer"))) return;
        }
    });
    auto client = make_client({.pool_idle_timeout = 30s});
    long added = -1;
    run([&]() -> asio::awaitable<void> {
        auto first = co_await client->send(get(server.url("/first")));
        if (first) co_await first->bytes();
        const long before = open_descriptors();
        // Two at once: one finds the pooled connection, the other connects anew.
        int done = 0;
        auto call = [&]() -> asio::awaitable<void> {
            auto response = co_await client->send(get(server.url("/again")));
            if (response) co_await response->bytes();
            ++done;
        };
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, call(), asio::detached);
        asio::co_spawn(executor, call(), asio::detached);
        while (done < 2) co_await sleep_for(1ms);
        added = open_descriptors() - before;
    });
    EXPECT_EQ(server.connections(), 2u);
    // The new connection's socket and the server's end of it: the engine's duplicate of a
    // connecting socket is gone once the socket is connected, as the descriptor budget counts.
    EXPECT_EQ(added, 2);
}

TEST(HttpClientSockets, APausedTransferReadsOnOnceResumedAndSeesWhatCameMeanwhile) {
    constexpr std::size_t kBurst = 4 * 1024 * 1024;  // far past the pause threshold
    constexpr int kTail = 20;
    auto resumed = std::make_shared<Gate>();
    RawHttpServer server([resumed](RawConnection& c) {
        if (!c.read_request()) return;
        if (!c.write(test::chunked_head(200))) return;
        std::string burst;
        for (std::size_t i = 0; burst.size() < kBurst; ++i) burst += fmt::format("{:015}\n", i);
        if (!c.write(test::chunk(burst))) return;
        // The rest comes only once the reader has been paused and has read on: each piece is an
        // edge of its own on a socket curl has stopped reading and read again.
        resumed->wait();
        for (int i = 0; i < kTail; ++i) {
            if (!c.write(test::chunk(fmt::format("tail {}\n", i)))) return;
            std::this_thread::sleep_for(5ms);
        }
        c.write(test::kLastChunk);
    });
    auto client = make_client({.timeout = 30s});
    std::string body;
    bool ended = false;
    run([&]() -> asio::awaitable<void> {
        auto response = co_await client->send(get(server.url()));
        if (!response) throw std::runtime_error(response.error().debug());
        // Nobody reads for a while: the transfer pauses with the socket's buffers full.
        co_await sleep_for(200ms);
        for (;;) {
            auto chunk = co_await response->next_chunk();
            if (!chunk) throw std::runtime_error(chunk.error().debug());
            if (!*chunk) {
                ended = true;
                break;
            }
            body += **chunk;
            if (body.size() >= kBurst) resumed->open();
        }
    });
    EXPECT_TRUE(ended);
    ASSERT_GE(body.size(), kBurst);
    std::string expected;
    for (std::size_t i = 0; expected.size() < kBurst; ++i) expected += fmt::format("{:015}\n", i);
    for (int i = 0; i < kTail; ++i) expected += fmt::format("tail {}\n", i);
    EXPECT_EQ(body.size(), expected.size());
    EXPECT_TRUE(body == expected);
}

TEST(HttpClientSockets, APooledConnectionTheBackEndEndsWhileIdleIsReplacedWithoutAFailedRequest) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        auto answered_first = std::make_shared<Gate>();
        RawHttpServer server([answered_first, reset](RawConnection& c) {
            auto request = c.read_request();
            if (!request) return;
            if (c.index() > 0) {
                // The replacement connection answers as long as it is asked.
                do {
                    if (!c.write(test::response(200, "fresh"))) return;
                } while (c.read_request());
                return;
            }
            c.write(test::response(200, "first"));
            answered_first->open();
            std::this_thread::sleep_for(50ms);  // idle in the client's pool by now
            if (reset) {
                c.reset();
            } else {
                c.close();
            }
        });
        auto client = make_client({.pool_idle_timeout = 30s});
        std::string first, second;
        std::uint64_t events_while_idle = 0;
        const auto closed_before = closed();
        std::uint64_t closed_by_second = 0;
        run([&]() -> asio::awaitable<void> {
            auto response = co_await client->send(get(server.url("/first")));
            if (response) first = (co_await response->bytes()).value_or("<failed>");
            const auto before = detail::readiness_events_on_this_thread();
            // The back end ends the idle connection meanwhile: one edge on a socket curl does
            // not watch, which nothing may spin on.
            co_await sleep_for(300ms);
            events_while_idle = detail::readiness_events_on_this_thread() - before;
            auto again = co_await client->send(get(server.url("/second")));
            if (again) second = (co_await again->bytes()).value_or("<failed>");
            closed_by_second = closed() - closed_before;
        });
        EXPECT_EQ(first, "first");
        EXPECT_EQ(second, "fresh");
        EXPECT_EQ(server.connections(), 2u);
        EXPECT_EQ(events_while_idle, 0u);
        // curl found the dead connection before using it, and closed it through the engine.
        EXPECT_GE(closed_by_second, 1u);
    }
}

}  // namespace
}  // namespace quorvell::net
