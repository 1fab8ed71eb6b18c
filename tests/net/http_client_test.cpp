// The client against scripted servers on 127.0.0.1: what goes on the wire, how answers come
// back (whole, streamed, cut, late), cancellation, connection reuse and back-pressure.
#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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
using namespace boost::asio::experimental::awaitable_operators;
using test::Gate;
using test::RawConnection;
using test::RawHttpServer;
using test::make_client;
using test::run;

using Causes = std::vector<std::string>;

// What a failed read turns into through value_or, so a failure shows up in a comparison as this
// text rather than as an empty or partial body.
const std::string kFailed = "<failed>";

// Overloads rather than default arguments: g++ 12 cannot compile string-literal default
// arguments inside a co_await expression.
ClientRequest post(std::string url, std::string body, std::vector<Header> headers) {
    // ClientRequest takes method, URL, headers and body in that order; the headers go on the wire
    // just as given, duplicates and empty values included (see SendsOnlyTheGivenHeadersAndBody).
    return ClientRequest{"POST", std::move(url), std::move(headers), std::move(body)};
}

ClientRequest post(std::string url) {
    // The usual call of these tests: a JSON POST whose body is "{}", two bytes, with one
    // content-type header.
    return post(std::move(url), "{}", {{"content-type", "application/json"}});
}

// Reads until `size` bytes have come (or the body ends or fails).
asio::awaitable<std::string> read_at_least(ClientResponse& response, std::size_t size) {
    // The whole of each chunk is appended, so the result can run past `size` if a chunk is larger.
    // It can fall short when the body ends or fails first; the caller then finds out by comparing
    // what came.
    std::string got;
    while (got.size() < size) {
        auto chunk = co_await response.next_chunk();
        // `!chunk` is a failed read and `!*chunk` the end of the body; either stops the loop with
        // what has come so far.
        if (!chunk || !*chunk) break;
        got += **chunk;
    }
    co_return got;
}

// Response header names come back in lower case and values are trimmed (" abc " becomes "abc").
// Repeated names stay apart in their order, and header() finds a name in any case and returns its
// first value.
TEST(HttpClient, WholeAnswerWithHeadersInOrder) {
    const std::string body = R"({"ok":true})";
    RawHttpServer server(test::answer_each(test::response(
        200, body,
        {{"Content-Type", "application/json"}, {"X-Request-Id", " abc "}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}})));
    auto client = make_client();
    int status = 0;
    std::vector<Header> headers;
    std::optional<std::string> id, cookie, missing;
    std::expected<std::string, HttpError> got;
    run([&]() -> asio::awaitable<void> {
        auto request = post(server.url("/v1/chat/completions"));
        auto response = co_await client->send(std::move(request));
        if (!response) throw std::runtime_error(response.error().debug());
        status = response->status();
        headers = response->headers();
        id = response->header("X-REQUEST-ID");
        cookie = response->header("set-cookie");
        missing = response->header("x-missing");
        got = co_await response->bytes();
    });
    EXPECT_EQ(status, 200);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (auto& h : headers) pairs.emplace_back(h.name, h.value);
    EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"content-type", "application/json"},
                                                                      {"x-request-id", "abc"},
                                                                      {"set-cookie", "a=1"},
                                                                      {"set-cookie", "b=2"},
                                                                      {"content-length", "11"}}));
    EXPECT_EQ(id, "abc");
    EXPECT_EQ(cookie, "a=1");
    EXPECT_EQ(missing, std::nullopt);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, body);
}

// A 100 Continue head before the real one is passed over, and so are its headers: only what the
// final 503 head carries is seen.
TEST(HttpClient, InterimHeadIsSkipped) {
    RawHttpServer server(test::answer_each("HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\n" +
                                           test::response(503, "busy", {{"X-Late", "2"}})));
    auto client = make_client();
    int status = 0;
    std::optional<std::string> early, late;
    std::string body;
    run([&]() -> asio::awaitable<void> {
        auto response = co_await client->send(post(server.url()));
        if (!response) throw std::runtime_error(response.error().debug());
        status = response->status();
        early = response->header("x-early");
        late = response->header("x-late");
        body = (co_await response->text()).value_or(kFailed);
    });
    EXPECT_EQ(status, 503);
    // The interim head's header is not merged into the final one.
    EXPECT_EQ(early, std::nullopt);
    EXPECT_EQ(late, "2");
    EXPECT_EQ(body, "busy");
}

TEST(HttpClient, SendsOnlyTheGivenHeadersAndBody) {
    RawHttpServer server(test::answer_each(test::response(200, "")));
    auto client = make_client();
    // 2 MiB, 2097152 bytes, the length the third recorded request must announce; the expected
    // bytes below hold no Expect header.
    const std::string big(2 * 1024 * 1024, 'x');  // large enough for curl to want "Expect: 100-continue"
    run([&]() -> asio::awaitable<void> {
        std::vector<ClientRequest> requests = {
            post(server.url("/v1/chat/completions"), R"({"a":1})",
                 {{"authorization", "Bearer t"}, {"content-type", "application/json"}, {"authorization", ""}}),
            ClientRequest{"GET", server.url("/health"), {}, ""},
            post(server.url("/big"), big, {}),
        };
        // Each answer is read whole before the next send, so the three requests go out one after
        // another and are recorded in order.
        for (auto& request : requests) {
            auto response = co_await client->send(std::move(request));
            if (response) co_await response->bytes();
        }
    });
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", server.port());
    // The duplicate authorization stays, and an empty value is written as "authorization:" with
    // nothing after the colon. Content-Length 7 is the size of {"a":1}, and no header the test did
    // not give, such as Accept, is added.
    EXPECT_EQ(requests[0].bytes, "POST /v1/chat/completions HTTP/1.1\r\n" + host +
                                     "authorization: Bearer t\r\ncontent-type: application/json\r\n"
                                     "authorization:\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
    // A GET with an empty body goes out with no Content-Length at all.
    EXPECT_EQ(requests[1].bytes, "GET /health HTTP/1.1\r\n" + host + "\r\n");
    // The recorded-request readers of the test server, which other tests lean on.
    EXPECT_EQ(test::header_of(requests[0].bytes, "Content-Type"), "application/json");
    EXPECT_EQ(test::header_of(requests[0].bytes, "accept"), std::nullopt);
    EXPECT_EQ(test::body_of(requests[0].bytes), R"({"a":1})");
    EXPECT_EQ(requests[2].bytes, "POST /big HTTP/1.1\r\n" + host + "Content-Length: 2097152\r\n\r\n" + big);
}

// Three requests that must fail in the builder: a URL with no scheme or host, a scheme other than
// http, and a header value holding CR LF. None of them may reach the server.
TEST(HttpClient, RefusesBadRequestsBeforeConnecting) {
    RawHttpServer server(test::answer_each(test::response(200, "")));
    auto client = make_client();
    std::vector<HttpError> errors;
    run([&]() -> asio::awaitable<void> {
        // The initializer list holds copies, so each request is copied into `request` and passed
        // to send as an lvalue.
        for (auto request : {post("/v1/chat/completions"), post("ftp://127.0.0.1/"),
                             post(server.url(), "{}", {{"authorization", "a\r\nx-injected: 1"}})}) {
            auto response = co_await client->send(request);
            if (!response) errors.push_back(response.error());
        }
    });
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].display(), "builder error");
    EXPECT_EQ(errors[0].causes(), Causes{"relative URL without a base"});
    EXPECT_EQ(errors[1].display(), "builder error for url (ftp://127.0.0.1/)");
    EXPECT_EQ(errors[2].causes(), Causes{"failed to parse header value"});
    for (const auto& e : errors) EXPECT_EQ(e.kind(), HttpErrorKind::Builder);
    // All three were refused before any connect, so the server never saw a connection.
    EXPECT_EQ(server.connections(), 0u);
}

// The server writes the second event only once the client has read the first and opened the gate,
// so got_one cannot include any of the second event's bytes.
TEST(HttpClient, StreamDeliversEachChunkBeforeTheNextIsSent) {
    auto first_seen = std::make_shared<Gate>();
    std::atomic<bool> handshake{false};
    const std::string one = test::sse_event(R"({"n":1})"), two = test::sse_event("[DONE]");
    RawHttpServer server([&](RawConnection& c) {
        if (!c.read_request()) return;
        c.write(test::chunked_head(200, {{"Content-Type", "text/event-stream"}}) + test::chunk(one));
        // Records whether the server's wait saw the gate opened by the client.
        handshake = first_seen->wait();
        c.write(test::chunk(two) + std::string(test::kLastChunk));
    });
    auto client = make_client({.timeout = 30s});
    std::string got_one, got_two;
    bool ended = false;
    run([&]() -> asio::awaitable<void> {
        auto response = co_await client->send(post(server.url()));
        if (!response) throw std::runtime_error(response.error().debug());
        got_one = co_await read_at_least(*response, one.size());
        first_seen->open();
        got_two = co_await read_at_least(*response, two.size());
        auto end = co_await response->next_chunk();
        ended = end && !*end;
    });
    EXPECT_TRUE(handshake);
    EXPECT_EQ(got_one, one);
    EXPECT_EQ(got_two, two);
    EXPECT_TRUE(ended);
}

// A connect that fails, by a refusal or by running out of time, is a connect error with the
// causes of its kind.
TEST(HttpClient, FailedConnectsAreConnectErrors) {
    asio::io_context io;
    // A port nothing listens on.
    std::uint16_t refused_port;
    {
        // The port is bound only for the length of this block; once the acceptor is closed nothing
        // listens on it, and a connect there is refused.
        asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
        refused_port = probe.local_endpoint().port();
    }
    // A listener whose accept queue is full drops further SYNs: the connect never completes.
    asio::ip::tcp::acceptor full(io);
    full.open(asio::ip::tcp::v4());
    full.bind({asio::ip::make_address("127.0.0.1"), 0});
    // A backlog of 0; `filler` then takes the queue's one place, so a later SYN gets no answer
    // rather than a refusal.
    full.listen(0);
    asio::ip::tcp::socket filler(io);
    filler.connect(full.local_endpoint());

    struct Case {
        std::string name;
        std::uint16_t port;
        ClientOptions options;
        bool timeout;
        Causes causes;
    };
    // A refusal carries the OS error in two causes, while the timeout has only the timed-out
    // cause; both start from the Connect client error.
    const Case cases[] = {
        {"refused", refused_port, {}, false,
         {"client error (Connect)", "tcp connect error: Connection refused (os error 111)",
          "Connection refused (os error 111)"}},
        {"timed out", full.local_endpoint().port(), {.connect_timeout = 1s}, true,
         {"client error (Connect)", "operation timed out"}},
    };
    // A new client per case, so the 1 s connect timeout applies only to the second case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = make_client(c.options);
        std::optional<HttpError> error;
        const std::string url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", c.port);
        run([&]() -> asio::awaitable<void> {
            auto response = co_await client->send(post(url));
            if (!response) error = response.error();
        });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), HttpErrorKind::Request);
        EXPECT_TRUE(error->is_connect());
        EXPECT_EQ(error->is_timeout(), c.timeout);
        EXPECT_EQ(error->display(), "error sending request for url (" + url + ")");
        EXPECT_EQ(error->causes(), c.causes);
    }
}

// One way a connection is cut: the server script, and the error kind and causes the call must end
// with.
struct Failure {
    std::string name;
    RawHttpServer::Script script;
    HttpErrorKind kind;
    Causes causes;
};

TEST(HttpClient, CutConnectionsFailByWhereTheyWereCut) {
    // A body cut short after a whole head fails the body read: the kind is Body.
    const Causes eof = {"error reading a body from connection", "end of file before message completed"};
    // A cut before the head is complete, even with nothing at all written, fails send itself: the
    // kind is Request.
    const Causes closed = {"client error (SendRequest)", "connection closed before message completed"};
    const Failure cases[] = {
        {"short content-length body", test::answer_and_close("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"),
         HttpErrorKind::Body, eof},
        {"chunked body without its last chunk", test::answer_and_close(test::chunked_head(200) + test::chunk("abc")),
         HttpErrorKind::Body, eof},
        {"half a head", test::answer_and_close("HTTP/1.1 200 OK\r\nContent-Le"), HttpErrorKind::Request, closed},
        {"no answer at all", test::answer_and_close(""), HttpErrorKind::Request, closed},
    };
    // One client serves all cases; each case gets a fresh server, so a connection from an earlier
    // case cannot be reused.
    auto client = make_client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpServer server(c.script);
        std::optional<HttpError> error;
        run([&]() -> asio::awaitable<void> {
            auto response = co_await client->send(post(server.url()));
            if (!response) {
                error = response.error();
                co_return;
            }
            auto body = co_await response->bytes();
            if (!body) error = body.error();
        });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.kind);
        EXPECT_EQ(error->causes(), c.causes);
        EXPECT_EQ(error->is_body(), c.kind == HttpErrorKind::Body);
        EXPECT_FALSE(error->is_connect());
        EXPECT_FALSE(error->is_timeout());
    }
}

// The overall timeout of 1 s ends a call whose server never answers. The 10 s connect timeout
// plays no part, so the error is a timeout but not a connect error.
TEST(HttpClient, OverallTimeOutBeforeTheHead) {
    auto closed = std::make_shared<Gate>();
    RawHttpServer server(test::never_answer(closed));
    auto client = make_client({.timeout = 1s, .connect_timeout = 10s});
    std::optional<HttpError> error;
    run([&]() -> asio::awaitable<void> {
        auto request = post(server.url("/v1"));
        auto response = co_await client->send(std::move(request));
        if (!response) error = response.error();
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), HttpErrorKind::Request);
    EXPECT_TRUE(error->is_timeout());
    EXPECT_FALSE(error->is_connect());
    EXPECT_EQ(error->causes(), Causes{"operation timed out"});
    // format_error_chain joins the display text and its causes with an arrow.
    EXPECT_EQ(format_error_chain(*error), "error sending request for url (" + server.url("/v1") + ") \u2192 operation timed out");
    // The server saw the connection closed once the call timed out.
    EXPECT_TRUE(closed->wait());
}

// The overall timeout also runs while the body is read: the first chunk arrives, then the server
// goes silent, and bytes() fails with a Body timeout.
TEST(HttpClient, OverallTimeOutCoversTheBody) {
    RawHttpServer server([](RawConnection& c) {
        if (!c.read_request()) return;
        c.write(test::chunked_head(200) + test::chunk("part"));
        c.wait_for_close();
    });
    auto client = make_client({.timeout = 1s});
    std::string first;
    std::optional<HttpError> error;
    run([&]() -> asio::awaitable<void> {
        auto response = co_await client->send(post(server.url()));
        if (!response) throw std::runtime_error(response.error().debug());
        // Reads the four bytes of "part" through next_chunk; the rest of the body is then left to
        // bytes().
        first = co_await read_at_least(*response, 4);
        auto rest = co_await response->bytes();
        if (!rest) error = rest.error();
    });
    EXPECT_EQ(first, "part");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), HttpErrorKind::Body);
    EXPECT_TRUE(error->is_timeout());
    EXPECT_TRUE(error->is_body());
    EXPECT_EQ(error->causes(), Causes{"operation timed out"});
}

// A zero overall timeout fails as a plain timeout and a zero connect timeout as a connect timeout.
// Both fail before the server sees any connection.
TEST(HttpClient, ZeroTimeOutsFailAtOnce) {
    RawHttpServer server(test::answer_each(test::response(200, "")));
    std::vector<HttpError> errors;
    for (ClientOptions options : {ClientOptions{.timeout = 0s}, ClientOptions{.connect_timeout = 0s}}) {
        auto client = make_client(options);
        run([&]() -> asio::awaitable<void> {
            auto response = co_await client->send(post(server.url()));
            if (!response) errors.push_back(response.error());
        });
    }
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_TRUE(errors[0].is_timeout());
    EXPECT_FALSE(errors[0].is_connect());
    EXPECT_TRUE(errors[1].is_timeout());
    EXPECT_TRUE(errors[1].is_connect());
    EXPECT_EQ(server.connections(), 0u);
}

TEST(HttpClient, HugeSettingsSaturate) {
    RawHttpServer server(test::answer_each(test::response(200, "fine")));
    // saturating_seconds at the largest uint64 gives durations so large that they must still be
    // usable as settings, with the call going through normally.
    const auto huge = saturating_seconds(std::numeric_limits<std::uint64_t>::max());
    auto client = make_client({.timeout = huge, .connect_timeout = huge, .pool_idle_timeout = huge, .tcp_keepalive = huge});
    std::string body;
    run([&]() -> asio::awaitable<void> {
        auto response = co_await client->send(post(server.url()));
        if (!response) throw std::runtime_error(response.error().debug());
        body = (co_await response->bytes()).value_or(kFailed);
    });
    EXPECT_EQ(body, "fine");
}

// With `||` the first operation to finish wins and the other is cancelled; index 1 means the 200
// ms timer won over a server that never answers.
TEST(HttpClient, TimerWinningTheRaceCancelsTheTransfer) {
    auto closed = std::make_shared<Gate>();
    RawHttpServer server(test::never_answer(closed));
    auto client = make_client();
    std::size_t winner = 99;
    run([&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
        auto result = co_await (client->send(post(server.url())) || timer.async_wait(asio::use_awaitable));
        winner = result.index();
    });
    EXPECT_EQ(winner, 1u);
    // The cancelled send must let its connection go: the server sees it closed.
    EXPECT_TRUE(closed->wait());  // the client let go of the connection
}

// Index 0 means the answer won; the 60 s timer is then cancelled, so the run ends far sooner than
// 60 s.
TEST(HttpClient, AnswerWinningTheRaceStopsTheTimer) {
    RawHttpServer server(test::answer_each(test::response(200, "quick")));
    auto client = make_client();
    std::size_t winner = 99;
    std::string body;
    const auto started = std::chrono::steady_clock::now();
    run([&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 60s);
        auto result = co_await (client->send(post(server.url())) || timer.async_wait(asio::use_awaitable));
        winner = result.index();
        if (result.index() == 0) {
            auto& response = std::get<0>(result);
            if (response) body = (co_await response->bytes()).value_or(kFailed);
        }
    });
    EXPECT_EQ(winner, 0u);
    EXPECT_EQ(body, "quick");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // the run did not wait for the timer
}

// Timer delays cycle through 0 to 1350 µs (i % 10 * 150), so cancellation lands at many points of
// a 64 KiB answer. The only check is that each of the 150 rounds ends one way or the other.
TEST(HttpClient, CancellationRacingCompletionIsSafe) {
    RawHttpServer server(test::answer_each(test::response(200, std::string(64 * 1024, 'b'))));
    auto client = make_client();
    int answered = 0, timed_out = 0;
    run([&]() -> asio::awaitable<void> {
        for (int i = 0; i < 150; ++i) {
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::microseconds(i % 10 * 150));
            auto result = co_await (client->send(post(server.url())) || timer.async_wait(asio::use_awaitable));
            if (result.index() == 1) {
                ++timed_out;
                continue;
            }
            ++answered;
            auto& response = std::get<0>(result);
            // On odd rounds one chunk is read and the response is then destroyed at the end of the
            // round, with most of the body unread.
            if (response && i % 2) co_await response->next_chunk();  // then dropped mid-body
        }
    });
    EXPECT_EQ(answered + timed_out, 150);
}

// The response goes out of scope when the coroutine ends after five bytes; the server's
// wait_for_close returning true opens the gate, so the unread stream closed its connection.
TEST(HttpClient, DroppingAResponseMidStreamEndsTheTransfer) {
    auto closed = std::make_shared<Gate>();
    RawHttpServer server([closed](RawConnection& c) {
        if (!c.read_request()) return;
        c.write(test::chunked_head(200) + test::chunk("first"));
        if (c.wait_for_close()) closed->open();
    });
    auto client = make_client();
    std::string first;
    run([&]() -> asio::awaitable<void> {
        auto response = co_await client->send(post(server.url()));
        if (!response) throw std::runtime_error(response.error().debug());
        first = co_await read_at_least(*response, 5);
    });
    EXPECT_EQ(first, "first");
    EXPECT_TRUE(closed->wait());
}

// The call holds a raw pointer because client.reset() runs while the call is still waiting for its
// answer; the call must then end with a Request error saying the client was shut down.
TEST(HttpClient, DestroyingTheClientFailsCallsInFlight) {
    auto request_read = std::make_shared<Gate>();
    RawHttpServer server([request_read](RawConnection& c) {
        if (!c.read_request()) return;
        request_read->open();
        c.wait_for_close();
    });
    auto client = make_client();
    std::optional<HttpError> error;
    run([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(
            executor,
            [&, raw = client.get()]() -> asio::awaitable<void> {
                auto request = post(server.url());
                auto response = co_await raw->send(std::move(request));
                if (!response) error = response.error();
            },
            asio::detached);
        asio::steady_timer tick(executor);
        // Polls every 5 ms until the server has read the request, so the client is destroyed only
        // while the call is in flight.
        while (!request_read->is_open()) {
            tick.expires_after(5ms);
            co_await tick.async_wait(asio::use_awaitable);
        }
        client.reset();
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), HttpErrorKind::Request);
    EXPECT_EQ(error->causes(), (Causes{"client error (SendRequest)", "the HTTP client was shut down"}));
}

TEST(HttpClient, SequentialRequestsShareOneConnection) {
    RawHttpServer server(test::answer_each(test::response(200, "same")));
    // With the pool idle timeout set, the second request finds the first one's connection idle in
    // the pool.
    auto client = make_client({.pool_idle_timeout = 30s, .tcp_keepalive = 15s});
    std::vector<std::string> bodies;
    run([&]() -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) {
            auto response = co_await client->send(post(server.url()));
            if (!response) throw std::runtime_error(response.error().debug());
            bodies.push_back((co_await response->bytes()).value_or(kFailed));
        }
    });
    EXPECT_EQ(bodies, (std::vector<std::string>{"same", "same"}));
    EXPECT_EQ(server.connections(), 1u);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The second request came on the connection with index 0, the first one opened.
    EXPECT_EQ(requests[1].connection, 0u);
}

// Four loops of concurrency hint 1, each run on its own thread, share one client; every one of the
// 48 calls must read the full 100 KiB body.
TEST(HttpClient, ConcurrentCallsFromSeveralLoops) {
    const std::string body(100 * 1024, 'c');
    RawHttpServer server(test::answer_each(test::response(200, body)));
    auto client = make_client();
    constexpr int kLoops = 4;
    constexpr int kCallsPerLoop = 12;
    std::atomic<int> complete{0};
    std::vector<std::unique_ptr<asio::io_context>> loops;
    for (int l = 0; l < kLoops; ++l) {
        loops.push_back(std::make_unique<asio::io_context>(1));
        for (int i = 0; i < kCallsPerLoop; ++i) {
            asio::co_spawn(
                *loops.back(),
                [&]() -> asio::awaitable<void> {
                    auto request = post(server.url());
                    auto response = co_await client->send(std::move(request));
                    if (!response) co_return;
                    auto got = co_await response->bytes();
                    if (got && *got == body) ++complete;
                },
                asio::detached);
        }
    }
    std::vector<std::thread> threads;
    for (auto& loop : loops) threads.emplace_back([&loop] { loop->run(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(complete.load(), kLoops * kCallsPerLoop);
}

TEST(HttpClient, SlowReaderBlocksTheSenderAndMemoryStaysBounded) {
    constexpr std::size_t kTotal = 32 * 1024 * 1024;
    constexpr std::size_t kPiece = 1024 * 1024;
    auto reader_paused = std::make_shared<Gate>();
    auto sender_blocked = std::make_shared<Gate>();
    std::atomic<std::size_t> sent_when_blocked{0};
    RawHttpServer server([&](RawConnection& c) {
        if (!c.read_request()) return;
        // A small send buffer, so the server's writes block soon after the client stops reading.
        c.set_send_buffer(64 * 1024);
        if (!c.write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", kTotal))) return;
        std::string piece(kPiece, '\0');
        for (std::size_t i = 0; i < kPiece; ++i) piece[i] = static_cast<char>('a' + i % 26);
        std::size_t sent = 0;
        while (sent < kTotal) {
            bool blocked = false, failed = false;
            // Each write starts at the offset within the piece where the last one stopped, so byte
            // p of the body is always 'a' + (p % kPiece) % 26; byte 1048576 (p % kPiece = 0), for
            // example, is 'a' again.
            std::size_t offset = sent % kPiece;
            // write_nonblocking returns how many bytes went out, and reports through its flags
            // whether the socket was full or the write failed.
            sent += c.write_nonblocking(std::string_view(piece).substr(offset), blocked, failed);
            if (failed) return;
            if (!blocked) continue;
            // Looks again while it stays blocked: it may have blocked before the reader stopped.
            for (int waited = 0;; ++waited) {
                // The sender counts as blocked only once the reader has paused; the first time
                // that holds, the sent count is recorded and the client is told.
                if (reader_paused->is_open() && !sender_blocked->is_open()) {
                    sent_when_blocked = sent;
                    sender_blocked->open();
                }
                if (c.wait_writable(1s)) break;
                // After 16 one-second waits with the socket still not writable, the script gives
                // up.
                if (waited == 15) return;
            }
        }
    });
    auto client = make_client();
    std::size_t total = 0, largest = 0;
    bool pattern_ok = true, blocked = false;
    run([&]() -> asio::awaitable<void> {
        ClientRequest request{"GET", server.url(), {}, ""};
        auto response = co_await client->send(std::move(request));
        if (!response) throw std::runtime_error(response.error().debug());
        auto check = [&](const std::string& data) {
            for (std::size_t i = 0; i < data.size() && pattern_ok; ++i)
                pattern_ok = data[i] == static_cast<char>('a' + (total + i) % kPiece % 26);
            total += data.size();
            largest = std::max(largest, data.size());
        };
        auto first = co_await response->next_chunk();
        if (!first || !*first) co_return;
        check(**first);
        // Stop reading until the sender is stuck. The loop goes on meanwhile, so curl would read
        // everything that comes: only the pause of the transfer holds the sender back.
        reader_paused->open();
        asio::steady_timer tick(co_await asio::this_coro::executor);
        // Waits up to 1500 × 10 ms, 15 s, for the sender to report itself blocked.
        for (int i = 0; i < 1500 && !sender_blocked->is_open(); ++i) {
            tick.expires_after(10ms);
            co_await tick.async_wait(asio::use_awaitable);
        }
        blocked = sender_blocked->is_open();
        for (;;) {
            auto chunk = co_await response->next_chunk();
            if (!chunk || !*chunk) break;
            check(**chunk);
        }
    });
    EXPECT_TRUE(blocked);
    // The sender stuck before sending half the body (16 MiB): the client did not take in most of
    // it while paused.
    EXPECT_LT(sent_when_blocked.load(), kTotal / 2);
    EXPECT_EQ(total, kTotal);
    EXPECT_TRUE(pattern_ok);
    // No chunk handed to the reader is larger than the pause threshold plus 64 KiB.
    EXPECT_LE(largest, detail::kPauseThreshold + 64 * 1024);
}

TEST(HttpClient, TextDecodesByCharset) {
    struct Case {
        std::string content_type;
        std::string body;
        std::string text;
    };
    // ISO-8859-1 0xE9 decodes to UTF-8 C3 A9; an invalid byte with no charset given becomes U+FFFD
    // (EF BF BD); an unknown charset label leaves UTF-8 bytes as they are.
    const Case cases[] = {
        {"text/plain; charset=iso-8859-1", "caf\xe9", "caf\xc3\xa9"},
        {"application/json", "bad \xff byte", "bad \xef\xbf\xbd byte"},
        {"text/plain; charset=klingon", "caf\xc3\xa9", "caf\xc3\xa9"},
    };
    auto client = make_client();
    for (const auto& c : cases) {
        // A fresh server per case on the one client, each answering with that case's content type
        // and body.
        RawHttpServer server(test::answer_each(test::response(200, c.body, {{"Content-Type", c.content_type}})));
        std::string text;
        run([&]() -> asio::awaitable<void> {
            auto response = co_await client->send(post(server.url()));
            if (!response) throw std::runtime_error(response.error().debug());
            text = (co_await response->text()).value_or(kFailed);
        });
        EXPECT_EQ(text, c.text) << c.content_type;
    }
}

}  // namespace
}  // namespace quorvell::net
