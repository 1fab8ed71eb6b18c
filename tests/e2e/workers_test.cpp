// Every road at once over several workers: each request is served whole on its connection's
// worker, and the statistics that many workers book together come out exact.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/gateway.hpp"
#include "support/memory.hpp"
#include "support/raw_http_server.hpp"

namespace quorvell::e2e {
namespace {

using test::chat_body;
using test::completion_json;
using test::GatewayTest;
using test::kLocalModel;
using test::MockReply;
using test::raw_post_and_leave;
using test::RawResponse;
using test::RawStream;
using test::Received;
using test::resident_bytes;
using test::sse_event;
using test::sse_usage;

struct Road {
    std::string body;
    std::vector<net::Header> headers;
    bool streamed = false;
};

class WorkersTest : public GatewayTest {};

TEST_F(WorkersTest, ConcurrentRequestsOfEveryRoadBookExactStatistics) {
    workers = 4;
    // The local model: classification calls fail (the keywords decide), whole answers carry
    // usage 3+2, streams usage 2+1.
    local.script([](const Received& request) {
        if (request.body.find("intent classifier") != std::string::npos) return MockReply::json(500, "{}");
        if (request.body.find("\"stream\":true") != std::string::npos) {
            return MockReply::sse({{std::chrono::milliseconds(1), sse_event(R"({"choices":[]})")},
                                   {std::chrono::milliseconds(1), sse_usage(2, 1) + "data: [DONE]\n\n"}});
        }
        return MockReply::json(200, completion_json("local", 3, 2));
    });
    // The remote endpoint: whole answers with usage 10+5, streams with usage 7+4.
    remote.script([](const Received& request) {
        if (request.body.find("\"stream\":true") != std::string::npos) {
            return MockReply::sse({{std::chrono::milliseconds(1), sse_event(R"({"choices":[]})")},
                                   {std::chrono::milliseconds(1), sse_usage(7, 4) + "data: [DONE]\n\n"}});
        }
        return MockReply::json(200, completion_json("remote", 10, 5));
    });

    const std::vector<Road> roads = {
        {chat_body("gpt-bypass", {"hello there"}), {{"x-quorvell-bypass", "true"}}},
        {chat_body(kLocalModel, {"hello there"}), {}},
        {chat_body("gpt-fast", {"list the files here"}), {}},  // SHELL: fast routing to the local model
        {chat_body("gpt-pipeline", {"hello there"}), {}},       // UNKNOWN: the pipeline's remote forward
        {chat_body("gpt-stream", {"hello there"}, R"("stream":true)"), {}, true},
        {chat_body(kLocalModel, {"hello there"}, R"("stream":true)"), {}, true},
    };
    start();
    constexpr int kRounds = 15;
    constexpr int kClients = 8;
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int round = 0; round < kRounds; ++round) {
                const Road& road = roads[static_cast<std::size_t>(c * kRounds + round) % roads.size()];
                RawResponse answer = chat(road.body, road.headers);
                const bool whole = answer.status == 200 && !answer.body.empty();
                const bool streamed_ok = !road.streamed || answer.body.find("data: [DONE]") != std::string::npos;
                if (whole && streamed_ok) {
                    ++ok;
                } else {
                    ADD_FAILURE() << road.body << " -> " << answer.status << " " << answer.body;
                }
            }
        });
    }
    for (auto& client : clients) client.join();
    ASSERT_EQ(ok.load(), kClients * kRounds);

    // Every road got the same share of the requests.
    const std::uint64_t each = kClients * kRounds / roads.size();
    nlohmann::json s = stats();
    EXPECT_EQ(s["requests_processed"], 6 * each);
    EXPECT_EQ(s["remote"]["bypass_requests"], each);
    EXPECT_EQ(s["remote"]["requests"], each);
    EXPECT_EQ(s["remote"]["input_tokens"], 2 * 10 * each);
    EXPECT_EQ(s["remote"]["output_tokens"], 2 * 5 * each);
    EXPECT_EQ(s["remote"]["stream_requests"], each);
    EXPECT_EQ(s["remote"]["stream_input_tokens"], 7 * each);
    EXPECT_EQ(s["remote"]["stream_output_tokens"], 4 * each);
    EXPECT_EQ(s["remote"]["stream_mid_errors"], 0u);
    EXPECT_EQ(s["llm"]["requests"], 2 * each);
    EXPECT_EQ(s["llm"]["input_tokens"], 2 * 3 * each);
    EXPECT_EQ(s["llm"]["output_tokens"], 2 * 2 * each);
    EXPECT_EQ(s["llm"]["stream_requests"], each);
    EXPECT_EQ(s["llm"]["stream_input_tokens"], 2 * each);
    EXPECT_EQ(s["llm"]["stream_output_tokens"], 1 * each);

    const nlohmann::json& models = s["per_model"];
    EXPECT_EQ(models["gpt-bypass"]["requests"], each);
    EXPECT_EQ(models["gpt-pipeline"]["requests"], each);
    EXPECT_EQ(models["gpt-stream"]["stream_requests"], each);
    EXPECT_EQ(models["gpt-stream"]["input_tokens"], 7 * each);
    EXPECT_EQ(models[std::string(kLocalModel)]["requests"], 2 * each);
    EXPECT_EQ(models[std::string(kLocalModel)]["stream_requests"], each);
    EXPECT_FALSE(models.contains("gpt-fast"));
}

// Each worker keeps its own pool of back-end connections: a burst of sequential requests reaches
// the back end over at most one kept-alive connection per worker, not one per request.
TEST_F(WorkersTest, SequentialRequestsReuseKeptAliveBackEndConnections) {
    const std::string answer = completion_json("local", 1, 1);
    test::RawHttpServer backend(test::answer_each(test::response(200, answer, {{"content-type", "application/json"}})));
    config.llm.endpoint = backend.url("/v1/chat/completions");
    workers = 2;
    constexpr int kRequests = 40;
    for (int i = 0; i < kRequests; ++i) ASSERT_EQ(chat(chat_body(kLocalModel, {"hello"})).status, 200);
    EXPECT_EQ(backend.requests().size(), static_cast<std::size_t>(kRequests));
    EXPECT_LE(backend.connections(), workers);
}

// A client that stops reading a stream holds the back end back (the transfer pauses) instead of
// filling the gateway's memory; once it reads again, every byte arrives.
TEST_F(WorkersTest, SlowStreamClientPausesTheTransferAndTheStreamCompletes) {
    const std::string line = sse_event(fmt::format(R"({{"choices":[{{"delta":{{"content":"{}"}}}}]}})",
                                                  std::string(1000, 'x')));
    constexpr std::size_t kLines = 48 * 1024;  // about 48 MiB
    std::atomic<std::size_t> written{0};
    test::RawHttpServer backend([&](test::RawConnection& c) {
        if (!c.read_request()) return;
        if (!c.write(test::chunked_head(200, {{"content-type", "text/event-stream"}}))) return;
        const std::string chunk = test::chunk(line);
        for (std::size_t i = 0; i < kLines; ++i) {
            if (!c.write(chunk)) return;
            written += line.size();
        }
        c.write(test::kLastChunk);
    });
    config.llm.endpoint = backend.url("/v1/chat/completions");
    start();
    [[maybe_unused]] const std::size_t before = resident_bytes();

    RawStream stream(port(), "/v1/chat/completions", chat_body(kLocalModel, {"hello"}, R"("stream":true)"));
    ASSERT_EQ(stream.response().status, 200);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Held back by the socket buffers on both sides and the client's 256 KiB pause threshold.
    const std::size_t while_paused = written.load();
    EXPECT_LT(while_paused, 32u * 1024 * 1024) << "written while paused";
#if !defined(__SANITIZE_ADDRESS__)
    // (AddressSanitizer keeps freed memory resident for a while, so only the plain build can tell.)
    EXPECT_LT(resident_bytes(), before + 24u * 1024 * 1024);
#endif

    std::size_t received = 0;
    while (auto chunk = stream.next_chunk()) received += chunk->size();
    EXPECT_TRUE(stream.response().complete);
    EXPECT_EQ(received, kLines * line.size());
    EXPECT_EQ(written.load(), kLines * line.size());
}

// A client that leaves while its request waits for a back end ends that call (the server cancels
// the handler); since nothing failed but the client's patience, no road writes a failure or
// fallback line, probes the remote host or books anything.
TEST_F(WorkersTest, AClientThatLeavesEndsItsBackEndCallWithoutFailureLines) {
    MockReply slow = MockReply::json(200, completion_json("late", 1, 1));
    slow.head_delay = std::chrono::milliseconds(3000);
    local.always(slow);
    remote.always(slow);
    const std::vector<Road> roads = {
        {chat_body(kLocalModel, {"hello there"}), {}},
        {chat_body("gpt-x", {"hello there"}), {{"x-quorvell-bypass", "true"}}},
        {chat_body("gpt-x", {"hello there"}, R"("stream":true)"), {}, true},
        {chat_body(kLocalModel, {"hello there"}, R"("stream":true)"), {}, true},
        {chat_body("gpt-x", {"hello there"}), {}},  // the pipeline road, waiting for its classification
    };
    start();
    for (const Road& road : roads) {
        std::vector<net::Header> headers = road.headers;
        headers.insert(headers.begin(), net::Header{"content-type", "application/json"});
        raw_post_and_leave(port(), "/v1/chat/completions", road.body, headers, std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const auto& event : capture.events()) {
        EXPECT_LT(event.level, log::Level::Warn) << event.target << ": " << event.message;
    }
    nlohmann::json s = stats();
    EXPECT_EQ(s["requests_processed"], roads.size());
    EXPECT_EQ(s["llm"]["requests"], 0u);
    EXPECT_EQ(s["remote"]["bypass_requests"], 0u);
    EXPECT_EQ(s["remote"]["stream_mid_errors"], 0u);
}

}  // namespace
}  // namespace quorvell::e2e
