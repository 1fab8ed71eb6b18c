// What an HTTP/2 connection may make the server hold: request bodies no handler has taken yet,
// and answers its client does not read, whether queued for it or still being read whole from a
// back end for it. The held-byte total of the process shows what is held.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/held_bytes.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "support/gate.hpp"
#include "support/h2_wire_client.hpp"
#include "support/server_fixture.hpp"

namespace quorvell::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::eventually;
using test::ServerFixture;
using test::ServerOptions;
using test::WireClient;

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kBodyLimit = 2 * kMiB;
// The connection window the server opens for request bodies.
constexpr std::size_t kConnectionWindow = 16 * kMiB;
// The most one take from a paused back-end transfer brings: its pause threshold and one write.
constexpr std::size_t kOneTake = 256 * 1024 + 16 * 1024;

constexpr std::int32_t stream_id(std::size_t i) { return static_cast<std::int32_t>(1 + 2 * i); }

// The most the process held while it was alive, sampled every millisecond.
class PeakHeld {
public:
    PeakHeld()
        : sampler_([this](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  peak_ = std::max<std::uint64_t>(peak_, HeldBodies::total());
                  std::this_thread::sleep_for(1ms);
              }
          }) {}
    std::uint64_t peak() const { return std::max<std::uint64_t>(peak_, HeldBodies::total()); }

private:
    std::atomic<std::uint64_t> peak_{0};
    std::jthread sampler_;
};

// ---- request bodies -----------------------------------------------------------------------------

struct UploadLog {
    std::atomic<int> uploads{0};
};

// "/upload" answers the size of its body; anything else "ok".
Handler upload_handler(UploadLog& log) {
    return [&log](ServerRequest& request) -> asio::awaitable<ServerResponse> {
        ServerResponse response;
        if (request.path != "/upload") {
            response.body = "ok";
            co_return response;
        }
        ++log.uploads;
        response.body = std::to_string(request.body.size());
        co_return response;
    };
}

std::string upload_head(std::int32_t stream, std::size_t size) {
    return test::header_frames(
        stream, test::request_block("POST", "/upload", {{"content-length", std::to_string(size)}}), false);
}

// Sends what the windows allow of every body, all but its last byte and without END_STREAM, until
// the windows stay shut for a while; what was sent of each body.
std::vector<std::size_t> send_until_stalled(WireClient& client, std::size_t streams, const std::string& body) {
    const std::string_view unfinished = std::string_view(body).substr(0, body.size() - 1);
    std::vector<std::size_t> sent(streams, 0);
    auto quiet_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - quiet_since < 500ms) {
        std::size_t progress = 0;
        for (std::size_t i = 0; i < streams; ++i) {
            const std::size_t n = client.send_within_windows(stream_id(i), unfinished.substr(sent[i]), false);
            sent[i] += n;
            progress += n;
        }
        if (!client.read_for(progress > 0 ? 1ms : 50ms)) break;
        if (progress > 0) quiet_since = std::chrono::steady_clock::now();
    }
    return sent;
}

std::size_t sum(const std::vector<std::size_t>& sizes) {
    std::size_t total = 0;
    for (std::size_t size : sizes) total += size;
    return total;
}

// 255 bodies of just under 2 MiB at once, none ended: without a budget the server would take
// all 510 MiB.
TEST(HttpServerHttp2Budget, BodiesSentAtOnceStallWithinTheBudgetAndEndByTheirBodyWait) {
    UploadLog log;
    ServerOptions options;
    options.timeouts = ServerTimeouts{};
    options.timeouts->body_progress = 1500ms;
    ServerFixture server(upload_handler(log), options);
    const std::size_t budget = ServerLimits{}.connection_request_bodies;

    WireClient client(server.port());
    ASSERT_TRUE(client.read_until([&] { return client.settings_seen(); }));
    constexpr std::size_t kUploads = 255;  // the last place serves /health
    std::string heads;
    for (std::size_t i = 0; i < kUploads; ++i) heads += upload_head(stream_id(i), kBodyLimit);
    client.send(heads);
    const std::string body(kBodyLimit, 'b');
    const std::vector<std::size_t> sent = send_until_stalled(client, kUploads, body);

    // The client could send the budget and one connection window more, and no further.
    EXPECT_GE(sum(sent), budget);
    EXPECT_LE(sum(sent), budget + kConnectionWindow);
    EXPECT_LE(HeldBodies::total(), budget + kConnectionWindow);
    EXPECT_EQ(log.uploads, 0);

    // A request without a body needs no window.
    client.send(test::get_request(stream_id(kUploads), "/health"));
    auto health = client.await_stream(stream_id(kUploads));
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok");

    // A body that cannot make progress ends by its wait, and what it held goes with it.
    for (std::size_t i = 0; i < kUploads; ++i) {
        EXPECT_EQ(client.await_stream(stream_id(i)).reset, std::optional<std::uint32_t>(NGHTTP2_CANCEL)) << i;
    }
    EXPECT_TRUE(eventually([] { return HeldBodies::total() == 0; })) << HeldBodies::total();
    EXPECT_EQ(log.uploads, 0);
}

// What was held back of the streams the client gives up goes back to the client, and the bodies
// it keeps sending then complete.
TEST(HttpServerHttp2Budget, StalledBodiesCompleteOnceOthersAreGivenUp) {
    UploadLog log;
    ServerFixture server(upload_handler(log));
    WireClient client(server.port());
    ASSERT_TRUE(client.read_until([&] { return client.settings_seen(); }));
    constexpr std::size_t kUploads = 64;
    constexpr std::size_t kKept = 4;
    std::string heads;
    for (std::size_t i = 0; i < kUploads; ++i) heads += upload_head(stream_id(i), kBodyLimit);
    client.send(heads);
    const std::string body(kBodyLimit, 'b');
    std::vector<std::size_t> sent = send_until_stalled(client, kUploads, body);
    ASSERT_LT(sum(sent), kUploads * kBodyLimit);

    std::string resets;
    for (std::size_t i = kKept; i < kUploads; ++i) resets += test::rst_stream_frame(stream_id(i), NGHTTP2_CANCEL);
    client.send(resets);
    ASSERT_TRUE(client.read_for(50ms));
    auto unfinished = [&] {
        for (std::size_t i = 0; i < kKept; ++i) {
            if (sent[i] < body.size()) return true;
        }
        return false;
    };
    for (auto deadline = std::chrono::steady_clock::now() + 10s; unfinished() && std::chrono::steady_clock::now() < deadline;) {
        for (std::size_t i = 0; i < kKept; ++i) {
            sent[i] += client.send_within_windows(stream_id(i), std::string_view(body).substr(sent[i]), true);
        }
        ASSERT_TRUE(client.read_for(5ms));
    }
    for (std::size_t i = 0; i < kKept; ++i) {
        auto answer = client.await_stream(stream_id(i));
        EXPECT_EQ(answer.status, 200) << i;
        EXPECT_EQ(answer.body, std::to_string(kBodyLimit)) << i;
    }
    EXPECT_EQ(log.uploads, static_cast<int>(kKept));
}

// Bodies one after another, together far more than the connection window, padded or not: every
// byte taken goes back to the client's windows, padding included.
TEST(HttpServerHttp2Budget, BodiesOneAfterAnotherGiveTheirWindowBack) {
    UploadLog log;
    ServerFixture server(upload_handler(log));
    WireClient client(server.port());
    ASSERT_TRUE(client.read_until([&] { return client.settings_seen(); }));
    const std::string body(kBodyLimit, 'b');
    constexpr std::size_t kBodies = 20;  // 40 MiB
    for (std::size_t i = 0; i < kBodies; ++i) {
        SCOPED_TRACE(i);
        const std::uint8_t padding = i % 2 == 0 ? 0 : 200;
        client.send(upload_head(stream_id(i), body.size()));
        std::size_t sent = 0;
        for (auto deadline = std::chrono::steady_clock::now() + 10s;
             sent < body.size() && std::chrono::steady_clock::now() < deadline;) {
            sent += client.send_within_windows(stream_id(i), std::string_view(body).substr(sent), true, padding);
            ASSERT_TRUE(client.read_for(sent < body.size() ? 5ms : 0ms));
        }
        ASSERT_EQ(sent, body.size());
        auto answer = client.await_stream(stream_id(i));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, std::to_string(body.size()));
    }
    EXPECT_TRUE(eventually([] { return HeldBodies::total() == 0; })) << HeldBodies::total();
}

// ---- answers ------------------------------------------------------------------------------------

// Produces `size` bytes in chunks of `chunk`.
class Filler final : public BodyStream {
public:
    Filler(std::size_t size, std::size_t chunk) : left_(size), chunk_(chunk) {}
    asio::awaitable<StreamItem> next() override {
        if (left_ == 0) co_return StreamItem{StreamItem::Kind::End, {}};
        const std::size_t n = std::min(left_, chunk_);
        left_ -= n;
        co_return StreamItem{StreamItem::Kind::Chunk, std::string(n, static_cast<char>('a' + left_ % 26))};
    }

private:
    std::size_t left_;
    std::size_t chunk_;
};

std::size_t size_in(std::string_view path) { return std::stoul(std::string(path.substr(path.rfind('/') + 1))); }

// The back end: "/<n>" streams n bytes, so that it holds nothing itself while its reader waits.
Handler back_end() {
    return [](ServerRequest& request) -> asio::awaitable<ServerResponse> {
        ServerResponse response;
        response.stream = std::make_unique<Filler>(size_in(request.path), 64 * 1024);
        co_return response;
    };
}

// The gateway's shape: "/whole/<n>" reads n bytes whole from the back end, against the request's
// ledger, and answers them; "/stream/<n>" streams n bytes itself.
Handler reading_handler(std::shared_ptr<HttpClient> client, std::uint16_t back_end_port) {
    return [client, back_end_port](ServerRequest& request) -> asio::awaitable<ServerResponse> {
        ServerResponse response;
        if (request.path.starts_with("/stream/")) {
            response.stream = std::make_unique<Filler>(size_in(request.path), 64 * 1024);
            co_return response;
        }
        ClientRequest outgoing;
        outgoing.method = "GET";
        outgoing.url = "http://127.0.0.1:" + std::to_string(back_end_port) + "/" + std::to_string(size_in(request.path));
        auto head = co_await client->send(std::move(outgoing));
        if (head) {
            auto body = co_await head->bytes(request.ledger);
            if (body) {
                response.body = std::move(*body);
                co_return response;
            }
        }
        response.status = 502;
        co_return response;
    };
}

struct Gateway {
    explicit Gateway(const ServerOptions& options)
        : client(*HttpClient::create({})),
          back(back_end()),
          front(reading_handler(client, back.port()), options) {}
    std::shared_ptr<HttpClient> client;
    ServerFixture back;
    ServerFixture front;
};

// A client with SETTINGS_INITIAL_WINDOW_SIZE 0 asks for many answers and reads none of them.
TEST(HttpServerHttp2Budget, AnswersForAClientThatReadsNothingStayWithinTheBudgetUntilTheirWritesTimeOut) {
    struct Case {
        const char* name;
        std::string path;
        std::size_t streams;
        std::size_t budget;
        std::size_t most_held;  // the budget and what may go past it
    };
    const std::size_t whole = 3 * kMiB;
    const std::size_t chunk = 64 * 1024;
    const std::vector<Case> cases = {
        // The oldest read goes past the budget while nothing is queued: by one answer at most,
        // and every other read by one take.
        {"whole answers read from a back end", "/whole/" + std::to_string(whole), 8, 2 * kMiB,
         2 * kMiB + whole + 2 * kOneTake},
        // Without the budget each stream would hold its backlog of 256 KiB.
        {"streamed answers", "/stream/" + std::to_string(64 * kMiB), 32, kMiB, kMiB + chunk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerOptions options;
        options.timeouts = ServerTimeouts{};
        options.timeouts->write_progress = 300ms;
        options.limits = ServerLimits{};
        options.limits->connection_answers = c.budget;
        Gateway gateway(options);
        PeakHeld held;
        WireClient client(gateway.front.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
        std::string requests;
        for (std::size_t i = 0; i < c.streams; ++i) requests += test::get_request(stream_id(i), c.path);
        client.send(requests);
        // Each answer gets its head, then is reset when its write has made no progress in time.
        for (std::size_t i = 0; i < c.streams; ++i) {
            auto answer = client.await_stream(stream_id(i));
            EXPECT_EQ(answer.status, 200) << i;
            EXPECT_EQ(answer.reset, std::optional<std::uint32_t>(NGHTTP2_CANCEL)) << i;
        }
        EXPECT_LE(held.peak(), c.most_held);
        EXPECT_TRUE(eventually([] { return HeldBodies::total() == 0; })) << HeldBodies::total();
    }
}

// Answers larger than the whole budget, two read from a back end at once and one streamed, reach
// a client that reads them, whole and in order.
TEST(HttpServerHttp2Budget, AnswersLargerThanTheBudgetReachAReadingClientWhole) {
    ServerOptions options;
    options.limits = ServerLimits{};
    options.limits->connection_answers = kMiB;
    Gateway gateway(options);
    WireClient client(gateway.front.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0x7fffffff}});
    client.send(test::window_update_frame(0, 0x7fffffff - 65535));
    const std::size_t size = 6 * kMiB;
    const std::vector<std::string> paths = {"/whole/" + std::to_string(size), "/whole/" + std::to_string(size),
                                            "/stream/" + std::to_string(size)};
    std::string requests;
    for (std::size_t i = 0; i < paths.size(); ++i) requests += test::get_request(stream_id(i), paths[i]);
    client.send(requests);
    std::string expected;
    for (std::size_t left = size; left > 0;) {
        const std::size_t n = std::min<std::size_t>(left, 64 * 1024);
        left -= n;
        expected.append(n, static_cast<char>('a' + left % 26));
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
        auto answer = client.await_stream(stream_id(i));
        EXPECT_EQ(answer.status, 200) << paths[i];
        EXPECT_FALSE(answer.reset.has_value()) << paths[i];
        EXPECT_TRUE(answer.body == expected) << paths[i] << ": " << answer.body.size() << " bytes";
    }
}

}  // namespace
}  // namespace quorvell::net
