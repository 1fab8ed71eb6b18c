// HTTP/1.x behaviour of the server, checked byte for byte on raw connections to 127.0.0.1.
#include "net/http_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <future>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "log/log.hpp"
#include "support/gate.hpp"
#include "support/raw_http.hpp"
#include "support/server_fixture.hpp"

namespace quorvell::net {
namespace {

using test::Recorder;
using test::chunk_item;
using test::end_item;
using test::error_item;
using test::normalize_date;
using test::RawClient;
using test::ServerFixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::size_t kLimit = 2'097'152;

using test::answer_with;
using test::read_whole;
using test::recording;
using test::size_reporting;
using test::text_response;

// Forwards to the shared helper, so these tests build their GET requests the same way as the limit
// tests; extra_headers must be whole "Name: value\r\n" lines.
std::string get(std::string_view path, std::string_view extra_headers = "") {
    return test::get_request(path, extra_headers);
}

// Builds the head expected for a 200 with a fixed-size body; the date appears as <DATE> because
// answers are compared after normalize_date. For example, ok_head(7) matches the answer to "/one",
// whose body "ok:/one" is 7 bytes.
std::string ok_head(std::size_t length) {
    return "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(length) + "\r\ndate: <DATE>\r\n\r\n";
}

// Names reach the handler lower-cased, values byte for byte (doubled spaces, UTF-8), and repeated
// fields stay separate and in order. On the way out, the handler's header names keep their case,
// and the server appends content-length and date after them.
TEST(HttpServerHttp1, HandsTheExactRequestToTheHandlerAndWritesTheResponseExactly) {
    Recorder recorder;
    ServerFixture fixture(answer_with([&](ServerRequest& request) {
        recorder.add(request);
        return text_response(201, R"({"ok":true})", {{"content-type", "application/json"}, {"X-Trace", "t1"}});
    }));
    RawClient client(fixture.port());
    client.send(
        "POST /v1/chat/completions?debug=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Mixed-Case: Value  With  Spaces\r\n"
        "X-Bytes: caf\xc3\xa9\r\nX-Bytes: second\r\nContent-Length: 4\r\n\r\nbody");

    auto [head, body] = read_whole(client);
    EXPECT_EQ(head,
              "HTTP/1.1 201 Created\r\ncontent-type: application/json\r\nX-Trace: t1\r\ncontent-length: 11\r\n"
              "date: <DATE>\r\n\r\n");
    EXPECT_EQ(body, R"({"ok":true})");

    auto request = recorder.last();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/chat/completions?debug=1");
    EXPECT_EQ(request.path, "/v1/chat/completions");
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& h : request.headers) headers.emplace_back(h.name, h.value);
    EXPECT_THAT(headers, ElementsAre(std::pair{"host", "127.0.0.1"}, std::pair{"x-mixed-case", "Value  With  Spaces"},
                                     std::pair{"x-bytes", "caf\xc3\xa9"}, std::pair{"x-bytes", "second"},
                                     std::pair{"content-length", "4"}));
    // Lookup ignores the case of the name and gives the first of the two x-bytes values.
    EXPECT_EQ(request.header("X-BYTES"), "caf\xc3\xa9");
    EXPECT_EQ(request.header("absent"), std::nullopt);
    EXPECT_EQ(request.body, "body");
    EXPECT_EQ(request.body_status, ServerRequest::BodyStatus::Complete);
}

// Each case sets the status the handler returns, then checks the head and exactly the expected
// number of body bytes. 204 and 304 get no content-length at all, and HEAD gets the length 2 of
// "hi" but no body.
TEST(HttpServerHttp1, StatusLinesAndAnswersWithoutBody) {
    struct Case {
        std::string request;
        int status;
        std::string expected_head;
        std::string expected_body;
    };
    const std::vector<Case> cases = {
        {get("/"), 200, ok_head(2), "hi"},
        {get("/"), 404, "HTTP/1.1 404 Not Found\r\ncontent-length: 2\r\ndate: <DATE>\r\n\r\n", "hi"},
        // No standard phrase: the status line keeps its blank and ends there.
        {get("/"), 599, "HTTP/1.1 599 \r\ncontent-length: 2\r\ndate: <DATE>\r\n\r\n", "hi"},
        {get("/"), 204, "HTTP/1.1 204 No Content\r\ndate: <DATE>\r\n\r\n", ""},
        {get("/"), 304, "HTTP/1.1 304 Not Modified\r\ndate: <DATE>\r\n\r\n", ""},
        // HEAD: the length of the body that a GET would get, and no body bytes.
        {"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", 200, ok_head(2), ""},
    };
    // Shared between the test thread and the handler, which runs on the server's threads, so both
    // sides take the mutex. "/next" always answers 200, so the follow-up check does not depend on
    // the case.
    int status = 200;
    std::mutex mutex;
    ServerFixture fixture(answer_with([&](ServerRequest& request) {
        std::lock_guard lock(mutex);
        return text_response(request.path == "/next" ? 200 : status, "hi");
    }));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request + " -> " + std::to_string(c.status));
        {
            std::lock_guard lock(mutex);
            status = c.status;
        }
        RawClient client(fixture.port());
        client.send(c.request);
        EXPECT_EQ(normalize_date(client.read_head()), c.expected_head);
        // Reads exactly the given number of bytes; for the bodiless cases that is zero, so any
        // stray byte would show up at the start of the next head.
        EXPECT_EQ(client.read_exact(c.expected_body.size()), c.expected_body);
        // The next answer must start right here: nothing stray was written after the head.
        client.send(get("/next"));
        EXPECT_EQ(read_whole(client).first, ok_head(2));
    }
}

// Each block uses a new connection, and recording echoes "ok:" plus the path. That is why "/one"
// gives length 7 and "/d" gives length 5.
TEST(HttpServerHttp1, KeepAliveAndConnectionClose) {
    Recorder recorder;
    ServerFixture fixture(recording(recorder));

    {
        SCOPED_TRACE("two requests, one connection");
        RawClient client(fixture.port());
        client.send(get("/one"));
        EXPECT_EQ(read_whole(client), std::pair(ok_head(7), std::string("ok:/one")));
        client.send(get("/two"));
        EXPECT_EQ(read_whole(client), std::pair(ok_head(7), std::string("ok:/two")));
    }
    {
        SCOPED_TRACE("pipelined requests are answered in order");
        RawClient client(fixture.port());
        // Both requests go out in a single send, so the server must split them from one read and
        // answer them one after the other.
        client.send(get("/a") + get("/bb"));
        EXPECT_EQ(read_whole(client).second, "ok:/a");
        EXPECT_EQ(read_whole(client).second, "ok:/bb");
    }
    {
        SCOPED_TRACE("connection: close");
        RawClient client(fixture.port());
        client.send(get("/c", "Connection: close\r\n"));
        EXPECT_EQ(read_whole(client).first,
                  "HTTP/1.1 200 OK\r\ncontent-length: 5\r\nconnection: close\r\ndate: <DATE>\r\n\r\n");
        EXPECT_TRUE(client.closed_by_server());
    }
    {
        SCOPED_TRACE("HTTP/1.0 closes by default");
        RawClient client(fixture.port());
        client.send("GET /d HTTP/1.0\r\n\r\n");
        EXPECT_EQ(read_whole(client), std::pair(ok_head(5), std::string("ok:/d")));
        EXPECT_TRUE(client.closed_by_server());
    }
    {
        SCOPED_TRACE("HTTP/1.0 with keep-alive");
        RawClient client(fixture.port());
        client.send("GET /e HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
        // A 1.0 client that asks for keep-alive gets the token echoed back, while the status line
        // still reads HTTP/1.1.
        EXPECT_EQ(read_whole(client).first,
                  "HTTP/1.1 200 OK\r\ncontent-length: 5\r\nconnection: keep-alive\r\ndate: <DATE>\r\n\r\n");
        client.send("GET /f HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
        EXPECT_EQ(read_whole(client).second, "ok:/f");
    }
}

// The recorded target stays exactly as sent, and only path is derived from it; an absolute URL
// with no path yields "/".
TEST(HttpServerHttp1, AbsoluteFormTargetGivesItsPath) {
    Recorder recorder;
    ServerFixture fixture(recording(recorder));
    for (auto [target, path] : {std::pair{"http://127.0.0.1:8080/health?x=1", "/health"},
                                std::pair{"http://127.0.0.1:8080", "/"}, std::pair{"/plain", "/plain"}}) {
        RawClient client(fixture.port());
        client.send(get(target));
        EXPECT_EQ(read_whole(client).second, std::string("ok:") + path);
        EXPECT_EQ(recorder.last().target, target);
    }
}

// Extra lines go between Content-Length and the blank line that ends the head, so they must carry
// their own "\r\n".
std::string post_head(std::size_t length, std::string_view extra = "") {
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(length) + "\r\n" + std::string(extra) + "\r\n";
}

// The 9 in content-length is the length of the body "too large" that these tests expect with it.
const std::string kTooLargeHead =
    "HTTP/1.1 413 Payload Too Large\r\ncontent-length: 9\r\nconnection: close\r\ndate: <DATE>\r\n\r\n";

// kLimit is 2 × 1024 × 1024 bytes. These tests show it is the largest body the fixture accepts:
// kLimit bytes are read, and kLimit + 1 gets a 413.
TEST(HttpServerHttp1, BodyOfExactlyTheLimitIsRead) {
    Recorder recorder;
    ServerFixture fixture(size_reporting(recorder));
    RawClient client(fixture.port());
    client.send(post_head(kLimit) + std::string(kLimit, 'a'));
    EXPECT_EQ(read_whole(client).second, std::to_string(kLimit));
    EXPECT_EQ(recorder.last().body, std::string(kLimit, 'a'));
    // The connection stays usable.
    client.send(get("/after"));
    EXPECT_EQ(read_whole(client).second, "0");
}

// The 413 comes from the declared Content-Length alone; the recorded request has status TooLarge
// and an empty body.
TEST(HttpServerHttp1, DeclaredBodyOverTheLimitIsAnsweredUnreadAndTheConnectionClosed) {
    Recorder recorder;
    ServerFixture fixture(size_reporting(recorder));
    RawClient client(fixture.port());
    // Only the head is sent: the answer must not wait for the body.
    client.send(post_head(kLimit + 1));
    EXPECT_EQ(read_whole(client), std::pair(kTooLargeHead, std::string("too large")));
    auto request = recorder.last();
    EXPECT_EQ(request.body_status, ServerRequest::BodyStatus::TooLarge);
    EXPECT_TRUE(request.body.empty());
    // A client that sends the body anyway is read out before the close, not reset.
    client.send(std::string(kLimit + 1, 'a'));
    EXPECT_TRUE(client.closed_by_server());
}

// Formats n in lower-case hex with no prefix, as chunk sizes are written; 255 becomes "ff". 24
// bytes hold the 16 hex digits of a 64-bit size_t plus the terminator.
std::string hex(std::size_t n) {
    char text[24];
    std::snprintf(text, sizeof text, "%zx", n);
    return text;
}

// Splits total into chunks of at most piece bytes and ends with the last chunk and an empty
// trailer. With piece = 1 << 20, kLimit gives two full chunks, and kLimit + 1 gives those plus
// "1\r\nc\r\n". A total of 0 gives only "0\r\n\r\n".
std::string chunked_body(std::size_t total, std::size_t piece) {
    std::string out;
    while (total > 0) {
        std::size_t n = std::min(total, piece);
        out += hex(n) + "\r\n" + std::string(n, 'c') + "\r\n";
        total -= n;
    }
    return out + "0\r\n\r\n";
}

// With no Content-Length, the limit can only be enforced by counting decoded bytes, so the
// over-limit case is caught partway through the chunks. It still gets the same 413 and an empty
// recorded body.
TEST(HttpServerHttp1, ChunkedBodyIsMeasuredWhileReading) {
    Recorder recorder;
    ServerFixture fixture(size_reporting(recorder));
    const std::string chunked_head =
        "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    {
        SCOPED_TRACE("exactly the limit");
        RawClient client(fixture.port());
        client.send(chunked_head + chunked_body(kLimit, 1 << 20));
        EXPECT_EQ(read_whole(client).second, std::to_string(kLimit));
        client.send(get("/after"));
        EXPECT_EQ(read_whole(client).second, "0");
    }
    {
        SCOPED_TRACE("one byte over");
        RawClient client(fixture.port());
        client.send(chunked_head + chunked_body(kLimit + 1, 1 << 20));
        EXPECT_EQ(read_whole(client), std::pair(kTooLargeHead, std::string("too large")));
        EXPECT_TRUE(recorder.last().body.empty());
        EXPECT_TRUE(client.closed_by_server());
    }
    {
        SCOPED_TRACE("malformed chunk size");
        RawClient client(fixture.port());
        // "zz" is not a hex size, so the body read fails; the handler still runs, sees Failed, and
        // answers 400 with the error text.
        client.send(chunked_head + "zz\r\nabc\r\n");
        auto [head, body] = read_whole(client);
        EXPECT_THAT(head, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
        EXPECT_THAT(body, StartsWith("error reading a body from connection: "));
        EXPECT_EQ(recorder.last().body_status, ServerRequest::BodyStatus::Failed);
        EXPECT_TRUE(client.closed_by_server());
    }
}

TEST(HttpServerHttp1, ExpectContinue) {
    Recorder recorder;
    ServerFixture fixture(size_reporting(recorder));
    {
        SCOPED_TRACE("interim answer before the body is read");
        RawClient client(fixture.port());
        client.send(post_head(5, "Expect: 100-continue\r\n"));
        // 25 is the exact length of the interim head, so the read stops before any final answer
        // could be mixed in.
        EXPECT_EQ(client.read_exact(25), "HTTP/1.1 100 Continue\r\n\r\n");
        client.send("hello");
        EXPECT_EQ(read_whole(client), std::pair(ok_head(1), std::string("5")));
        EXPECT_EQ(recorder.last().body, "hello");
    }
    {
        SCOPED_TRACE("too large: the final answer comes at once");
        RawClient client(fixture.port());
        // The declared size is already over the limit, so no 100 is sent; the client never gets
        // leave to send a body that would be refused.
        client.send(post_head(kLimit + 1, "Expect: 100-continue\r\n"));
        EXPECT_EQ(read_whole(client), std::pair(kTooLargeHead, std::string("too large")));
        EXPECT_TRUE(client.closed_by_server());
    }
}

// A 300 KiB field goes past the head limit, and "Bad Header" has no colon. Both are answered by
// the server itself, which is why the recorder stays empty.
TEST(HttpServerHttp1, UnreadableHeadsAreAnsweredWithoutTheHandler) {
    Recorder recorder;
    ServerFixture fixture(recording(recorder));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"GET / HTTP/1.1\r\nX-Huge: " + std::string(300 * 1024, 'h') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\nconnection: close\r\n"
         "date: <DATE>\r\n\r\n"},
        {"GET / HTTP/1.1\r\nBad Header\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\ndate: <DATE>\r\n\r\n"},
    };
    for (const auto& [request, expected] : cases) {
        RawClient client(fixture.port());
        client.send(request);
        EXPECT_EQ(normalize_date(client.read_head()), expected);
        EXPECT_TRUE(client.closed_by_server());
    }
    EXPECT_TRUE(recorder.all().empty());
}

// Dropped headers: the handler's content-length and Transfer-Encoding, the value holding CRLF, and
// the name holding a space. The handler's own Date is kept, and no second date is added. The head
// is compared raw, since its date is fixed.
TEST(HttpServerHttp1, HeadersThatWouldBreakTheFramingAreNotWritten) {
    ServerFixture fixture(answer_with([](ServerRequest&) {
        return text_response(200, "hi",
                             {{"content-length", "999"},
                              {"x-split", "a\r\nInjected: yes"},
                              {"x-good", "ok"},
                              {"Transfer-Encoding", "chunked"},
                              {"bad name", "v"},
                              {"Date", "Tue, 01 Jan 2030 00:00:00 GMT"}});
    }));
    RawClient client(fixture.port());
    client.send(get("/"));
    EXPECT_EQ(client.read_head(),
              "HTTP/1.1 200 OK\r\nx-good: ok\r\nDate: Tue, 01 Jan 2030 00:00:00 GMT\r\ncontent-length: 2\r\n\r\n");
}

// An abandoned response ends the connection with no status line at all.
TEST(HttpServerHttp1, AbandonClosesWithoutWritingAnything) {
    ServerFixture fixture(answer_with([](ServerRequest&) {
        ServerResponse response;
        response.abandon = true;
        return response;
    }));
    RawClient client(fixture.port());
    client.send(get("/"));
    EXPECT_TRUE(client.closed_by_server());
}

// Every stream path gets a fresh stream from make_stream, while "/plain" answers with a fixed
// body. That gives each test a way to check that the connection still works after a stream.
Handler streaming(std::function<std::unique_ptr<BodyStream>()> make_stream) {
    return [make_stream = std::move(make_stream)](ServerRequest& request) -> boost::asio::awaitable<ServerResponse> {
        ServerResponse response;
        if (request.path == "/plain") {
            response.body = "plain";
            co_return response;
        }
        response.headers = {{"content-type", "text/event-stream"}};
        response.stream = make_stream();
        co_return response;
    };
}

// The server adds transfer-encoding: chunked itself, since a stream has no known length, and the
// head carries no content-length.
const std::string kStreamHead =
    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\ndate: <DATE>\r\n\r\n";

// The empty item produces no chunk, because a zero-size chunk would end the body early. The 9 is
// the hex size of "data: a\n\n". The shared flag is handed to the stream and checked only after
// the next answer, when the stream should have been destroyed.
TEST(HttpServerHttp1, StreamedBodyIsChunkedAndEndsWithTheFinalChunk) {
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    ServerFixture fixture(streaming([&] {
        return std::make_unique<test::ScriptedStream>(
            std::vector{chunk_item("data: a\n\n"), chunk_item(""), chunk_item("cde"), end_item()}, destroyed);
    }));
    RawClient client(fixture.port());
    client.send(get("/stream"));
    EXPECT_EQ(normalize_date(client.read_head()), kStreamHead);
    EXPECT_EQ(client.read_through("0\r\n\r\n"), "9\r\ndata: a\n\n\r\n3\r\ncde\r\n0\r\n\r\n");
    // Still usable afterwards.
    client.send(get("/plain"));
    EXPECT_EQ(read_whole(client).second, "plain");
    EXPECT_TRUE(destroyed->load());
}

// After an error the server writes no terminating "0\r\n\r\n" and closes, so the client can tell a
// cut body from a whole one; "never" is not sent.
TEST(HttpServerHttp1, StreamErrorClosesWithoutTheFinalChunk) {
    ServerFixture fixture(streaming([] {
        return std::make_unique<test::ScriptedStream>(std::vector{chunk_item("ab"), error_item(), chunk_item("never")});
    }));
    RawClient client(fixture.port());
    client.send(get("/stream"));
    EXPECT_EQ(normalize_date(client.read_head()), kStreamHead);
    EXPECT_EQ(client.read_to_eof(), "2\r\nab\r\n");
}

// A 1.0 client cannot read chunked encoding, so the bytes go out raw and the close marks the end,
// despite keep-alive. The head then has neither transfer-encoding nor connection.
TEST(HttpServerHttp1, StreamToHttp10ClientEndsWithTheConnection) {
    ServerFixture fixture(streaming([] {
        return std::make_unique<test::ScriptedStream>(std::vector{chunk_item("ab"), chunk_item("cde"), end_item()});
    }));
    RawClient client(fixture.port());
    client.send("GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(normalize_date(client.read_head()),
              "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ndate: <DATE>\r\n\r\n");
    EXPECT_EQ(client.read_to_eof(), "abcde");
}

// The head equals a GET's, chunked encoding included, but no chunk follows. The next request on
// the same connection proves that nothing was written, and the stream is still destroyed.
TEST(HttpServerHttp1, HeadRequestForAStreamWritesNoBody) {
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    ServerFixture fixture(streaming([&] {
        return std::make_unique<test::ScriptedStream>(std::vector{chunk_item("ab"), end_item()}, destroyed);
    }));
    RawClient client(fixture.port());
    client.send("HEAD /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(normalize_date(client.read_head()), kStreamHead);
    client.send(get("/plain"));
    EXPECT_EQ(read_whole(client).second, "plain");
    EXPECT_TRUE(destroyed->load());
}

TEST(HttpServerHttp1, EachChunkReachesTheClientBeforeTheNextIsProduced) {
    test::Gate gate;
    // The stream yields three chunks; each after the first waits for gate.open(). A chunk reads as
    // "7\r\nchunk-k\r\n", since "chunk-0" is 7 bytes.
    ServerFixture fixture(streaming([&] { return std::make_unique<test::GatedStream>(gate, 3, nullptr); }));
    RawClient client(fixture.port());
    client.send(get("/stream"));
    EXPECT_EQ(normalize_date(client.read_head()), kStreamHead);
    for (int k = 0; k < 3; ++k) {
        // Chunk k+1 is only produced after this read succeeded: a server that held chunk k back
        // would never deliver it.
        EXPECT_EQ(client.read_through("chunk-" + std::to_string(k) + "\r\n"),
                  "7\r\nchunk-" + std::to_string(k) + "\r\n");
        gate.open();
    }
    // After the third opening the stream ends, and only the final chunk remains.
    EXPECT_EQ(client.read_exact(5), "0\r\n\r\n");
}

// Runs once with an orderly close and once with a reset. Each pass gets its own fixture and gate,
// so a stream left over from one pass cannot touch the other.
TEST(HttpServerHttp1, ClientLeavingMidStreamDestroysTheStream) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "orderly close");
        std::promise<void> destroyed;
        auto destroyed_future = destroyed.get_future();
        test::Gate gate;
        ServerFixture fixture(streaming([&] {
            return std::make_unique<test::GatedStream>(gate, 5, [&] { destroyed.set_value(); });
        }));
        {
            RawClient client(fixture.port());
            client.send(get("/stream"));
            client.read_head();
            EXPECT_EQ(client.read_through("chunk-0\r\n"), "7\r\nchunk-0\r\n");
            // The stream now waits for an opening that never comes; only the client's departure
            // can end it.
            if (reset) client.abort();
        }
        // The promise is fulfilled only from the stream's destruction callback; ten seconds bound
        // the wait in case the server never notices the departure.
        ASSERT_EQ(destroyed_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // Serving goes on.
        RawClient next(fixture.port());
        next.send(get("/plain"));
        EXPECT_EQ(read_whole(next).second, "plain");
    }
}

// The handler awaits a post to its own executor before answering, which suspends it and lets other
// connections' handlers run in between. The fixture is given the body limit and 4.
TEST(HttpServerHttp1, ServesManyConnectionsOnSeveralThreads) {
    ServerFixture fixture(
        [](ServerRequest& request) -> boost::asio::awaitable<ServerResponse> {
            // Hop through the executor so that handlers really interleave.
            co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
            co_return text_response(200, request.path + ":" + request.body);
        },
        kLimit, 4);
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    // Eight clients each send 50 requests one after another on one connection. Only a reply that
    // matches its own path and body counts, so 8 × 50 = 400 means no answer went astray.
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&, c] {
            RawClient client(fixture.port());
            for (int i = 0; i < 50; ++i) {
                std::string body = std::to_string(c) + "-" + std::to_string(i);
                client.send("POST /p" + std::to_string(c) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
                if (read_whole(client).second == "/p" + std::to_string(c) + ":" + body) ++answered;
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(answered.load(), 400);
}

TEST(HttpServerListener, BindReportsTheOperatingSystemsError) {
    boost::asio::io_context io;
    HttpServer first(io.get_executor(), answer_with([](ServerRequest&) { return ServerResponse{}; }));
    // Port 0 lets the operating system choose a free port; local_endpoint then reports the one it
    // chose.
    ASSERT_TRUE(first.bind({boost::asio::ip::make_address("127.0.0.1"), 0}));
    auto taken = first.local_endpoint();
    EXPECT_NE(taken.port(), 0);

    HttpServer second(io.get_executor(), answer_with([](ServerRequest&) { return ServerResponse{}; }));
    // The second bind reuses the exact endpoint the first holds. The error carries both the errno
    // value and a kind name.
    auto result = second.bind(taken);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), EADDRINUSE);
    EXPECT_EQ(result.error().kind(), "AddrInUse");
}

TEST(HttpServerListener, ServeEndsWhenTheServerGoesAwayAndNeedsABoundListener) {
    boost::asio::io_context io;
    {
        HttpServer unbound(io.get_executor(), answer_with([](ServerRequest&) { return ServerResponse{}; }));
        std::optional<std::expected<void, IoError>> outcome;
        // serve on a server that was never bound completes at once with an error, so io.run()
        // returns without outside help.
        boost::asio::co_spawn(io, unbound.serve(), [&](std::exception_ptr, std::expected<void, IoError> r) {
            outcome = std::move(r);
        });
        io.run();
        ASSERT_TRUE(outcome);
        EXPECT_FALSE(*outcome);
    }
    // run() left the io_context stopped once its work ran out, and restart is needed before it can
    // run again.
    io.restart();
    auto server = std::make_unique<HttpServer>(io.get_executor(),
                                               answer_with([](ServerRequest&) { return ServerResponse{}; }));
    ASSERT_TRUE(server->bind({boost::asio::ip::make_address("127.0.0.1"), 0}));
    std::optional<std::expected<void, IoError>> outcome;
    boost::asio::co_spawn(io, server->serve(), [&](std::exception_ptr, std::expected<void, IoError> r) {
        outcome = std::move(r);
    });
    // poll runs only the handlers that are ready and does not block; serve is still waiting to
    // accept, so there is no outcome yet. Destroying the server then ends serve with success.
    io.poll();
    EXPECT_FALSE(outcome);
    server.reset();
    io.run();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(*outcome);
}

// Lowers the open-file limit so that exactly one more descriptor can be opened; restores it.
class FileLimit {
public:
    // dup(0) returns the lowest free descriptor, which is closed again at once. Setting the soft
    // limit one above it leaves exactly that descriptor usable: if 0 to 6 are taken, dup gives 7,
    // the limit becomes 8, and only 7 can open.
    FileLimit() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        int lowest_free = ::dup(0);
        ::close(lowest_free);
        rlimit tight = saved_;
        tight.rlim_cur = static_cast<rlim_t>(lowest_free + 1);
        ::setrlimit(RLIMIT_NOFILE, &tight);
    }
    ~FileLimit() { restore(); }
    // Run by the destructor; it puts back the limits read at construction, hard limit included.
    void restore() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

// Collects log events and lets the test wait for the first one.
class WaitingLog : public log::Backend {
public:
    // Every level and target counts as enabled, so no event is filtered out before write.
    bool enabled(log::Level, std::string_view) const override { return true; }
    // Appends under the mutex and wakes any thread blocked in first.
    void write(log::Level level, std::string_view target, std::string_view message) override {
        std::lock_guard lock(mutex_);
        events_.push_back({level, std::string(target), std::string(message)});
        arrived_.notify_all();
    }
    // Waits up to ten seconds for any event and returns a copy of the earliest; it returns nullopt
    // if nothing arrived in time.
    std::optional<log::Capture::Event> first() {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, std::chrono::seconds(10), [this] { return !events_.empty(); });
        if (events_.empty()) return std::nullopt;
        return events_.front();
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<log::Capture::Event> events_;
};

TEST(HttpServerListener, AcceptErrorIsLoggedAndServingGoesOn) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer runtimes open files of their own at any time; with no descriptor left they
    // report false errors.
    GTEST_SKIP() << "needs the open-file limit, which the sanitizer runtimes cannot live with";
#endif
    auto sink = std::make_shared<WaitingLog>();
    log::replace_backend_for_tests(sink);
    ServerFixture fixture(answer_with([](ServerRequest&) { return text_response(200, "served"); }));
    std::optional<RawClient> client;
    std::optional<log::Capture::Event> event;
    {
        // The limit is lifted at the end of this block, before the assertions, so the server's
        // later retry of accept can get a descriptor.
        FileLimit limit;
        // The client's socket takes the last descriptor, so the server cannot accept it.
        client.emplace(fixture.port());
        event = sink->first();
    }
    ASSERT_TRUE(event);
    EXPECT_EQ(event->level, log::Level::Error);
    EXPECT_EQ(event->target, "quorvell::server");
    EXPECT_EQ(event->message, "accept error: Too many open files");
    // After backing off, the server accepts the waiting connection and answers it.
    client->send(get("/"));
    EXPECT_EQ(read_whole(*client).second, "served");
    // Removes the sink, so later tests do not log into an object that this test owns.
    log::replace_backend_for_tests(nullptr);
}

}  // namespace
}  // namespace quorvell::net
