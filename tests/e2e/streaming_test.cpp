// The streaming road and the stream relay end to end: back-end choice, the usage request, the
// event-stream answer, usage booking, the context-overflow fallback and every failure line.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "support/gateway.hpp"
#include "types/chat_json.hpp"

namespace quorvell::e2e {
namespace {

using test::chat_body;
using test::Chunk;
using test::Gate;
using test::GatewayTest;
using test::kChainRest;
using test::kLocalModel;
using test::kSeconds;
using test::MockBackend;
using test::MockReply;
using test::RawResponse;
using test::RawStream;
using test::re_escape;
using test::refused_port;
using test::sse_event;
using test::sse_usage;

using log::Level;
using std::chrono::milliseconds;

std::string stream_body(std::string_view model, const std::vector<std::string>& texts, std::string_view extra = {}) {
    std::string members = R"("stream":true)";
    if (!extra.empty()) members += fmt::format(",{}", extra);
    return chat_body(model, texts, members);
}

// The request as the road sends it: usage asked for unless the client said otherwise.
std::string as_sent(std::string_view client_body, std::optional<std::string> model = std::nullopt) {
    ChatCompletionRequest request = *read_chat_request(client_body);
    if (!request.stream_options) request.stream_options = StreamOptions{true};
    if (model) request.model = *model;
    return write_chat_request(request);
}

const std::string kDelta = sse_event(R"({"choices":[{"delta":{"content":"hi"}}]})");

void expect_event_stream(const RawResponse& answer, int status) {
    EXPECT_EQ(answer.status, status);
    EXPECT_EQ(answer.header("content-type"), "text/event-stream");
    EXPECT_EQ(answer.header("cache-control"), "no-cache");
    EXPECT_EQ(answer.header("x-accel-buffering"), "no");
    EXPECT_FALSE(answer.header("x-request-id"));
}

class StreamingTest : public GatewayTest {};

TEST_F(StreamingTest, LocalModelStreamIsRelayedByteForByteAndItsUsageBooked) {
    // Two complete lines and half of a third in one chunk, CR LF endings, a data line without
    // the blank, a repeated usage line, and a last line without LF that is never parsed. Each
    // chunk waits until the client has received the one before: nothing is held back.
    std::vector<Chunk> chunks = {
        {milliseconds(0), kDelta + sse_usage(5, 1) + "data: {\"usage\":{\"prompt_", nullptr},
        {milliseconds(0), "tokens\":2,\"completion_tokens\":3}}\r\n\r\n", nullptr},
        {milliseconds(0), "data:{\"usage\":{\"prompt_tokens\":100,\"completion_tokens\":100}}\n", nullptr},
        {milliseconds(0), ": keep-alive comment\n" + sse_usage(12, 0) + sse_usage(0, 0), nullptr},
        {milliseconds(0), "data: [DONE]\n\ndata: {\"usage\":{\"prompt_tokens\":50,\"completion_tokens\":50}}",
         nullptr},
    };
    std::vector<std::shared_ptr<Gate>> gates;
    for (std::size_t i = 1; i < chunks.size(); ++i) {
        gates.push_back(std::make_shared<Gate>());
        chunks[i].gate = gates.back();
    }
    local.always(MockReply::sse(chunks));
    const std::string body = stream_body(kLocalModel, {"hello"});
    RawStream stream(port(), "/v1/chat/completions", body);
    expect_event_stream(stream.response(), 200);
    std::string all;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(stream.next_chunk(), chunks[i].data) << i;
        all += chunks[i].data;
        if (i < gates.size()) gates[i]->open();
    }
    EXPECT_FALSE(stream.next_chunk());
    EXPECT_TRUE(stream.response().complete);

    ASSERT_EQ(local.received().size(), 1u);
    EXPECT_EQ(local.received()[0].body, as_sent(body));
    EXPECT_FALSE(local.received()[0].header("authorization"));
    const auto s = stats();
    EXPECT_EQ(s["llm"]["stream_requests"], 1u);
    EXPECT_EQ(s["llm"]["stream_input_tokens"], 5u + 2u + 12u);
    EXPECT_EQ(s["llm"]["stream_output_tokens"], 1u + 3u);
    EXPECT_EQ(s["remote"]["stream_requests"], 0u);
    EXPECT_EQ(s["per_model"][std::string(kLocalModel)],
              nlohmann::json::parse(R"({"input_tokens":19,"output_tokens":4,"requests":0,"stream_requests":1,"total_tokens":23})"));
    EXPECT_EQ(lines_matching(fmt::format(R"(Stream complete \(model=local-q4 elapsed={} bytes={}\))", kSeconds,
                                         all.size()))
                  .size(),
              1u);
    EXPECT_TRUE(lines_starting("Fast routing").empty());
}

// The next `size` bytes of the stream, however the gateway framed them.
std::string read_bytes(RawStream& stream, std::size_t size) {
    std::string bytes;
    while (bytes.size() < size) {
        auto chunk = stream.next_chunk();
        if (!chunk) break;
        bytes += *chunk;
    }
    return bytes;
}

// A line longer than the relay's bound is cut; the rest of it up to its line feed is skipped, so
// a tail that reads like a usage line books nothing. Each part reaches the relay on its own
// (65,537 bytes: the cut falls on its last byte), and the client still gets every byte.
TEST_F(StreamingTest, UsageIsBookedFromWholeLinesOnly) {
    const std::size_t over_bound = 65'537;
    std::string comment = ": keep-alive ";
    comment.resize(over_bound, 'c');
    std::string data_line = R"(data: {"pad":")";
    data_line.resize(over_bound, 'x');
    const std::string tail = sse_usage(5, 5);
    const std::string after = kDelta + sse_usage(2, 1);

    for (const std::string& long_start : {comment, data_line}) {
        auto tail_gate = std::make_shared<Gate>();
        auto after_gate = std::make_shared<Gate>();
        remote.always(MockReply::sse({{milliseconds(0), long_start},
                                      {milliseconds(0), tail, tail_gate},
                                      {milliseconds(0), after, after_gate}}));
        RawStream stream(port(), "/v1/chat/completions", stream_body("gpt-x", {"hello"}));
        expect_event_stream(stream.response(), 200);
        EXPECT_EQ(read_bytes(stream, long_start.size()), long_start);
        tail_gate->open();
        EXPECT_EQ(read_bytes(stream, tail.size()), tail);
        after_gate->open();
        EXPECT_EQ(read_bytes(stream, after.size()), after);
        EXPECT_FALSE(stream.next_chunk());
        EXPECT_TRUE(stream.response().complete);
    }
    const auto s = stats();
    EXPECT_EQ(s["remote"]["stream_input_tokens"], 2u * 2u);
    EXPECT_EQ(s["remote"]["stream_output_tokens"], 1u * 2u);
    EXPECT_EQ(s["per_model"]["gpt-x"]["input_tokens"], 2u * 2u);
}

TEST_F(StreamingTest, RemoteStreamKeepsTheClientsUsageChoiceAndCarriesAuthorization) {
    remote.always(MockReply::sse({{milliseconds(0), kDelta + sse_usage(7, 3)}}));
    struct Case {
        std::string extra;
    };
    const Case cases[] = {{""}, {R"("stream_options":{"include_usage":false})"}, {R"("stream_options":{"include_usage":true})"}};
    for (const auto& c : cases) {
        const std::string body = stream_body("gpt-x", {"hello"}, c.extra);
        RawResponse answer = chat(body, {{"authorization", "Bearer sk-1"}, {"x-quorvell-bypass", "true"}});
        expect_event_stream(answer, 200);
        EXPECT_EQ(remote.received().back().body, as_sent(body)) << c.extra;
        EXPECT_EQ(remote.received().back().path, "/v1/chat/completions");
        EXPECT_EQ(remote.received().back().header("authorization"), "Bearer sk-1");
    }
    EXPECT_EQ(lines_starting("Chat completion request: model=gpt-x, messages=1, stream=true, bypass=true").size(), 3u);
    const auto s = stats();
    EXPECT_EQ(s["remote"]["stream_requests"], 3u);
    EXPECT_EQ(s["remote"]["bypass_requests"], 0u);
    EXPECT_EQ(s["remote"]["total_input_tokens"], 21u);
    EXPECT_EQ(s["remote"]["total_output_tokens"], 9u);
    EXPECT_EQ(s["remote"]["total_tokens"], 30u);
    EXPECT_EQ(s["per_model"]["gpt-x"]["stream_requests"], 3u);
    EXPECT_EQ(s["per_model"]["gpt-x"]["requests"], 0u);
    EXPECT_EQ(s["per_model"]["gpt-x"]["input_tokens"], 21u);
}

TEST_F(StreamingTest, FastRoutingMovesAStreamToTheLocalModel) {
    config.llm.max_context = 1000;
    config.routing.fast_local_intents = {"shell"};
    config.routing.confidence_threshold = 0.8f;
    local.always(MockReply::sse({{milliseconds(0), kDelta}}));
    remote.always(MockReply::sse({{milliseconds(0), kDelta}}));

    // 250-byte messages cost 450 each against 1500: three of five are kept.
    std::vector<std::string> texts;
    for (int i = 0; i < 5; ++i) {
        std::string text = fmt::format("{} list the files ", i);
        text.resize(250, '.');
        texts.push_back(text);
    }
    const std::string body = stream_body("gpt-x", texts);
    RawResponse answer = chat(body, {{"authorization", "Bearer sk-1"}});
    expect_event_stream(answer, 200);
    ASSERT_EQ(local.received().size(), 1u);
    ChatCompletionRequest expected = *read_chat_request(body);
    expected.model = std::string(kLocalModel);
    expected.messages.erase(expected.messages.begin(), expected.messages.begin() + 2);
    expected.stream_options = StreamOptions{true};
    EXPECT_EQ(local.received()[0].body, write_chat_request(expected));
    EXPECT_FALSE(local.received()[0].header("authorization"));
    EXPECT_TRUE(logged(Level::Info, "Fast routing: intent=SHELL conf=0.80 \u2192 local LLM, messages 3/5"));

    // Nothing fits: the stream stays on the remote road under the client's model.
    std::vector<std::string> huge(5, std::string(2000, 'x'));
    huge.back() = "list the files " + std::string(2000, 'x');
    RawResponse fallback = chat(stream_body("gpt-x", huge));
    expect_event_stream(fallback, 200);
    EXPECT_TRUE(logged(Level::Info, "Fast routing: intent=SHELL conf=0.80 \u2014 all 5 messages exceed local budget, "
                                    "falling back to remote"));
    ASSERT_EQ(remote.received().size(), 1u);
    EXPECT_EQ(read_chat_request(remote.received()[0].body)->model, "gpt-x");
    const auto s = stats();
    EXPECT_EQ(s["llm"]["stream_requests"], 1u);
    EXPECT_EQ(s["remote"]["stream_requests"], 1u);
    EXPECT_EQ(s["per_model"]["gpt-x"]["stream_requests"], 1u);
}

TEST_F(StreamingTest, LocalContextOverflowIsRetriedRemotelyWithTheClientsRequest) {
    config.llm.max_context = 1000;
    const std::string overflow = R"({"error":{"message":"the request exceeds the available context size"}})";
    local.always(MockReply::json(400, overflow));
    remote.always(MockReply::sse({{milliseconds(0), kDelta + sse_usage(9, 4)}}, 201));

    std::vector<std::string> texts(4, std::string(600, 'a'));
    texts.back() = "list the files";
    const std::string body = stream_body("gpt-x", texts);
    RawResponse answer = chat(body, {{"authorization", "Bearer sk-1"}});
    expect_event_stream(answer, 201);
    EXPECT_EQ(answer.body, kDelta + sse_usage(9, 4));

    ASSERT_EQ(local.received().size(), 1u);
    EXPECT_LT(read_chat_request(local.received()[0].body)->messages.size(), 4u);
    ASSERT_EQ(remote.received().size(), 1u);
    EXPECT_EQ(remote.received()[0].body, as_sent(body));
    EXPECT_EQ(remote.received()[0].header("authorization"), "Bearer sk-1");
    EXPECT_TRUE(logged(Level::Error, "Local LLM 400 (model=gpt-x): " + overflow));
    EXPECT_TRUE(logged(Level::Error, "Context overflow \u2014 falling back to remote for model=gpt-x"));
    EXPECT_TRUE(lines_starting("Stream upstream returned").empty());
    const auto s = stats();
    EXPECT_EQ(s["llm"]["stream_requests"], 1u);
    EXPECT_EQ(s["remote"]["stream_requests"], 0u);
    EXPECT_EQ(s["remote"]["stream_input_tokens"], 9u);
    EXPECT_EQ(s["per_model"]["gpt-x"]["input_tokens"], 9u);
}

TEST_F(StreamingTest, LocalBadRequestWithoutOverflowWordsIsAnsweredAsJson) {
    struct Case {
        std::string body;
        std::string logged_text;
    };
    const Case cases[] = {
        {R"({"error":"Context window is full"})", R"({"error":"Context window is full"})"},
        // The log shows invalid UTF-8 replaced; the client gets the bytes unchanged.
        {"bad \xFF request", "bad \xEF\xBF\xBD request"},
    };
    for (const auto& c : cases) {
        capture.clear();
        local.always(MockReply::json(400, c.body));
        RawResponse answer = chat(stream_body(kLocalModel, {"hello"}));
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.header("content-type"), "application/json");
        EXPECT_FALSE(answer.header("cache-control"));
        EXPECT_EQ(answer.body, c.body);
        EXPECT_TRUE(logged(Level::Error, "Local LLM 400 (model=local-q4): " + c.logged_text));
        EXPECT_TRUE(lines_starting("Context overflow").empty());
    }
    EXPECT_TRUE(remote.received().empty());
}

TEST_F(StreamingTest, ErrorStatusesAreLoggedAndStreamedAsTheyCame) {
    struct Case {
        bool local;
        int status;
        std::string line;
    };
    const Case cases[] = {
        {false, 503, "Stream upstream returned non-2xx: 503 Service Unavailable (model=gpt-x local=false)"},
        {false, 400, "Stream upstream returned non-2xx: 400 Bad Request (model=gpt-x local=false)"},
        {true, 500, "Stream upstream returned non-2xx: 500 Internal Server Error (model=local-q4 local=true)"},
        {false, 599, "Stream upstream returned non-2xx: 599 <unknown status code> (model=gpt-x local=false)"},
    };
    const std::string error_event = sse_event(R"({"error":{"message":"busy"}})");
    for (const auto& c : cases) {
        capture.clear();
        MockBackend& backend = c.local ? local : remote;
        backend.always(MockReply::sse({{milliseconds(0), error_event}}, c.status));
        RawResponse answer = chat(stream_body(c.local ? kLocalModel : "gpt-x", {"hello"}));
        expect_event_stream(answer, c.status);
        EXPECT_EQ(answer.body, error_event);
        EXPECT_TRUE(logged(Level::Error, c.line)) << c.line;
    }
}

TEST_F(StreamingTest, UpstreamUrlIsJoinedWithoutTouchingSlashes) {
    config.server.upstream_url = remote.url("/v1/");
    remote.always(MockReply::sse({{milliseconds(0), kDelta}}));
    expect_event_stream(chat(stream_body("gpt-x", {"hello"})), 200);
    ASSERT_EQ(remote.received().size(), 1u);
    EXPECT_EQ(remote.received()[0].path, "/v1//chat/completions");
}

TEST_F(StreamingTest, RefusedRemoteConnectIsLoggedProbedAndAnswered502) {
    const std::uint16_t closed = refused_port();
    config.server.upstream_url = fmt::format("http://127.0.0.1:{}/v1", closed);
    const std::string body = stream_body("gpt-x", {"hello", "world!"});
    RawResponse answer = chat(body);
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(nlohmann::json::parse(answer.body)["error"]["code"], "UPSTREAM_ERROR");

    const std::string url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", closed);
    EXPECT_EQ(lines_matching(fmt::format(R"(Stream connect failed \(model=gpt-x elapsed={} body_bytes=~11 connect=true )"
                                         R"(timeout=false body=false decode=false\): error sending request for url )"
                                         R"(\({}\){} \| debug: HttpError \{{.*\}})",
                                         kSeconds, re_escape(url), kChainRest))
                  .size(),
              1u)
        << testing::PrintToString(lines(Level::Error));

    // The probe runs on its own and reports the host on the URL's port.
    const std::string probe_prefix = fmt::format("TCP probe 127.0.0.1:{} \u2192 unreachable: ", closed);
    for (int i = 0; i < 200 && lines_starting(probe_prefix).empty(); ++i) std::this_thread::sleep_for(milliseconds(25));
    const auto probe = lines_starting(probe_prefix);
    ASSERT_EQ(probe.size(), 1u);
    EXPECT_EQ(probe[0], probe_prefix + "Connection refused (os error 111)");
    EXPECT_EQ(stats()["remote"]["stream_requests"], 1u);
}

TEST_F(StreamingTest, RefusedLocalConnectIsLoggedWithoutProbe) {
    const std::string url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", refused_port());
    config.llm.endpoint = url;
    RawResponse answer = chat(stream_body(kLocalModel, {"hello"}));
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(lines_matching(fmt::format(R"(Local LLM stream failed \(model=local-q4 elapsed={} connect=true )"
                                         R"(timeout=false\): error sending request for url \({}\){})",
                                         kSeconds, re_escape(url), kChainRest))
                  .size(),
              1u)
        << testing::PrintToString(lines(Level::Error));
    EXPECT_EQ(nlohmann::json::parse(answer.body)["error"]["message"].get<std::string>().rfind(
                  "Upstream error: Failed to call upstream: ", 0),
              0u);
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_TRUE(lines_starting("TCP probe").empty());
    EXPECT_EQ(stats()["llm"]["stream_requests"], 1u);
}

TEST_F(StreamingTest, FailedFallbackIsA502WithoutLineOrProbe) {
    const std::uint16_t closed = refused_port();
    config.server.upstream_url = fmt::format("http://127.0.0.1:{}/v1", closed);
    local.always(MockReply::json(400, R"({"error":"exceeds context"})"));
    RawResponse answer = chat(stream_body(kLocalModel, {"hello"}));
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(nlohmann::json::parse(answer.body)["error"]["message"],
              fmt::format("Upstream error: Fallback to remote failed: error sending request for url "
                          "(http://127.0.0.1:{}/v1/chat/completions)",
                          closed));
    EXPECT_EQ(lines(Level::Error).size(), 2u);  // the 400 line and the overflow line
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_TRUE(lines_starting("TCP probe").empty());
}

TEST_F(StreamingTest, BackEndBreakingOffMidStreamEndsTheClientsAnswerAbnormally) {
    MockReply broken = MockReply::sse({{milliseconds(0), kDelta}, {milliseconds(20), sse_usage(3, 1)}});
    broken.cut = true;
    local.always(broken);
    RawResponse answer = chat(stream_body(kLocalModel, {"hello"}));
    expect_event_stream(answer, 200);
    EXPECT_FALSE(answer.complete);
    EXPECT_EQ(answer.body, kDelta + sse_usage(3, 1));

    EXPECT_EQ(lines_matching(fmt::format(R"(Stream mid-response disconnect \(model=local-q4 elapsed={} bytes={} )"
                                         R"(connect=false timeout=false\): request or response body error for url .+)",
                                         kSeconds, kDelta.size() + sse_usage(3, 1).size()))
                  .size(),
              1u)
        << testing::PrintToString(lines(Level::Error));
    EXPECT_TRUE(lines_starting("Stream complete").empty());
    const auto s = stats();
    EXPECT_EQ(s["remote"]["stream_mid_errors"], 1u);
    EXPECT_EQ(s["llm"]["stream_input_tokens"], 3u);
}

TEST_F(StreamingTest, ClientGoingAwayDropsTheRelaySilently) {
    std::vector<Chunk> chunks = {{milliseconds(0), kDelta}};
    for (int i = 0; i < 20; ++i) chunks.push_back({milliseconds(20), kDelta});
    local.always(MockReply::sse(chunks));
    RawStream stream(port(), "/v1/chat/completions", stream_body(kLocalModel, {"hi"}));
    EXPECT_EQ(stream.next_chunk(), kDelta);
    stream.close();
    // The back end's stream ends or is dropped once the gateway notices the client is gone.
    for (int i = 0; i < 400 && local.finished_streams() == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_TRUE(lines_starting("Stream complete").empty());
    EXPECT_TRUE(lines_starting("Stream mid-response").empty());
    EXPECT_EQ(stats()["remote"]["stream_mid_errors"], 0u);
}

TEST_F(StreamingTest, StreamWithoutUsageMovesNoTokenCounter) {
    remote.always(MockReply::sse({{milliseconds(0), kDelta}, {milliseconds(0), "data: [DONE]\n\n"}}));
    RawResponse answer = chat(stream_body("gpt-x", {"hello"}));
    expect_event_stream(answer, 200);
    EXPECT_EQ(answer.body, kDelta + "data: [DONE]\n\n");
    const auto s = stats();
    EXPECT_EQ(s["remote"]["total_tokens"], 0u);
    EXPECT_EQ(s["per_model"]["gpt-x"]["total_tokens"], 0u);
    EXPECT_EQ(lines_matching(fmt::format(R"(Stream complete \(model=gpt-x elapsed={} bytes={}\))", kSeconds,
                                         answer.body.size()))
                  .size(),
              1u);
}

}  // namespace
}  // namespace quorvell::e2e
