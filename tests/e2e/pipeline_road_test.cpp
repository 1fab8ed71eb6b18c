// The pipeline road end to end: the gateway's own answer, the remote forward of the prepared
// messages with the request identifier, and its failures.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "json/value.hpp"
#include "support/gateway.hpp"
#include "types/chat_json.hpp"

namespace quorvell::e2e {
namespace {

using test::chat_body;
using test::completion_json;
using test::GatewayTest;
using test::kChainRest;
using test::kSeconds;
using test::MockReply;
using test::RawResponse;
using test::re_escape;
using test::Received;
using test::refused_port;

using log::Level;

// The local model's answer to the classification call.
MockReply classified_as(std::string_view intent, float confidence) {
    // Builds the JSON the classifier is expected to return. fmt prints the float in its shortest
    // form, so 0.9f appears as 0.9.
    const std::string content =
        fmt::format(R"({{"intent":"{}","confidence":{},"reasoning":"scripted"}})", intent, confidence);
    return MockReply::json(200, completion_json(content, 1, 1));
}

// Detects the classification call by a sentence in its prompt. Any other local request is a
// forward, not a classification.
bool is_classification_call(const Received& request) {
    return request.body.find("You are a JSON-only response bot.") != std::string::npos;
}

class PipelineRoadTest : public GatewayTest {
protected:
    PipelineRoadTest() {
        // Every request here names another model and must not be fast-routed.
        config.routing.fast_local_intents.clear();
    }
};

// The classifier fails and the keywords give UNKNOWN, which is in local_only_intents. The gateway
// then answers with its own fixed completion and counts an estimated 3 input tokens under local,
// booking nothing under per_model.
TEST_F(PipelineRoadTest, LocalOnlyIsAnsweredByTheGatewayWithTheEstimate) {
    config.routing.local_only_intents = {"UNKNOWN"};
    local.always(MockReply::json(500, R"({"error":"no classifier"})"));
    const std::string body = chat_body("gpt-x", {"abcdefg", "abc", "abcdefgh"});
    RawResponse answer = chat(body, {{"authorization", "Bearer sk-1"}});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("content-type"), "application/json");

    auto parsed = nlohmann::json::parse(answer.body);
    ASSERT_TRUE(parsed["created"].is_number_unsigned());
    // created must be an unsigned number within the last 60 seconds, so it comes from the current
    // clock.
    const std::uint64_t created = parsed["created"];
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    EXPECT_LE(created, static_cast<std::uint64_t>(now));
    EXPECT_GE(created + 60, static_cast<std::uint64_t>(now));
    // The expected body is byte-exact, with keys in alphabetical order at every level, so the
    // serialization order matters.
    EXPECT_EQ(answer.body,
              fmt::format(R"({{"choices":[{{"finish_reason":"stop","index":0,"message":{{"content":"Task handled locally by QUORVELL.","role":"assistant"}}}}],"created":{},"id":"quorvell-local","model":"local-q4","object":"chat.completion","usage":{{"completion_tokens":8,"prompt_tokens":3,"total_tokens":11}}}})",
                          created));

    EXPECT_TRUE(logged(Level::Info, "Intent: UNKNOWN, Route: local_only, Local: true"));
    // An UNKNOWN local-only answer plans no commands, so no Pre-executing line is written.
    EXPECT_TRUE(lines_starting("Pre-executing").empty());
    EXPECT_TRUE(remote.received().empty());
    const auto s = stats();
    EXPECT_EQ(s["local"]["requests"], 1u);
    EXPECT_EQ(s["local"]["input_tokens_estimated"], 3u);
    EXPECT_EQ(s["per_model"], nlohmann::json::object());
}

// By default, a classified SHELL request routes local_only. The planned command count is logged
// and the gateway still gives its own quorvell-local answer.
TEST_F(PipelineRoadTest, LocalOnlyLogsThePlannedCommandsAndRunsNone) {
    local.always(MockReply::json(500, R"({"error":"no classifier"})"));
    RawResponse answer = chat(chat_body("gpt-x", {"list the contents of src"}));
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(logged(Level::Info, "Intent: SHELL, Route: local_only, Local: true"));
    EXPECT_TRUE(logged(Level::Info, "Pre-executing 1 local commands"));
    EXPECT_EQ(nlohmann::json::parse(answer.body)["id"], "quorvell-local");
}

TEST_F(PipelineRoadTest, RemoteRoutesForwardThePreparedRequestWithTheRequestId) {
    // Classification calls get the scripted ARCHITECTURE answer; any other local request gets a
    // 500.
    local.script([](const Received& r) {
        return is_classification_call(r) ? classified_as("ARCHITECTURE", 0.9f) : MockReply::json(500, "{}");
    });
    MockReply remote_answer = MockReply::json(200, completion_json("remote", 20, 6));
    // Only the first remote x-request-id is relayed, renamed to x-quorvell-request-id, even with
    // bytes outside ASCII. The second one and the original header name are not passed on. The
    // charset is removed from content-type.
    remote_answer.headers = {{"content-type", "application/json; charset=utf-8"},
                             {"x-request-id", "req-7 \xC3\xA9"},
                             {"x-request-id", "second"}};
    remote.always(remote_answer);

    // The tool parameters have nested keys out of order, so the check below compares the forward
    // with the writer's rendering of them.
    const std::string body = chat_body(
        "gpt-x", {"please design a plugin system"},
        R"("temperature":0.7,"max_tokens":100,"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"z":1,"a":{"y":2,"b":3}}}}])");
    RawResponse answer = chat(body, {{"authorization", "Bearer sk-9"}});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, completion_json("remote", 20, 6));
    EXPECT_EQ(answer.header("x-quorvell-request-id"), "req-7 \xC3\xA9");
    EXPECT_FALSE(answer.header("x-request-id"));
    EXPECT_EQ(answer.header("content-type"), "application/json");

    ASSERT_EQ(remote.received().size(), 1u);
    const Received sent = remote.received()[0];
    // Short messages pass the shortening unchanged, so the forward is the client's request.
    EXPECT_EQ(sent.body, write_chat_request(*read_chat_request(body)));
    EXPECT_EQ(sent.header("authorization"), "Bearer sk-9");
    EXPECT_TRUE(logged(Level::Info, "Intent: ARCHITECTURE, Route: remote_only, Local: false"));
    const auto s = stats();
    EXPECT_EQ(s["remote"]["requests"], 1u);
    EXPECT_EQ(s["remote"]["input_tokens"], 20u);
    EXPECT_EQ(s["per_model"]["gpt-x"]["requests"], 1u);
}

// Statuses and bodies pass through unchanged. remote.requests grows for JSON bodies, including the
// 500 error, but not for the HTML body. With no request identifier from the remote, none is added.
TEST_F(PipelineRoadTest, RemoteForwardPassesStatusesAndCountsOnlyJsonBodies) {
    local.always(MockReply::json(500, R"({"error":"no classifier"})"));
    struct Case {
        MockReply reply;
        std::uint64_t requests;  // cumulative remote.requests
    };
    const Case cases[] = {
        {MockReply::json(200, completion_json("no id", 1, 1)), 1},
        {MockReply::json(500, R"({"error":{"message":"boom"}})"), 2},
        {MockReply::json(200, "<html>not json</html>"), 2},
    };
    for (const auto& c : cases) {
        remote.always(c.reply);
        RawResponse answer = chat(chat_body("gpt-x", {"why does this crash"}));
        EXPECT_EQ(answer.status, c.reply.status);
        EXPECT_EQ(answer.body, c.reply.body);
        EXPECT_FALSE(answer.header("x-quorvell-request-id"));
        EXPECT_EQ(stats()["remote"]["requests"], c.requests) << c.reply.body;
    }
    // "why does this crash" is classed DEBUG by the keywords once the classifier fails.
    EXPECT_TRUE(logged(Level::Info, "Intent: DEBUG, Route: remote_only, Local: false"));
}

// A refused remote on the pipeline road answers 502 with the connect error and writes one
// Non-stream connect failed line with connect=true. remote.requests stays at zero.
TEST_F(PipelineRoadTest, RemoteDownIsLoggedAndAnswered502) {
    local.always(MockReply::json(500, R"({"error":"no classifier"})"));
    const std::uint16_t closed = refused_port();
    config.server.upstream_url = fmt::format("http://127.0.0.1:{}/v1", closed);
    RawResponse answer = chat(chat_body("gpt-x", {"why does this crash"}));
    EXPECT_EQ(answer.status, 502);
    auto body = nlohmann::json::parse(answer.body);
    EXPECT_EQ(body["error"]["code"], "UPSTREAM_ERROR");
    EXPECT_EQ(body["error"]["message"],
              fmt::format("Upstream error: Failed to call upstream: error sending request for url "
                          "(http://127.0.0.1:{}/v1/chat/completions)",
                          closed));
    const std::string url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", closed);
    EXPECT_EQ(lines_matching(fmt::format(R"(Non-stream connect failed \(model=gpt-x elapsed={} body_bytes=~19 )"
                                         R"(connect=true timeout=false\): error sending request for url \({}\){})",
                                         kSeconds, re_escape(url), kChainRest))
                  .size(),
              1u)
        << testing::PrintToString(lines(Level::Error));
    EXPECT_EQ(stats()["remote"]["requests"], 0u);
}

// What a remote endpoint sends is relayed only where it is safe to: a request identifier holding
// a control byte would break the client's reading of the head, and a whole answer past the bound
// would be held in memory whole; the first is left out, the second is a failed read.
TEST_F(PipelineRoadTest, HostileRemoteAnswersAreNotRelayed) {
    // A request identifier with a control byte is left out, yet the body is still relayed and
    // counted.
    local.always(MockReply::json(500, R"({"error":"no classifier"})"));
    MockReply control = MockReply::json(200, completion_json("remote", 2, 1));
    control.headers = {{"content-type", "application/json"}, {"x-request-id", "req\x01injected"}};
    remote.always(control);
    RawResponse answer = chat(chat_body("gpt-x", {"why does this crash"}));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, completion_json("remote", 2, 1));
    EXPECT_FALSE(answer.header("x-quorvell-request-id"));
    EXPECT_EQ(stats()["remote"]["requests"], 1u);

    // One byte past the 64 MiB a whole answer may hold.
    remote.always(MockReply::json(200, std::string(64 * 1024 * 1024 + 1, ' ')));
    // A body one byte over the bound fails as a read error with 502 and is not counted, so
    // remote.requests stays at 1.
    answer = chat(chat_body("gpt-x", {"why does this crash"}));
    EXPECT_EQ(answer.status, 502);
    auto body = nlohmann::json::parse(answer.body);
    EXPECT_EQ(body["error"]["code"], "UPSTREAM_ERROR");
    EXPECT_EQ(body["error"]["message"],
              "Upstream error: Failed to read upstream response: request or response body error for url (" +
                  remote.url("/v1/chat/completions") + ")");
    EXPECT_EQ(stats()["remote"]["requests"], 1u);

    // The gateway goes on serving.
    remote.always(MockReply::json(200, completion_json("remote", 2, 1)));
    // The next normal request is served and counted, so the oversized body did not disable the
    // gateway.
    EXPECT_EQ(chat(chat_body("gpt-x", {"why does this crash"})).status, 200);
    EXPECT_EQ(stats()["remote"]["requests"], 2u);
}

}  // namespace
}  // namespace quorvell::e2e
