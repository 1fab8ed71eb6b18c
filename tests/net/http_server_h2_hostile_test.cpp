// HTTP/2 clients that try to make the server hold memory, wait for ever, or keep working for
// them after they have gone. Each test ends by checking that the server still answers.
#include "net/http_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/gate.hpp"
#include "support/h2_wire_client.hpp"
#include "support/memory.hpp"
#include "support/server_fixture.hpp"

namespace quorvell::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::eventually;
using test::Fields;
using test::Gate;
using test::resident_bytes;
using test::ServerFixture;
using test::ServerOptions;
using test::WireClient;

constexpr std::uint32_t kHeaderListBound = 64 * 1024;
constexpr std::size_t kHeaderFieldBound = 100;
constexpr std::uint32_t kStreamBound = 256;

// What the handler of the hostile tests saw.
struct HandlerLog {
    std::atomic<int> requests{0};
    std::atomic<std::size_t> last_header_count{0};
};

// "/huge" answers 32 MiB; anything else "ok" (after counting the request and its headers).
Handler plain_handler(HandlerLog& log) {
    return [&log](ServerRequest& request) -> asio::awaitable<ServerResponse> {
        ++log.requests;
        log.last_header_count = request.headers.size();
        ServerResponse response;
        response.body = request.path == "/huge" ? std::string(32 << 20, 'h') : "ok";
        co_return response;
    };
}

// A server on one loop with its waits changed.
ServerOptions with_timeouts(std::function<void(ServerTimeouts&)> change) {
    ServerOptions options;
    options.timeouts.emplace();
    change(*options.timeouts);
    return options;
}

// A GET /health on a fresh connection is answered.
void expect_still_serving(std::uint16_t port) {
    WireClient client(port);
    client.send(test::get_request(1, "/health"));
    auto answer = client.await_stream(1);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "ok");
}

TEST(HttpServerHttp2Hostile, SettingsAdvertiseTheBounds) {
    HandlerLog log;
    ServerFixture server(plain_handler(log));
    WireClient client(server.port());
    ASSERT_TRUE(client.read_until([&] { return client.settings_seen(); }));
    EXPECT_THAT(client.server_settings(), ::testing::Contains(test::Setting{NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
                                                                               kHeaderListBound}));
    EXPECT_THAT(client.server_settings(), ::testing::Contains(test::Setting{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS,
                                                                               kStreamBound}));
}

// The pseudo-headers of request_block("GET", "/h") weigh 175 by the measure of the bound.
constexpr std::size_t kPseudoHeaderSize = (7 + 3 + 32) + (7 + 4 + 32) + (5 + 2 + 32) + (10 + 9 + 32);

TEST(HttpServerHttp2Hostile, HeaderListUpToTheBoundIsServedAndPastItIsReset) {
    HandlerLog log;
    ServerFixture server(plain_handler(log));
    // One field that fills the list to the byte: "x-fill" + value + 32.
    const std::size_t exact_fill = kHeaderListBound - kPseudoHeaderSize - (6 + 32);
    auto fields_of_count = [](std::size_t count) {
        Fields fields;
        for (std::size_t i = 0; i < count; ++i) fields.emplace_back("x-f" + std::to_string(i), "v");
        return fields;
    };
    struct Case {
        const char* name;
        Fields fields;
        bool served;
    };
    const std::vector<Case> cases = {
        {"list exactly at the bound", {{"x-fill", std::string(exact_fill, 'a')}}, true},
        {"list one byte past the bound", {{"x-fill", std::string(exact_fill + 1, 'a')}}, false},
        {"fields exactly at the count", fields_of_count(kHeaderFieldBound - 4), true},
        {"one field past the count", fields_of_count(kHeaderFieldBound - 3), false},
    };
    // All on one connection: a reset stream leaves the connection usable.
    WireClient client(server.port());
    std::int32_t stream = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int before = log.requests;
        client.send(test::header_frames(stream, test::request_block("GET", "/h", c.fields), true));
        auto answer = client.await_stream(stream);
        if (c.served) {
            EXPECT_EQ(answer.status, 200);
            EXPECT_EQ(answer.body, "ok");
            EXPECT_EQ(log.requests, before + 1);
            EXPECT_EQ(log.last_header_count, c.fields.size());
        } else {
            EXPECT_EQ(answer.reset, std::optional<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
            EXPECT_EQ(answer.status, 0);
            EXPECT_EQ(log.requests, before);
        }
        stream += 2;
    }
    client.send(test::get_request(stream, "/health"));
    EXPECT_EQ(client.await_stream(stream).status, 200);
}

// One 4,000-byte field entered into the HPACK table once and then referenced by its one-byte
// index until the header block spans HEADERS and seven CONTINUATION frames: half a gigabyte
// of header fields from 128 KiB on the wire.
std::string indexed_field_bomb() {
    std::string block = test::request_block("GET", "/bomb");
    block += test::hpack_literal("x-r", std::string(4000, 'r'), true);
    const std::size_t total = 8 * test::kDefaultMaxFrameSize;
    block.append(total - block.size(), static_cast<char>(0x80 | 62));  // the entry just added
    return block;
}

TEST(HttpServerHttp2Hostile, HeaderBombsResetTheStreamWithoutGrowingMemory) {
    HandlerLog log;
    ServerFixture server(plain_handler(log));
    Fields many;
    for (int i = 0; i < 5000; ++i) many.emplace_back("x-many-" + std::to_string(i), "value");
    struct Case {
        const char* name;
        std::string block;
    };
    const std::vector<Case> cases = {
        {"many small fields", test::request_block("GET", "/many", many)},
        {"one huge field", test::request_block("GET", "/huge-field", {{"x-huge", std::string(65'500, 'z')}})},
        {"one indexed field repeated across CONTINUATION frames", indexed_field_bomb()},
    };
    const std::size_t resident_before = resident_bytes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WireClient client(server.port());
        client.send(test::header_frames(1, c.block, true));
        auto answer = client.await_stream(1);
        EXPECT_EQ(answer.reset, std::optional<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
        // The connection itself survives the reset.
        client.send(test::get_request(3, "/health"));
        EXPECT_EQ(client.await_stream(3).status, 200);
    }
    const std::size_t resident_after = resident_bytes();
    EXPECT_LT(resident_after, resident_before + (8u << 20)) << "before " << resident_before << " after " << resident_after;
    EXPECT_EQ(log.requests, 3);  // the three /health requests only
    expect_still_serving(server.port());
}

// ---- time-outs ----------------------------------------------------------------------------

constexpr auto kShortWait = 200ms;

TEST(HttpServerHttp2Hostile, ConnectionWithoutRequestGetsGoaway) {
    HandlerLog log;
    ServerFixture server(plain_handler(log), with_timeouts([](ServerTimeouts& t) { t.head = kShortWait; }));
    struct Case {
        const char* name;
        bool settings;
    };
    for (const Case& c : {Case{"preface alone", false}, Case{"preface and SETTINGS", true}}) {
        SCOPED_TRACE(c.name);
        WireClient client(server.port(), {}, 0, false);
        client.send(test::kClientPreface);
        if (c.settings) client.send(test::settings_frame({}));
        client.read_to_close();
        EXPECT_EQ(client.goaway_code(), std::optional<std::uint32_t>(NGHTTP2_NO_ERROR));
    }
    expect_still_serving(server.port());
}

TEST(HttpServerHttp2Hostile, IdleConnectionGetsGoaway) {
    HandlerLog log;
    ServerFixture server(plain_handler(log), with_timeouts([](ServerTimeouts& t) { t.keep_alive_idle = kShortWait; }));
    WireClient client(server.port());
    client.send(test::get_request(1, "/health"));
    EXPECT_EQ(client.await_stream(1).status, 200);
    client.read_to_close();
    EXPECT_EQ(client.goaway_code(), std::optional<std::uint32_t>(NGHTTP2_NO_ERROR));
    expect_still_serving(server.port());
}

TEST(HttpServerHttp2Hostile, StalledRequestBodyResetsTheStream) {
    HandlerLog log;
    ServerFixture server(plain_handler(log), with_timeouts([](ServerTimeouts& t) { t.body_progress = kShortWait; }));
    WireClient client(server.port());
    client.send(test::header_frames(1, test::request_block("POST", "/upload", {{"content-length", "10"}}), false));
    client.send(test::data_frame(1, "12345", false));
    auto answer = client.await_stream(1);
    EXPECT_EQ(answer.reset, std::optional<std::uint32_t>(NGHTTP2_CANCEL));
    EXPECT_EQ(log.requests, 0);
    // Other streams of the connection go on.
    client.send(test::get_request(3, "/health"));
    EXPECT_EQ(client.await_stream(3).status, 200);
}

TEST(HttpServerHttp2Hostile, StreamHeldAtWindowZeroIsReset) {
    HandlerLog log;
    ServerFixture server(plain_handler(log), with_timeouts([](ServerTimeouts& t) { t.write_progress = kShortWait; }));
    WireClient client(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
    client.send(test::get_request(1, "/health"));
    auto answer = client.await_stream(1);
    EXPECT_EQ(answer.status, 200);  // the head needs no window
    EXPECT_EQ(answer.body, "");
    EXPECT_EQ(answer.reset, std::optional<std::uint32_t>(NGHTTP2_CANCEL));
    expect_still_serving(server.port());
}

TEST(HttpServerHttp2Hostile, ClientThatReadsNothingIsDisconnected) {
    HandlerLog log;
    ServerFixture server(plain_handler(log), with_timeouts([](ServerTimeouts& t) { t.write_progress = kShortWait; }));
    // Windows wide open, so that only the socket holds the answer back.
    WireClient client(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0x7fffffff}}, 4096);
    client.send(test::window_update_frame(0, 0x7fffffff - 65535));
    client.send(test::get_request(1, "/huge"));
    ASSERT_TRUE(client.wait_for_hangup());
    EXPECT_LT(client.drain(), std::size_t{32} << 20);
    expect_still_serving(server.port());
}

// ---- streams the client resets --------------------------------------------------------------

// "/hold" waits for a long time; when that wait is cancelled it lingers until the test opens
// `unwind`, like a back-end call that takes a while to give up. Everything else answers at once.
struct Holding {
    std::atomic<int> started{0};
    std::atomic<int> running{0};
    std::atomic<int> most_running{0};
    std::atomic<int> cancelled{0};
    Gate unwind;
};

Handler holding_handler(Holding& holding) {
    return [&holding](ServerRequest& request) -> asio::awaitable<ServerResponse> {
        ServerResponse response;
        response.body = "ok";
        if (request.path != "/hold") co_return response;
        ++holding.started;
        int now = ++holding.running;
        for (int most = holding.most_running; now > most && !holding.most_running.compare_exchange_weak(most, now);) {
        }
        struct Leaving {
            std::atomic<int>& running;
            ~Leaving() { --running; }
        } leaving{holding.running};
        asio::steady_timer wait(co_await asio::this_coro::executor, 30s);
        auto [ec] = co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) ++holding.cancelled;
        // Lingering after the cancellation: a fresh state, so that waits still work.
        co_await asio::this_coro::reset_cancellation_state();
        co_await holding.unwind.async_wait();
        co_return response;
    };
}

TEST(HttpServerHttp2Hostile, ResetStreamsCancelTheirHandlersAndKeepTheirPlaces) {
    Holding holding;
    ServerFixture server(holding_handler(holding));
    WireClient client(server.port());

    // 300 requests at once: 256 run, the rest are refused.
    std::string burst;
    for (std::int32_t i = 0; i < 300; ++i) burst += test::get_request(1 + 2 * i, "/hold");
    client.send(burst);
    ASSERT_TRUE(eventually([&] { return holding.started == 256; }));
    auto refused = [&] {
        int count = 0;
        for (const auto& [id, outcome] : client.outcomes()) count += outcome.reset == std::uint32_t{NGHTTP2_REFUSED_STREAM};
        return count;
    };
    ASSERT_TRUE(client.read_until([&] { return refused() == 300 - 256; }));

    // The client resets all 300: the 256 handlers see their waits cancelled and linger.
    std::string resets;
    for (std::int32_t i = 0; i < 300; ++i) resets += test::rst_stream_frame(1 + 2 * i, NGHTTP2_CANCEL);
    client.send(resets);
    ASSERT_TRUE(eventually([&] { return holding.cancelled == 256; }));

    // 700 more HEADERS + RST_STREAM pairs and one plain request: while the lingering handlers
    // hold every place, none of them reaches the handler.
    std::string pairs;
    for (std::int32_t i = 300; i < 1000; ++i) {
        pairs += test::get_request(1 + 2 * i, "/hold");
        pairs += test::rst_stream_frame(1 + 2 * i, NGHTTP2_CANCEL);
    }
    const std::int32_t refused_plain = 2001;
    pairs += test::get_request(refused_plain, "/health");
    client.send(pairs);
    EXPECT_EQ(client.await_stream(refused_plain).reset, std::optional<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
    EXPECT_EQ(holding.started, 256);

    // Once the handlers have ended, their places are free again.
    holding.unwind.open();
    ASSERT_TRUE(eventually([&] { return holding.running == 0; }));
    client.send(test::get_request(2003, "/health"));
    auto answer = client.await_stream(2003);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "ok");
    EXPECT_FALSE(client.goaway_code().has_value());

    EXPECT_LE(holding.most_running, 256);
    EXPECT_EQ(holding.started, 256);
    EXPECT_EQ(holding.cancelled, 256);
    expect_still_serving(server.port());
}

}  // namespace
}  // namespace quorvell::net
