/*
 * Exercises LlmClient against a local raw HTTP server that records the bytes it receives. Each
 * case checks either the exact request written or how one kind of answer or failure becomes an
 * AppError and a log event. Helpers build a client with a fixed model and timeout, run the
 * asynchronous chat call to its end, and split a recorded request into request line, lower-cased
 * head and body. The cases cover the copied configuration, the exact JSON body with and without
 * tools and a system prompt, non-success statuses, undecodable and truncated bodies, timeouts of
 * one and zero seconds, a refused connection and an endpoint that is not a URL. Every case that
 * checks logging opens a log::Capture before the call.
 */
#include "llm/llm_client.hpp"

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "support/raw_client.hpp"
#include "support/raw_http_server.hpp"
#include "support/run.hpp"
#include "util/ascii.hpp"

namespace quorvell {
namespace {

using test::RawHttpServer;

// A well-formed completion with one choice whose content is "hello" and usage counts 1, 2 and 3;
// the success tests compare against exactly these values.
constexpr std::string_view kCompletion =
    R"({"id":"c1","object":"chat.completion","created":1,"model":"qwen-test","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"hello"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})";

using ChatResult = std::expected<ChatCompletionResponse, AppError>;

// Drives client.chat until its result is ready. The system prompt defaults to "sys", so unless a
// test passes std::nullopt the expected body begins with a system message.
ChatResult run_chat(const LlmClient& client, std::vector<ChatMessage> messages,
                    std::optional<std::vector<Tool>> tools = std::nullopt,
                    std::optional<std::string> system = std::string("sys")) {
    return test::run_to_end(client.chat(std::move(messages), std::move(tools), std::move(system)));
}

// Only the text is set; the other fields keep their defaults, which the expected bodies show
// serialised as role "user".
ChatMessage user_message(std::string text) {
    ChatMessage message;
    message.content = MessageContent::make_text(std::move(text));
    return message;
}

// Only endpoint, model and timeout are set, so the expected bodies carry the config's default
// sampling values (temperature 0.1, top_p 0.9) and no top_k or repeat penalty. The create result
// is checked with EXPECT_TRUE because ASSERT_* can only be used in functions returning void.
LlmClient make_client(std::string endpoint, std::uint64_t timeout_secs = 10) {
    LlmConfig config;
    config.endpoint = std::move(endpoint);
    config.model = "qwen-test";
    config.timeout_secs = timeout_secs;
    auto client = LlmClient::create(config);
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
}

struct Received {
    std::string request_line;
    std::string head;  // lower-cased header lines
    std::string body;
};

// Expects a full request: a CRLF after the request line and a blank line ending the head. The head
// runs from just past the first CRLF to head_end + 2, so it keeps the first CRLF of the terminator
// and every header line ends in "\r\n". A search for "\r\ncontent-type" therefore matches only
// when that header is not the first one.
Received split_request(const std::string& bytes) {
    auto line_end = bytes.find("\r\n");
    auto head_end = bytes.find("\r\n\r\n");
    return {bytes.substr(0, line_end), ascii_lower_copy(bytes.substr(line_end + 2, head_end - line_end)),
            test::body_of(bytes)};
}

// Each model-section field set here must reappear unchanged on the client, and an HTTP client must
// have been built.
TEST(LlmClient, CreateCopiesTheModelSection) {
    LlmConfig config;
    config.endpoint = "http://127.0.0.1:9/x";
    config.model = "m";
    config.max_context = 4096;
    config.timeout_secs = 7;
    config.temperature = 0.5f;
    config.top_p = 0.25f;
    config.top_k = 3;
    config.repeat_penalty = 1.5f;
    auto client = LlmClient::create(config);
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(client->endpoint, "http://127.0.0.1:9/x");
    EXPECT_EQ(client->model, "m");
    EXPECT_EQ(client->max_context, 4096u);
    EXPECT_EQ(client->timeout_secs, 7u);
    EXPECT_EQ(client->temperature, 0.5f);
    EXPECT_EQ(client->top_p, 0.25f);
    EXPECT_EQ(client->top_k, 3u);
    EXPECT_EQ(client->repeat_penalty, 1.5f);
    EXPECT_NE(client->http_client, nullptr);

    // The largest possible timeout must still let create succeed.
    config.timeout_secs = std::numeric_limits<std::uint64_t>::max();
    EXPECT_TRUE(LlmClient::create(config).has_value());
}

// Default path: the user text's quotes are escaped in the body, and the fields come in the order
// model, messages, temperature, top_p, stream. The content type is JSON and no authorization
// header is sent.
TEST(LlmClient, SendsExactlyTheClassificationBodyAndReadsTheAnswer) {
    RawHttpServer server(test::answer_each(test::response(200, kCompletion, {{"Content-Type", "application/json"}})));
    auto client = make_client(server.url("/v1/chat/completions"));
    log::Capture capture;

    auto result = run_chat(client, {user_message("hi \"there\"")});
    ASSERT_TRUE(result.has_value()) << result.error().display();
    ASSERT_EQ(result->choices.size(), 1u);
    EXPECT_EQ(result->choices[0].message.content.to_text(), "hello");
    EXPECT_EQ(result->usage, (Usage{1, 2, 3}));
    // A successful exchange writes no log events at all.
    EXPECT_TRUE(capture.events().empty());

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto received = split_request(requests[0].bytes);
    EXPECT_EQ(received.request_line, "POST /v1/chat/completions HTTP/1.1");
    EXPECT_EQ(received.body,
              R"({"model":"qwen-test","messages":[{"role":"system","content":"sys"},)"
              R"({"role":"user","content":"hi \"there\""}],"temperature":0.1,"top_p":0.9,"stream":false})");
    EXPECT_NE(received.head.find("\r\ncontent-type: application/json\r\n"), std::string::npos) << received.head;
    EXPECT_EQ(received.head.find("authorization"), std::string::npos);
}

// The endpoint's path and query appear in the request line exactly as configured. With tools and
// no system prompt, the body has no system message and gains a tools array after stream. Each Tool
// becomes {"type", "function":{name, description, parameters}}, and the parameters come back with
// keys sorted ("a" before "type"), as nlohmann::json's default object keeps them.
TEST(LlmClient, EndpointIsUsedAsConfiguredAndToolsTravel) {
    RawHttpServer server(test::answer_each(test::response(200, kCompletion)));
    auto client = make_client(server.url("/custom/chat?key=1"));
    Tool tool{"function", {"ls", "lists", nlohmann::json::parse(R"({"type":"object","a":1})")}};

    auto result = run_chat(client, {user_message("a"), user_message("b")}, std::vector<Tool>{tool}, std::nullopt);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    auto received = split_request(server.requests().at(0).bytes);
    EXPECT_EQ(received.request_line, "POST /custom/chat?key=1 HTTP/1.1");
    EXPECT_EQ(received.body,
              R"({"model":"qwen-test","messages":[{"role":"user","content":"a"},{"role":"user","content":"b"}],)"
              R"("temperature":0.1,"top_p":0.9,"stream":false,"tools":[{"type":"function","function":)"
              R"({"name":"ls","description":"lists","parameters":{"a":1,"type":"object"}}}]})");
}

// One failing answer: the status to send, the body to send, and the status as the error text
// spells it, reason phrase included.
struct StatusRow {
    int status;
    std::string body;
    std::string status_text;
};

// Any non-success status becomes a Kind::Llm error carrying the status and the raw body, plus
// exactly one Error event on quorvell::llm. 599 has no standard reason phrase and shows as
// "<unknown status code>". The empty 404 body leaves both texts ending in ": " and " - ".
TEST(LlmClient, StatusOutsideSuccessIsAnLlmErrorWithItsBody) {
    const StatusRow rows[] = {
        {404, "", "404 Not Found"},
        {503, "model is loading", "503 Service Unavailable"},
        {599, "odd", "599 <unknown status code>"},
    };
    for (const auto& row : rows) {
        RawHttpServer server(test::answer_each(test::response(row.status, row.body)));
        auto client = make_client(server.url("/v1/chat/completions"));
        log::Capture capture;

        auto result = run_chat(client, {user_message("hi")});
        ASSERT_FALSE(result.has_value()) << row.status;
        EXPECT_EQ(result.error().kind(), AppError::Kind::Llm);
        EXPECT_EQ(result.error().text(), "Request failed with status " + row.status_text + ": " + row.body);
        auto events = capture.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].level, log::Level::Error);
        EXPECT_EQ(events[0].target, "quorvell::llm");
        EXPECT_EQ(events[0].message, "LLM request failed: " + row.status_text + " - " + row.body);
    }
}

// A 200 answer that does not decode gives one fixed error text and no log line. This holds whether
// usage is missing, the body is not JSON, or valid JSON is followed by trailing text.
TEST(LlmClient, UnreadableSuccessAnswersFailWithoutALogLine) {
    const std::string lacking_usage =
        R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[]})";
    const std::string bodies[] = {lacking_usage, "not json", std::string(kCompletion) + " x"};
    for (const auto& body : bodies) {
        RawHttpServer server(test::answer_each(test::response(200, body)));
        auto client = make_client(server.url("/v1/chat/completions"));
        log::Capture capture;

        auto result = run_chat(client, {user_message("hi")});
        ASSERT_FALSE(result.has_value()) << body;
        EXPECT_EQ(result.error().kind(), AppError::Kind::Llm);
        EXPECT_EQ(result.error().text(), "Failed to parse LLM response: error decoding response body");
        EXPECT_TRUE(capture.events().empty());
    }

    // The body ends before its announced length: a failed read, not a decoding failure.
    RawHttpServer cut(test::answer_and_close("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"id\":"));
    // The body is shorter than Content-Length and the server closes, so the failure comes from
    // reading, not decoding. The error keeps the same prefix with a different detail, and it is
    // not logged either.
    auto client = make_client(cut.url("/v1/chat/completions"));
    log::Capture capture;
    auto result = run_chat(client, {user_message("hi")});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), AppError::Kind::Llm);
    EXPECT_TRUE(result.error().text().starts_with("Failed to parse LLM response: ")) << result.error().text();
    EXPECT_NE(result.error().text(), "Failed to parse LLM response: error decoding response body");
    EXPECT_TRUE(capture.events().empty());
}

// A one-second limit against a server that never answers gives Kind::Timeout and one Error event.
// The log says "timeout after" while the error says "timed out after".
TEST(LlmClient, AnswerThatNeverComesTimesOut) {
    RawHttpServer server(test::never_answer());
    auto client = make_client(server.url("/v1/chat/completions"), 1);
    log::Capture capture;

    auto result = run_chat(client, {user_message("hi")});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), AppError::Kind::Timeout);
    EXPECT_EQ(result.error().display(), "Timeout error: LLM request timed out after 1s");
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"LLM request timeout after 1s"}));
    EXPECT_TRUE(capture.contains(log::Level::Error, "quorvell::llm", "LLM request timeout after 1s"));
}

// A zero timeout counts as already elapsed rather than as no limit, so the call fails as a timeout
// with "0s" in both texts.
TEST(LlmClient, ZeroTimeoutHasElapsedBeforeSending) {
    RawHttpServer server(test::never_answer());
    auto client = make_client(server.url("/v1/chat/completions"), 0);
    log::Capture capture;

    auto result = run_chat(client, {user_message("hi")});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), AppError::Kind::Timeout);
    EXPECT_EQ(result.error().text(), "LLM request timed out after 0s");
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"LLM request timeout after 0s"}));
}

// The refused port surfaces as Kind::Http with the underlying HTTP error kept, and that error
// reports is_connect(). The single log event embeds that error's own display text.
TEST(LlmClient, RefusedConnectionIsAnHttpError) {
    auto client = make_client(fmt::format("http://127.0.0.1:{}/v1/chat/completions", test::refused_port()));
    log::Capture capture;

    auto result = run_chat(client, {user_message("hi")});
    ASSERT_FALSE(result.has_value());
    ASSERT_EQ(result.error().kind(), AppError::Kind::Http);
    ASSERT_NE(result.error().http_error(), nullptr);
    EXPECT_TRUE(result.error().http_error()->is_connect());
    EXPECT_TRUE(result.error().display().starts_with("HTTP request error: ")) << result.error().display();
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Error);
    EXPECT_EQ(events[0].target, "quorvell::llm");
    EXPECT_EQ(events[0].message, "LLM request error: " + result.error().http_error()->display());
}

// An endpoint that cannot be parsed as a URL also fails as Kind::Http, with one log line of the
// same form and no server involved.
TEST(LlmClient, UnusableEndpointFailsBeforeSending) {
    auto client = make_client("not a url");
    log::Capture capture;
    auto result = run_chat(client, {user_message("hi")});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), AppError::Kind::Http);
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"LLM request error: " + result.error().http_error()->display()}));
}

}  // namespace
}  // namespace quorvell
