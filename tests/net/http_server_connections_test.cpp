// The connection cap: who gives way to a new client and who keeps its place; and the end of a
// handler's work when its client leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "net/http_server_internal.hpp"
#include "support/h2_wire_client.hpp"
#include "support/raw_http.hpp"
#include "support/server_fixture.hpp"

namespace quorvell::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::system::error_code;
using test::expect_still_serving;
using test::get_request;
using test::RawClient;
using test::read_whole;
using test::Recorder;
using test::ServerFixture;
using test::ServerOptions;
using test::text_response;
using Clock = std::chrono::steady_clock;

// "/wait" waits up to 30 s for a timer and reports how the wait ended; "/slow" waits 300 ms;
// anything else is answered at once.
class WaitingHandler {
public:
    Handler handler() {
        return [this](ServerRequest& request) -> asio::awaitable<ServerResponse> {
            if (request.path != "/wait" && request.path != "/slow") co_return text_response(200, "ok:" + request.path);
            started_.set_value();
            asio::steady_timer timer(co_await asio::this_coro::executor, request.path == "/wait" ? 30s : 300ms);
            auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            ended_.set_value(ec);
            co_return text_response(200, ec ? "cancelled" : "done");
        };
    }
    bool started_within(std::chrono::milliseconds wait) {
        return started_future_.wait_for(wait) == std::future_status::ready;
    }
    std::optional<error_code> ended_within(std::chrono::milliseconds wait) {
        if (ended_future_.wait_for(wait) != std::future_status::ready) return std::nullopt;
        return ended_future_.get();
    }

private:
    std::promise<void> started_;
    std::future<void> started_future_ = started_.get_future();
    std::promise<error_code> ended_;
    std::future<error_code> ended_future_ = ended_.get_future();
};

TEST(HttpServerClientDeparture, AClientThatLeavesCancelsTheHandlersWait) {
    enum class Leave { CloseRightAfterSending, ResetWhileWaiting };
    for (Leave leave : {Leave::CloseRightAfterSending, Leave::ResetWhileWaiting}) {
        SCOPED_TRACE(leave == Leave::CloseRightAfterSending ? "close right after sending" : "reset while waiting");
        WaitingHandler waiting;
        ServerFixture fixture(waiting.handler());
        {
            RawClient client(fixture.port());
            client.send(get_request("/wait"));
            if (leave == Leave::ResetWhileWaiting) {
                ASSERT_TRUE(waiting.started_within(5s));
                client.abort();
            }
        }
        auto ended = waiting.ended_within(5s);
        ASSERT_TRUE(ended) << "the handler's wait went on";
        EXPECT_EQ(*ended, asio::error::operation_aborted);
        expect_still_serving(fixture);
    }
}

TEST(HttpServerClientDeparture, APipelinedRequestDoesNotCancelTheOneBeforeIt) {
    for (bool one_write : {true, false}) {
        SCOPED_TRACE(one_write ? "both requests in one write" : "the second sent while the first is handled");
        WaitingHandler waiting;
        ServerFixture fixture(waiting.handler());
        RawClient client(fixture.port());
        if (one_write) {
            client.send(get_request("/slow") + get_request("/next"));
        } else {
            client.send(get_request("/slow"));
            ASSERT_TRUE(waiting.started_within(5s));
            client.send(get_request("/next"));
        }
        EXPECT_EQ(read_whole(client).second, "done");
        EXPECT_EQ(read_whole(client).second, "ok:/next");
        EXPECT_EQ(waiting.ended_within(0ms), error_code());
    }
}

// A back end on 127.0.0.1 that takes one connection, reads the request and never answers; it
// reports when the caller closes that connection.
class SilentBackEnd {
public:
    SilentBackEnd() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 4);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~SilentBackEnd() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/chat/completions"; }
    bool called_within(std::chrono::milliseconds wait) { return called_.wait_for(wait) == std::future_status::ready; }
    bool hung_up_within(std::chrono::milliseconds wait) { return hung_up_.wait_for(wait) == std::future_status::ready; }

private:
    void serve() {
        int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) return;
        timeval limit{10, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buffer[4096];
        bool reported = false;
        for (;;) {
            auto n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            if (!reported) called_promise_.set_value();
            reported = true;
        }
        hung_up_promise_.set_value();
        ::close(connection);
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::promise<void> called_promise_;
    std::future<void> called_ = called_promise_.get_future();
    std::promise<void> hung_up_promise_;
    std::future<void> hung_up_ = hung_up_promise_.get_future();
    std::thread thread_;
};

// The whole way: the client leaves, the handler is cancelled, and the HTTP client gives up the
// back-end call it was waiting on instead of holding it for its full time-out.
TEST(HttpServerClientDeparture, AClientThatLeavesEndsTheBackEndCallOfItsHandler) {
    SilentBackEnd back_end;
    auto client = HttpClient::create(ClientOptions{.timeout = 60s});
    ASSERT_TRUE(client);
    ServerFixture fixture([&](ServerRequest&) -> asio::awaitable<ServerResponse> {
        // A named request: g++ 12 mishandles a braced temporary passed to a coroutine here.
        ClientRequest call;
        call.url = back_end.url();
        call.body = "{}";
        auto answer = co_await (*client)->send(std::move(call));
        co_return text_response(answer ? 200 : 502, "");
    });
    {
        RawClient gateway_client(fixture.port());
        gateway_client.send(get_request("/forward"));
        ASSERT_TRUE(back_end.called_within(5s));
    }
    EXPECT_TRUE(back_end.hung_up_within(5s)) << "the back-end call went on after the client left";
}

std::size_t count_messages_starting(const log::Capture& capture, std::string_view prefix) {
    std::size_t count = 0;
    for (const auto& message : capture.messages()) count += message.starts_with(prefix) ? 1 : 0;
    return count;
}

TEST(HttpServerConnectionCap, AWaitingClientTakesThePlaceOfTheOldestIdleConnection) {
    log::Capture capture;
    Recorder recorder;
    ServerOptions options;
    options.threads = 2;
    options.connection_limit = 20;
    ServerFixture fixture(test::recording(recorder), options);
    // Idle in turn, spread over both workers.
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 20; ++i) {
        idle.push_back(std::make_unique<RawClient>(fixture.port()));
        idle.back()->send(get_request("/idle"));
        EXPECT_EQ(read_whole(*idle.back()).second, "ok:/idle");
    }
    RawClient newcomer(fixture.port());
    newcomer.send(get_request("/health"));
    EXPECT_EQ(read_whole(newcomer).second, "ok:/health");
    EXPECT_TRUE(idle.front()->closed_by_server());
    // The others keep their place.
    for (int i : {1, 19}) {
        idle[i]->send(get_request("/again"));
        EXPECT_EQ(read_whole(*idle[i]).second, "ok:/again");
    }
    EXPECT_EQ(count_messages_starting(capture, "accept error"), 0u);
}

// An HTTP/2 connection without open streams is idle too: it is told to go away (GOAWAY) and
// closed when its place is needed.
TEST(HttpServerConnectionCap, AnIdleHttp2ConnectionGivesWayWithGoaway) {
    Recorder recorder;
    ServerOptions options;
    options.threads = 2;
    options.connection_limit = 4;
    ServerFixture fixture(test::recording(recorder), options);
    std::vector<std::unique_ptr<test::WireClient>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<test::WireClient>(fixture.port()));
        idle.back()->send(test::get_request(1, "/idle"));
        ASSERT_EQ(idle.back()->await_stream(1).body, "ok:/idle");
    }
    RawClient newcomer(fixture.port());
    newcomer.send(get_request("/health"));
    EXPECT_EQ(read_whole(newcomer).second, "ok:/health");
    idle.front()->read_to_close();
    EXPECT_EQ(idle.front()->goaway_code(), std::optional<std::uint32_t>(NGHTTP2_NO_ERROR));
    idle[3]->send(test::get_request(3, "/again"));
    EXPECT_EQ(idle[3]->await_stream(3).body, "ok:/again");
}

// Two workers, a cap of `limit` connections, and slow clients giving way after `slow_client_age`.
ServerOptions capped_at(std::size_t limit, std::chrono::milliseconds slow_client_age) {
    ServerOptions options;
    options.threads = 2;
    options.connection_limit = limit;
    options.timeouts = ServerTimeouts{};
    options.timeouts->slow_client_age = slow_client_age;
    return options;
}

// "/hold" runs until its client leaves, "/large" answers 8 MiB; anything else is answered at once.
Handler holding_or_large() {
    return [](ServerRequest& request) -> asio::awaitable<ServerResponse> {
        if (request.path == "/hold") {
            asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        co_return text_response(200, request.path == "/large" ? std::string(8u << 20, 'w') : "ok:" + request.path);
    };
}

TEST(HttpServerConnectionCap, WithoutAnIdleConnectionAcceptingWaitsUntilOneEnds) {
    struct Case {
        const char* name;
        std::string held_with;
        std::chrono::milliseconds slow_client_age;
    };
    // None is idle, and none may give way: a head under way or an HTTP/2 connection without a
    // request (not yet for long enough), a handler that runs and an answer being written to a
    // client that reads nothing (however long).
    const std::vector<Case> cases = {
        {"connections in the middle of a head", "GET / HTTP/1.1\r\nHost: x\r\n", 60s},
        {"HTTP/2 connections", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 60s},
        {"handlers that run", get_request("/hold"), 100ms},
        {"answers the clients do not read", get_request("/large"), 100ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture capture;
        ServerFixture fixture(holding_or_large(), capped_at(20, c.slow_client_age));
        std::vector<std::unique_ptr<RawClient>> held;
        for (int i = 0; i < 20; ++i) {
            held.push_back(std::make_unique<RawClient>(fixture.port(), 4096));
            held.back()->send(c.held_with);
        }
        RawClient newcomer(fixture.port());
        newcomer.send(get_request("/health"));
        newcomer.set_receive_timeout(500ms);
        EXPECT_THROW(newcomer.read_head(), std::runtime_error) << "a 21st connection was served";
        held.front()->close();
        newcomer.set_receive_timeout(10s);
        EXPECT_EQ(read_whole(newcomer).second, "ok:/health");
        // Pausing is silent: no accept errors, nothing logged at all.
        EXPECT_EQ(count_messages_starting(capture, "accept error"), 0u);
        EXPECT_THAT(capture.messages(), ::testing::IsEmpty());
    }
}

// With no idle connection at the cap, the client that has kept the server waiting longest on its
// request gives way once that wait has lasted long enough: it is closed without an answer, and
// the others keep their places.
TEST(HttpServerConnectionCap, WithoutAnIdleConnectionTheSlowestClientGivesWay) {
    struct Case {
        const char* name;
        std::string first;  // sent and answered before the wait, if any
        std::string held_with;
        std::string rest;  // what completes the held request
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"a first head under way", "", "GET /a HTTP/1.1\r\nHost: x\r\n", "\r\n", "ok:/a"},
        {"a body under way", "", "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", "defghij",
         "ok:/b"},
        {"the head of a second request under way", get_request("/first"), "GET /c HTTP/1.1\r\nHo",
         "st: x\r\n\r\n", "ok:/c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture capture;
        Recorder recorder;
        ServerFixture fixture(test::recording(recorder), capped_at(10, 200ms));
        std::vector<std::unique_ptr<RawClient>> held;
        for (int i = 0; i < 10; ++i) {
            held.push_back(std::make_unique<RawClient>(fixture.port()));
            if (!c.first.empty()) {
                held.back()->send(c.first);
                EXPECT_EQ(read_whole(*held.back()).second, "ok:/first");
            }
            held.back()->send(c.held_with);
            // The first is plainly the slowest: connections handed to different workers may
            // otherwise begin to wait in another order than they connected.
            if (i == 0) std::this_thread::sleep_for(50ms);
        }
        // Time for the server to see every held request begun (one that is still idle in its
        // eyes would give way first).
        std::this_thread::sleep_for(100ms);
        RawClient newcomer(fixture.port());
        newcomer.send(get_request("/health"));
        EXPECT_EQ(read_whole(newcomer).second, "ok:/health");
        EXPECT_TRUE(held.front()->closed_by_server());
        EXPECT_EQ(held.front()->read_buffered(), "") << "a client closed to make room gets no answer";
        // The others keep their places and are answered once their requests are whole.
        for (std::size_t i = 1; i < held.size(); ++i) {
            held[i]->send(c.rest);
            EXPECT_EQ(read_whole(*held[i]).second, c.answer) << i;
        }
        EXPECT_EQ(count_messages_starting(capture, "accept error"), 0u);
    }
}

std::string post_head(std::size_t length) {
    return "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Without waiting: whether the server has closed (or reset) the connection.
bool ended_by_server(const RawClient& client) {
    pollfd p{client.fd(), POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    char byte = 0;
    const auto n = ::recv(client.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Enough descriptors for `count` of them in this process: the soft limit is raised towards the
// hard one as the gateway does at start-up. False when the hard limit is too low.
bool descriptors_for(rlim_t count) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= count) return true;
    if (limit.rlim_max < count) return false;
    limit.rlim_cur = count;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// A 2 MiB upload at 256 KiB/s beside 300 newcomers that send nothing, at a cap of 16: every
// newcomer that has waited the slow-client age gives way to the next one, and the upload, which
// never goes that long without sending more, keeps its place to the end and is answered.
TEST(HttpServerConnectionCap, ASteadyUploadKeepsItsPlaceWhileSilentNewcomersWait) {
    constexpr std::size_t kBody = 2'097'152;
    constexpr std::size_t kPiece = 16 * 1024;
    constexpr auto kGap = std::chrono::microseconds(62'500);  // 16 KiB each: 256 KiB/s
    Recorder recorder;
    ServerFixture fixture(test::size_reporting(recorder), capped_at(16, ServerTimeouts{}.slow_client_age));
    RawClient uploader(fixture.port());
    uploader.send(post_head(kBody));
    std::vector<std::unique_ptr<RawClient>> newcomers;
    for (int i = 0; i < 300; ++i) newcomers.push_back(std::make_unique<RawClient>(fixture.port()));

    std::size_t sent = 0;
    try {
        const std::string piece(kPiece, 'u');
        for (auto next = Clock::now(); sent < kBody; sent += kPiece) {
            next += kGap;
            std::this_thread::sleep_until(next);
            uploader.send(piece);
        }
        EXPECT_EQ(read_whole(uploader).second, std::to_string(kBody));
    } catch (const std::runtime_error& e) {
        ADD_FAILURE() << "the upload was closed after " << sent / 1024 << " KiB: " << e.what();
    }
    std::size_t gave_way = 0;
    for (const auto& newcomer : newcomers) gave_way += ended_by_server(*newcomer) ? 1 : 0;
    // The cap was pressed all along: newcomers gave way, and some were still waiting at the end.
    EXPECT_GE(gave_way, 50u);
    EXPECT_LT(gave_way, newcomers.size());
}

// 1,100 connections that each send a byte of a head every 100 ms, against a cap of 1,000: none
// sends enough to keep its place, so a newcomer gets in once the first of them have waited the
// slow-client age, about a second.
TEST(HttpServerConnectionCap, DribblingConnectionsStillLetANewcomerInWithinAboutASecond) {
    constexpr std::size_t kDribblers = 1'100;
    if (!descriptors_for(3 * kDribblers)) GTEST_SKIP() << "too few descriptors for 1,100 connections on each side";
    Recorder recorder;
    ServerFixture fixture(test::recording(recorder), capped_at(1'000, ServerTimeouts{}.slow_client_age));
    std::vector<std::unique_ptr<RawClient>> dribblers;
    for (std::size_t i = 0; i < kDribblers; ++i) {
        dribblers.push_back(std::make_unique<RawClient>(fixture.port()));
        dribblers.back()->send("GET /dribble HTTP/1.1\r\nX-Dribble: ");
    }
    struct Dribbling {
        std::atomic<bool> stop{false};
        std::thread thread;
        ~Dribbling() {
            stop = true;
            thread.join();
        }
    } dribbling;
    dribbling.thread = std::thread([&] {
        std::vector<bool> gone(kDribblers, false);
        while (!dribbling.stop) {
            for (std::size_t i = 0; i < kDribblers; ++i) {
                if (gone[i]) continue;
                try {
                    dribblers[i]->send("d");
                } catch (const std::runtime_error&) {
                    gone[i] = true;
                }
            }
            std::this_thread::sleep_for(100ms);
        }
    });
    const auto started = Clock::now();
    RawClient newcomer(fixture.port());
    newcomer.set_receive_timeout(5s);
    newcomer.send(get_request("/health"));
    try {
        EXPECT_EQ(read_whole(newcomer).second, "ok:/health");
    } catch (const std::runtime_error& e) {
        ADD_FAILURE() << "the newcomer was not served: " << e.what();
    }
    // The slow-client age, then a round of the listener and an allowance for slow builds.
    EXPECT_LT(Clock::now() - started, 2s);
    EXPECT_EQ(recorder.all().size(), 1u);
}

// A connection that sent the HTTP/2 preface but no request yet waits on its client like an
// HTTP/1.1 head under way: at the cap it gives way (GOAWAY, then close), the others stay.
TEST(HttpServerConnectionCap, AnHttp2ConnectionWithoutARequestGivesWayLikeAHead) {
    Recorder recorder;
    ServerFixture fixture(test::recording(recorder), capped_at(4, 200ms));
    std::vector<std::unique_ptr<test::WireClient>> silent;
    for (int i = 0; i < 4; ++i) {
        silent.push_back(std::make_unique<test::WireClient>(fixture.port()));
        // The first is plainly the one longest without a request.
        if (i == 0) std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(100ms);
    RawClient newcomer(fixture.port());
    newcomer.set_receive_timeout(5s);
    newcomer.send(get_request("/health"));
    ASSERT_NO_THROW(EXPECT_EQ(read_whole(newcomer).second, "ok:/health")) << "no connection gave way";
    silent.front()->read_to_close();
    EXPECT_EQ(silent.front()->goaway_code(), std::optional<std::uint32_t>(NGHTTP2_NO_ERROR));
    silent[3]->send(test::get_request(1, "/late"));
    EXPECT_EQ(silent[3]->await_stream(1).body, "ok:/late");
}

// Each client connection may relay a request, whose back-end call holds two descriptors while it
// connects and one after: the cap is a third of what the reserve (with ten per event loop) and
// the pools leave.
TEST(HttpServerConnectionCap, TheDefaultCapLeavesDescriptorsForEveryRelayedRequest) {
    struct Case {
        std::uint64_t descriptors;
        unsigned workers;
        std::size_t limit;
    };
    const Case cases[] = {
        {1024, 8, 256},  // a reserve of 64 + 80, 110 pooled
        {1024, 2, 274},
        {512, 8, 107},
        {20'000, 8, 5'518},
        {1'048'576, 8, 290'520},  // 5 %
        {100, 8, 14},  // too few for the reserve: half of them
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::connection_limit_for(c.descriptors, c.workers), c.limit) << c.descriptors << " " << c.workers;
    }
}

}  // namespace
}  // namespace quorvell::net
