// Every wait an HTTP/1.1 client controls ends, here with shortened waits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/http_server.hpp"
#include "support/raw_http.hpp"
#include "support/server_fixture.hpp"

namespace quorvell::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::expect_still_serving;
using test::get_request;
using test::RawClient;
using test::read_whole;
using test::Recorder;
using test::ServerFixture;
using test::ServerOptions;
using ::testing::StartsWith;

// Every test measures against this one value: the slow handler sleeps 4 * kWait (1,200 ms) and the
// non-reading client sleeps 6 * kWait (1,800 ms), so both outlast any single wait.
constexpr auto kWait = 300ms;

// Puts kWait in each of the four ServerTimeouts slots, so whichever wait a test reaches expires
// after 300 ms.
ServerOptions short_waits() {
    ServerOptions options;
    options.timeouts = ServerTimeouts{kWait, kWait, kWait, kWait};
    return options;
}

// Sends one byte every `gap` until the connection refuses it.
std::thread dribble(RawClient& client, std::chrono::milliseconds gap) {
    // The client is captured by reference, so it must outlive the thread until join. A
    // std::runtime_error from send is taken as the server's refusal and ends the loop. The
    // 200-byte cap ends the thread after about 10 s at a 50 ms gap even if no refusal comes.
    return std::thread([&client, gap] {
        try {
            for (int i = 0; i < 200; ++i) {
                client.send("x");
                std::this_thread::sleep_for(gap);
            }
        } catch (const std::runtime_error&) {
        }
    });
}

// The four cases share one fixture and recorder. Each opens its own connection, so one case's
// close cannot affect the next.
TEST(HttpServerTimeouts, AHeadThatDoesNotArriveInTimeIsClosedWithoutAnAnswer) {
    Recorder recorder;
    ServerFixture fixture(test::recording(recorder), short_waits());
    {
        SCOPED_TRACE("nothing sent");
        RawClient client(fixture.port());
        // An empty string up to end of file means the server closed without writing any status
        // line.
        EXPECT_EQ(client.read_to_eof(), "");
    }
    {
        SCOPED_TRACE("a head that stops halfway");
        RawClient client(fixture.port());
        client.send("GET / HTTP/1.1\r\nHost: x\r\n");
        EXPECT_EQ(client.read_to_eof(), "");
    }
    {
        // The head has one wait in all, not one per byte.
        SCOPED_TRACE("a head dribbled byte by byte");
        RawClient client(fixture.port());
        // The head is left inside a header value with no line end, so each dribbled 'x' extends it
        // without ever completing it.
        client.send("GET / HTTP/1.1\r\nX-Slow: ");
        auto sender = dribble(client, 50ms);
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(client.read_to_eof(), "");
        // If each byte restarted the wait, the connection would last as long as the dribble, about
        // 200 × 50 ms = 10 s. Ending well under 5 s shows the head has one deadline.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        sender.join();
    }
    {
        SCOPED_TRACE("the second request's head on a kept-alive connection");
        RawClient client(fixture.port());
        client.send(get_request("/first"));
        EXPECT_EQ(read_whole(client).second, "ok:/first");
        // This second head lacks its closing blank line, so only the head wait can end the
        // kept-alive connection.
        client.send("GET /second HTTP/1.1\r\n");
        EXPECT_EQ(client.read_to_eof(), "");
    }
    // Only the first request of the keep-alive case reaches the handler. None of the cut-off heads
    // are dispatched.
    EXPECT_EQ(recorder.all().size(), 1u);
    expect_still_serving(fixture);
}

// The head ends with its blank line, so any bytes appended count as body toward Content-Length.
std::string post_head(std::size_t length) {
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST(HttpServerTimeouts, ABodyThatStopsComingReachesTheHandlerAsAFailedRead) {
    Recorder recorder;
    ServerFixture fixture(test::size_reporting(recorder), short_waits());
    RawClient client(fixture.port());
    // Ten bytes are announced and three are sent, so the body wait expires with seven still owed.
    client.send(post_head(10) + "abc");
    auto [head, body] = read_whole(client);
    EXPECT_THAT(head, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_EQ(body, "error reading a body from connection: Connection timed out");
    // The recorder saw BodyStatus::Failed, so the handler did run despite the short body. The 400
    // answer carries the read error's text.
    EXPECT_EQ(recorder.last().body_status, ServerRequest::BodyStatus::Failed);
    // After a failed body read, the connection is not kept alive.
    EXPECT_TRUE(client.closed_by_server());
}

TEST(HttpServerTimeouts, ABodyThatKeepsComingIsReadWhateverItTakesInAll) {
    Recorder recorder;
    ServerFixture fixture(test::size_reporting(recorder), short_waits());
    RawClient client(fixture.port());
    client.send(post_head(10));
    // Ten bytes over a second, each well within the body wait.
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(100ms);
        client.send("b");
    }
    // The body arrives over about 1,000 ms, more than three times kWait. Unlike the head, the body
    // has no overall deadline, only a wait per read. size_reporting answers with the byte count.
    EXPECT_EQ(read_whole(client).second, "10");
    EXPECT_EQ(recorder.last().body, std::string(10, 'b'));
}

TEST(HttpServerTimeouts, AnIdleKeepAliveConnectionIsClosedAndABusyOneIsNot) {
    Recorder recorder;
    ServerFixture fixture(test::recording(recorder), short_waits());
    {
        // Each 100 ms gap is under the 300 ms idle wait, so ten requests succeed on one
        // connection.
        SCOPED_TRACE("busy: a request every 100 ms for a second");
        RawClient client(fixture.port());
        for (int i = 0; i < 10; ++i) {
            client.send(get_request("/busy"));
            EXPECT_EQ(read_whole(client).second, "ok:/busy");
            std::this_thread::sleep_for(100ms);
        }
    }
    {
        SCOPED_TRACE("idle after one answer");
        RawClient client(fixture.port());
        client.send(get_request("/once"));
        EXPECT_EQ(read_whole(client).second, "ok:/once");
        // After the single answer, the client sends nothing more, so the keep-alive idle wait
        // closes the connection.
        EXPECT_TRUE(client.closed_by_server());
    }
}

// While the handler works, the connection waits on its own side: no client wait applies.
TEST(HttpServerTimeouts, AHandlerSlowerThanEveryWaitIsStillAnswered) {
    ServerFixture fixture(
        [](ServerRequest&) -> asio::awaitable<ServerResponse> {
            // 4 * kWait = 1,200 ms, longer than any configured client wait.
            asio::steady_timer timer(co_await asio::this_coro::executor, 4 * kWait);
            // as_tuple returns the timer's error code instead of throwing it, so a cancelled wait
            // still reaches co_return.
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return test::text_response(200, "late");
        },
        short_waits());
    RawClient client(fixture.port());
    client.send(get_request("/"));
    EXPECT_EQ(read_whole(client).second, "late");
}

// Yields 256 KiB chunks for ever; records its destruction.
class EndlessStream : public BodyStream {
public:
    explicit EndlessStream(std::shared_ptr<std::promise<void>> destroyed) : destroyed_(std::move(destroyed)) {}
    // The test blocks on this promise's future, so destruction is the only signal that the server
    // let go of the stream.
    ~EndlessStream() override { destroyed_->set_value(); }
    // next never yields an end item, so the stream can only stop when the server drops the
    // connection.
    asio::awaitable<StreamItem> next() override { co_return test::chunk_item(std::string(256 * 1024, 's')); }

private:
    std::shared_ptr<std::promise<void>> destroyed_;
};

TEST(HttpServerTimeouts, AClientThatReadsNothingIsDroppedAndItsStreamDestroyed) {
    auto destroyed = std::make_shared<std::promise<void>>();
    auto destroyed_future = destroyed->get_future();
    ServerFixture fixture(
        [&](ServerRequest& request) -> asio::awaitable<ServerResponse> {
            // A request to /after gets a short text answer rather than an endless stream.
            if (request.path == "/after") co_return test::text_response(200, "ok:/after");
            ServerResponse response;
            response.stream = std::make_unique<EndlessStream>(destroyed);
            co_return response;
        },
        short_waits());
    RawClient client(fixture.port());
    client.send(get_request("/stream"));
    // The socket buffers fill up, the writes stall, and the write wait gives up on the client.
    ASSERT_EQ(destroyed_future.wait_for(10s), std::future_status::ready);
    expect_still_serving(fixture);
}

TEST(HttpServerTimeouts, AClientThatReadsNothingOfAWholeAnswerIsDropped) {
    // 48u << 20 is 50,331,648 bytes, far more than the socket buffers on both ends can hold.
    constexpr std::size_t kSize = 48u << 20;
    ServerFixture fixture(
        test::answer_with([](ServerRequest& request) {
            if (request.path == "/after") return test::text_response(200, "ok:/after");
            return test::text_response(200, std::string(kSize, 'w'));
        }),
        short_waits());
    RawClient client(fixture.port());
    client.send(get_request("/large"));
    // The client stays silent for 1,800 ms, long enough for the server's write wait to expire
    // before anything is read.
    std::this_thread::sleep_for(6 * kWait);
    // What the kernels had taken arrives, then the end: far less than the whole answer.
    EXPECT_LT(client.read_to_eof().size(), kSize);
    expect_still_serving(fixture);
}

}  // namespace
}  // namespace quorvell::net
