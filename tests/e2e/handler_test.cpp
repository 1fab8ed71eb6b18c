// The chat handler end to end: body rejections, authorization, bypass header, summary line,
// bypass road, the local forward and non-streaming fast routing.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "error/app_error.hpp"
#include "support/gateway.hpp"
#include "types/chat_json.hpp"

namespace quorvell::e2e {
namespace {

using test::chat_body;
using test::completion_json;
using test::GatewayTest;
using test::kChainRest;
using test::kLocalModel;
using test::kSeconds;
using test::kServer;
using test::MockReply;
using test::raw_post;
using test::RawResponse;
using test::re_escape;
using test::Received;
using test::refused_port;

using log::Level;

// What the gateway forwards: the client's request written anew from the record.
std::string rewritten(std::string_view client_body) {
    // Parses and re-serializes the client body, so the expected forward is whatever the writer
    // produces from the parsed record, not the client's exact bytes. When parsing fails, the test
    // is flagged and an empty string is returned instead of dereferencing an empty result.
    auto parsed = read_chat_request(client_body);
    EXPECT_TRUE(parsed.has_value());
    return parsed ? write_chat_request(*parsed) : std::string();
}

// Builds the whole JSON error body the gateway sends for an upstream failure carrying this text,
// so the tests below can compare complete bodies instead of single fields.
std::string upstream_error_body(std::string text) { return AppError::upstream(std::move(text)).body(); }

// Adds nothing to GatewayTest. It only names the suite, so each test starts from the fixture's
// config, its local and remote mock back ends and its log capture.
class HandlerTest : public GatewayTest {};

// Each case posts one body with one content-type, or with none, and checks the status. Rejected
// cases must get a fixed plain-text body and must move neither the processed counter nor the
// summary-line count.
TEST_F(HandlerTest, RejectedBodiesAreAnsweredAsPlainTextAndNeitherCountedNorLogged) {
    // The mock always answers 200, so every accepted case, which names the local model, completes
    // normally.
    local.always(MockReply::json(200, completion_json("hi", 1, 1)));
    const std::string ok = chat_body(kLocalModel, {"hello"});
    // A truncated array is a syntax error and expects 400. A message whose content is a number
    // parses as JSON but has the wrong shape, and expects 422.
    const std::string syntax_error = R"({"model":"m","messages":[)";
    const std::string data_error = R"({"model":"m","messages":[{"role":"user","content":7}]})";

    struct Case {
        std::string content_type;  // empty: no content-type header at all
        std::string body;
        int status;
        std::string text;  // empty: accepted
    };
    // Every media-type rejection shares this exact text, whatever the reason for the mismatch.
    const std::string unsupported = "Expected request with `Content-Type: application/json`";
    // Rejected: a missing header, a non-JSON type, a bare type without a subtype, or a parameter
    // with bytes outside ASCII. Accepted: any letter case, a charset parameter, a +json suffix,
    // and valid JSON followed by extra bytes. The 400 and 422 texts take the parser's own error
    // display, so they follow its wording.
    const std::vector<Case> cases = {
        {"", ok, 415, unsupported},
        {"text/plain", ok, 415, unsupported},
        {"text/plain; charset=utf-8", ok, 415, unsupported},
        {"application", ok, 415, unsupported},
        {"application/xml", ok, 415, unsupported},
        {"application/json; charset=\xC3\xA9", ok, 415, unsupported},
        {"application/json", syntax_error, 400,
         "Failed to parse the request body as JSON: " + read_chat_request(syntax_error).error().display()},
        {"application/json", data_error, 422,
         "Failed to deserialize the JSON body into the target type: " + read_chat_request(data_error).error().display()},
        {"application/json", ok + " trailing bytes are not examined", 200, ""},
        {"application/json; charset=utf-8", ok, 200, ""},
        {"APPLICATION/Json", ok, 200, ""},
        {"application/vnd.chat+json", ok, 200, ""},
    };
    // Counts the cases with an empty text. The two checks after the loop compare this count with
    // the stats and the log, so rejections must add to neither.
    std::uint64_t accepted = 0;
    for (const auto& c : cases) {
        std::vector<net::Header> headers;
        // An empty content_type means the header is left out entirely, which is not the same as
        // sending an empty value.
        if (!c.content_type.empty()) headers.push_back({"content-type", c.content_type});
        RawResponse answer = raw_post(port(), "/v1/chat/completions", c.body, headers);
        // The streamed message names the header and the body, so a failure shows which case broke.
        EXPECT_EQ(answer.status, c.status) << c.content_type << " " << c.body;
        // Accepted cases only count toward the totals. Their bodies are the back end's answer,
        // which the test does not check here.
        if (c.text.empty()) {
            ++accepted;
            continue;
        }
        EXPECT_EQ(answer.body, c.text);
        // Each rejection declares its body as UTF-8 plain text, not JSON.
        EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
    }
    // Only accepted requests are counted as processed. Rejected ones never get that far.
    EXPECT_EQ(stats()["requests_processed"], accepted);
    EXPECT_EQ(lines_starting("Chat completion request:").size(), accepted);
}

// The limit is 2 * 1024 * 1024 = 2,097,152 bytes. A body of exactly that size is served, and one
// byte more is refused with 413 and plain text.
TEST_F(HandlerTest, BodyLimitIsTwoMebibytes) {
    local.always(MockReply::json(200, completion_json("hi", 1, 1)));
    const std::size_t limit = 2'097'152;
    std::string exact = chat_body(kLocalModel, {"hello"});
    // Pads the valid body with trailing spaces up to the limit. The earlier test shows that bytes
    // after the JSON value are not examined, so the body stays acceptable.
    exact.resize(limit, ' ');
    EXPECT_EQ(chat(exact).status, 200);

    RawResponse over = chat(exact + " ");
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(over.header("content-type"), "text/plain; charset=utf-8");
    // Only the body of exactly the limit is counted; the 413 is not.
    EXPECT_EQ(stats()["requests_processed"], 1u);
}

// Only the value "true", in any letter case, selects the bypass. Near misses such as "1", "yes",
// "tru" or "truee" take the pipeline road instead.
TEST_F(HandlerTest, BypassHeaderNeedsExactlyTrueInAnyCase) {
    remote.always(MockReply::json(200, completion_json("remote", 1, 1)));
    // The classification call of the pipeline road fails, so the keywords decide (UNKNOWN).
    local.always(MockReply::json(500, R"({"error":"down"})"));
    // With no fast-routing intents, a non-bypass request for gpt-x goes to the pipeline road,
    // which writes exactly one Intent line.
    config.routing.fast_local_intents.clear();
    struct Case {
        const char* value;
        bool bypass;
    };
    // These cases yield three bypasses and four pipeline requests.
    const Case cases[] = {{"true", true}, {"TRUE", true}, {"tRuE", true}, {"yes", false},
                          {"1", false},   {"truee", false}, {"tru", false}};
    std::uint64_t bypassed = 0;
    for (const auto& c : cases) {
        // Clearing the capture per case makes the count of Intent lines apply to this request
        // alone.
        capture.clear();
        RawResponse answer = chat(chat_body("gpt-x", {"hello there"}), {{"x-quorvell-bypass", c.value}});
        EXPECT_EQ(answer.status, 200) << c.value;
        // fmt formats the bool as true or false, which matches how the summary line prints the
        // bypass flag.
        EXPECT_TRUE(logged(Level::Info, fmt::format("Chat completion request: model=gpt-x, messages=1, stream=false, "
                                                    "bypass={}",
                                                    c.bypass)))
            << c.value;
        // Only the pipeline road asks the local model to classify.
        EXPECT_EQ(lines_starting("Intent: ").size(), c.bypass ? 0u : 1u) << c.value;
        // After the loop this holds 3, the expected value of remote.bypass_requests.
        bypassed += c.bypass ? 1 : 0;
    }
    EXPECT_EQ(stats()["remote"]["bypass_requests"], bypassed);
}

// The bypass road posts the rewritten request to the remote /v1/chat/completions with the client's
// authorization and never contacts the local model. Its usage is booked under the bypass counters
// and per_model, not under remote.requests.
TEST_F(HandlerTest, BypassRoadForwardsTheRewrittenRequestAndCountsItsUsage) {
    remote.always(MockReply::json(200, completion_json("remote", 10, 5)));
    // Extra parameters, including an unknown nested key, check that the forward equals the
    // writer's rendering of the parsed record.
    const std::string body = chat_body("gpt-x", {"what does this do"},
                                       R"("temperature":0.5,"max_tokens":64,"unknown_key":{"a":1})");
    RawResponse answer = chat(body, {{"x-quorvell-bypass", "true"}, {"authorization", "Bearer sk-1"}});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, completion_json("remote", 10, 5));

    ASSERT_EQ(remote.received().size(), 1u);
    const Received sent = remote.received()[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.path, "/v1/chat/completions");
    EXPECT_EQ(sent.body, rewritten(body));
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_EQ(sent.header("authorization"), "Bearer sk-1");
    // No classification call is made, because the bypass skips the pipeline entirely.
    EXPECT_TRUE(local.received().empty());

    const auto s = stats();
    EXPECT_EQ(s["remote"]["bypass_requests"], 1u);
    EXPECT_EQ(s["remote"]["input_tokens"], 10u);
    EXPECT_EQ(s["remote"]["output_tokens"], 5u);
    // The bypass is kept apart from pipeline remote traffic: remote.requests stays at zero.
    EXPECT_EQ(s["remote"]["requests"], 0u);
    // total_tokens is the sum 10 + 5 = 15, and the bypass is counted as one non-stream request for
    // the model the client named.
    EXPECT_EQ(s["per_model"]["gpt-x"],
              nlohmann::json::parse(R"({"input_tokens":10,"output_tokens":5,"requests":1,"stream_requests":0,"total_tokens":15})"));
    // The bypass road writes no line of its own.
    EXPECT_EQ(capture.messages(kServer).size(), 1u);
}

// The bypass relays the remote status and body as they are, whether the status is an error or the
// body is not JSON. It sends its own single application/json content-type and passes on no request
// identifier.
TEST_F(HandlerTest, BypassRoadPassesErrorStatusesAndOtherBodiesUnchanged) {
    struct Case {
        MockReply reply;
        std::uint64_t input_tokens;
    };
    MockReply unauthorized = MockReply::json(401, R"({"error":{"message":"bad key"}})");
    // The remote's own content-type and extra headers must not reach the client; the answer still
    // carries one application/json header.
    unauthorized.headers = {{"content-type", "text/plain"}, {"x-request-id", "req-9"}, {"x-other", "1"}};
    // Usage is counted whenever the body carries it, even with an error status. For example, the
    // 503 adds 4 input tokens, while the 401 and the non-JSON body add 0.
    const Case cases[] = {
        {unauthorized, 0},
        {MockReply::json(200, "plain words, not JSON"), 0},
        {MockReply::json(503, R"({"usage":{"prompt_tokens":4,"completion_tokens":2}})"), 4},
    };
    // Running totals: after the three cases, input_tokens is 0 + 0 + 4 = 4 and bypass_requests is
    // 3, so every relayed answer counts as a bypass.
    std::uint64_t input_tokens = 0;
    std::uint64_t count = 0;
    for (const auto& c : cases) {
        remote.always(c.reply);
        RawResponse answer = chat(chat_body("gpt-x", {"hi"}), {{"x-quorvell-bypass", "true"}});
        EXPECT_EQ(answer.status, c.reply.status);
        EXPECT_EQ(answer.body, c.reply.body);
        // Exactly one content-type header is expected, so the remote's text/plain is not added
        // beside the gateway's own.
        EXPECT_EQ(answer.header_count("content-type"), 1u);
        EXPECT_EQ(answer.header("content-type"), "application/json");
        EXPECT_FALSE(answer.header("x-request-id"));
        EXPECT_FALSE(answer.header("x-other"));
        EXPECT_FALSE(answer.header("x-quorvell-request-id"));
        input_tokens += c.input_tokens;
        ++count;
        const auto s = stats();
        EXPECT_EQ(s["remote"]["bypass_requests"], count);
        EXPECT_EQ(s["remote"]["input_tokens"], input_tokens);
    }
}

// Remote connection refused on the bypass road: the client gets a 502 JSON error, no Error line is
// written, and the request counts as processed but not as a bypass.
TEST_F(HandlerTest, BypassRoadFailureIsA502WithoutALogLine) {
    // refused_port gives a local port with no listener, so the connect fails right away instead of
    // timing out.
    const std::uint16_t closed = refused_port();
    config.server.upstream_url = fmt::format("http://127.0.0.1:{}/v1", closed);
    RawResponse answer = chat(chat_body("gpt-x", {"hi"}), {{"x-quorvell-bypass", "true"}});
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.header("content-type"), "application/json");
    // The error text names the full URL, which is upstream_url with /chat/completions appended.
    EXPECT_EQ(answer.body, upstream_error_body(fmt::format(
                               "Failed to call upstream: error sending request for url "
                               "(http://127.0.0.1:{}/v1/chat/completions)",
                               closed)));
    EXPECT_TRUE(lines(Level::Error).empty());
    const auto s = stats();
    EXPECT_EQ(s["requests_processed"], 1u);
    EXPECT_EQ(s["remote"]["bypass_requests"], 0u);
    // A failed bypass books no usage under any model, so per_model stays an empty object.
    EXPECT_EQ(s["per_model"], nlohmann::json::object());
}

// On the bypass road the authorization header is forwarded to the remote when its value is
// printable. A non-printable value is dropped without failing the request, and an empty value is
// forwarded as empty.
TEST_F(HandlerTest, AuthorizationGoesOnlyToTheRemoteEndpointAndOnlyWhenPrintable) {
    remote.always(MockReply::json(200, completion_json("remote", 1, 1)));
    struct Case {
        const char* value;
        std::optional<std::string> sent;
    };
    const Case cases[] = {
        {"Bearer sk-1", "Bearer sk-1"},
        {"Bearer \xC3\xA9", std::nullopt},
        {"", ""},
    };
    for (const auto& c : cases) {
        capture.clear();
        // Recording the count first lets each case check for exactly one new remote request,
        // because the received list grows across cases.
        const std::size_t before = remote.received().size();
        chat(chat_body("gpt-x", {"hi"}), {{"x-quorvell-bypass", "true"}, {"authorization", c.value}});
        ASSERT_EQ(remote.received().size(), before + 1);
        // header() gives an optional, so nullopt means the header was absent and "" means it was
        // present but empty.
        EXPECT_EQ(remote.received().back().header("authorization"), c.sent) << c.value;
        // Each case is still logged once, including the one whose authorization was dropped.
        EXPECT_EQ(lines_starting("Chat completion request: model=gpt-x").size(), 1u);
    }
}

// Naming the local model sends the request to the local back end with no authorization and no
// fitting. It is counted under llm and per_model and logs a single completion line.
TEST_F(HandlerTest, LocalModelNamedGoesToTheLocalModelWithoutAuthorization) {
    local.always(MockReply::json(200, completion_json("local", 12, 7)));
    // A history that fast routing would cut: a request naming the local model is never fitted.
    config.llm.max_context = 100;
    const std::string body = chat_body(kLocalModel, {std::string(400, 'a'), "list the files"});
    RawResponse answer = chat(body, {{"authorization", "Bearer sk-1"}});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, completion_json("local", 12, 7));
    ASSERT_EQ(local.received().size(), 1u);
    EXPECT_EQ(local.received()[0].path, "/v1/chat/completions");
    EXPECT_EQ(local.received()[0].body, rewritten(body));
    EXPECT_FALSE(local.received()[0].header("authorization"));
    // No Fast routing line appears, because fast routing does not apply when the client already
    // names the local model.
    EXPECT_TRUE(lines_starting("Fast routing").empty());
    const auto s = stats();
    EXPECT_EQ(s["llm"]["requests"], 1u);
    EXPECT_EQ(s["llm"]["input_tokens"], 12u);
    EXPECT_EQ(s["llm"]["output_tokens"], 7u);
    EXPECT_EQ(s["per_model"][std::string(kLocalModel)]["requests"], 1u);
    // kSeconds goes into the pattern so the line matches whatever elapsed time was logged.
    EXPECT_EQ(lines_matching(fmt::format(R"(Local LLM complete \(model=local-q4 elapsed={}\))", kSeconds)).size(), 1u);
}

// The local forward relays the back end's status and body and replaces its headers with a single
// application/json content-type. llm.requests grows only for JSON bodies, and a usage field adds
// only when it is an integer.
TEST_F(HandlerTest, LocalForwardAnswersWithTheBackEndsStatusAndBodyOnly) {
    struct Case {
        MockReply reply;
        std::uint64_t requests;  // cumulative llm.requests
        std::uint64_t prompt;    // cumulative llm.input_tokens
        std::uint64_t completion;
    };
    MockReply plain = MockReply::json(200, "not JSON at all");
    plain.headers = {{"content-type", "text/plain"}, {"x-request-id", "r-1"}};
    // Cumulative totals: the non-JSON body adds nothing. The 503 JSON error adds one request and
    // no tokens. prompt_tokens 12.0 is not an integer and adds 0, while completion_tokens adds 7.
    const Case cases[] = {
        {plain, 0, 0, 0},
        {MockReply::json(503, R"({"error":{"message":"loading"}})"), 1, 0, 0},
        {MockReply::json(200, R"({"usage":{"prompt_tokens":12.0,"completion_tokens":7}})"), 2, 0, 7},
    };
    for (const auto& c : cases) {
        // The capture is cleared so that exactly one completion line is expected per case,
        // including the error and non-JSON ones.
        capture.clear();
        local.always(c.reply);
        RawResponse answer = chat(chat_body(kLocalModel, {"hi"}));
        EXPECT_EQ(answer.status, c.reply.status);
        EXPECT_EQ(answer.body, c.reply.body);
        EXPECT_EQ(answer.header_count("content-type"), 1u);
        EXPECT_EQ(answer.header("content-type"), "application/json");
        EXPECT_FALSE(answer.header("x-request-id"));
        EXPECT_EQ(lines_matching(fmt::format(R"(Local LLM complete \(model=local-q4 elapsed={}\))", kSeconds)).size(),
                  1u);
        const auto s = stats();
        EXPECT_EQ(s["llm"]["requests"], c.requests);
        EXPECT_EQ(s["llm"]["input_tokens"], c.prompt);
        EXPECT_EQ(s["llm"]["output_tokens"], c.completion);
    }
}

// A local forward that cannot be sent ends in a 502 UPSTREAM_ERROR and writes exactly one Error
// line with connect and timeout flags. No completion line is written and nothing is counted.
TEST_F(HandlerTest, LocalForwardFailuresAreLoggedAnd502) {
    struct Case {
        std::string endpoint;
        std::string line_rest;  // after "connect=...): "
        std::string message_prefix;
    };
    const std::uint16_t closed = refused_port();
    const std::string refused_url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", closed);
    // With the refused port, the connect fails (connect=true) and the line repeats the URL and the
    // error chain. With "not a url", the request cannot even be built (connect=false) and the
    // message starts with builder error.
    const Case cases[] = {
        {refused_url,
         fmt::format("connect=true timeout=false\\): error sending request for url \\({}\\){}", re_escape(refused_url),
                     kChainRest),
         "Failed to call local LLM: error sending request for url (" + refused_url + ")"},
        {"not a url", "connect=false timeout=false\\): builder error.*", "Failed to call local LLM: builder error"},
    };
    for (const auto& c : cases) {
        config.llm.endpoint = c.endpoint;
        // start() follows the endpoint change, so the gateway runs with this case's endpoint.
        start();
        capture.clear();
        RawResponse answer = chat(chat_body(kLocalModel, {"hi"}));
        EXPECT_EQ(answer.status, 502);
        auto body = nlohmann::json::parse(answer.body);
        EXPECT_EQ(body["error"]["code"], "UPSTREAM_ERROR");
        // A prefix match is used because the message may carry more detail after it, as the
        // builder case's open-ended pattern shows.
        EXPECT_TRUE(body["error"]["message"].get<std::string>().starts_with("Upstream error: " + c.message_prefix))
            << body;
        const auto errors = lines(Level::Error);
        ASSERT_EQ(errors.size(), 1u);
        // line_rest is already a regex fragment with escaped parentheses, so it is inserted as is
        // after the elapsed part.
        EXPECT_EQ(lines_matching(fmt::format(R"(Local LLM failed \(model=local-q4 elapsed={} {})", kSeconds, c.line_rest))
                      .size(),
                  1u)
            << errors[0];
        EXPECT_TRUE(lines_starting("Local LLM complete").empty());
        EXPECT_EQ(stats()["llm"]["requests"], 0u);
    }
}

// A 1-second upstream timeout against a head delayed by 3000 ms makes the local forward time out.
// It then writes one Error line with timeout=true, answers 502 and counts nothing.
TEST_F(HandlerTest, LocalForwardTimeOutIsLoggedAsSuch) {
    config.server.upstream_timeout_secs = 1;
    MockReply slow = MockReply::json(200, completion_json("late", 1, 1));
    slow.head_delay = std::chrono::milliseconds(3000);
    local.always(slow);
    RawResponse answer = chat(chat_body(kLocalModel, {"hi"}));
    EXPECT_EQ(answer.status, 502);
    const auto errors = lines(Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("timeout=true): "), std::string::npos) << errors[0];
    EXPECT_EQ(stats()["llm"]["requests"], 0u);
}

// A whole answer whose body breaks off is a failed read on every whole-answer road: a 502 with
// the road's read text, no line of the road's own and nothing counted.
TEST_F(HandlerTest, WholeAnswerBodyThatBreaksOffIsAFailedRead) {
    // Clearing the fast-routing intents sends the gpt-x case without bypass to the pipeline road,
    // not to the local model.
    config.routing.fast_local_intents.clear();
    // A partial JSON event with cut set makes the mock close the connection before the body is
    // complete.
    MockReply broken = MockReply::sse({{std::chrono::milliseconds(0), R"({"usage":{"prompt_tokens":1,)"}});
    broken.cut = true;
    struct Case {
        std::string name;
        std::string model;
        std::vector<net::Header> headers;
        bool remote_breaks;
        std::string message;
    };
    // The bypass and pipeline roads break on the remote and report the upstream read text. The
    // local road breaks on the local back end and reports the local LLM read text.
    const std::vector<Case> cases = {
        {"bypass", "gpt-x", {{"x-quorvell-bypass", "true"}}, true,
         "Upstream error: Failed to read upstream response: request or response body error for url "},
        {"local", std::string(kLocalModel), {}, false,
         "Upstream error: Failed to read local LLM response: request or response body error for url "},
        {"pipeline", "gpt-x", {}, true,
         "Upstream error: Failed to read upstream response: request or response body error for url "},
    };
    for (const auto& c : cases) {
        capture.clear();
        // The pipeline's classification call fails, so the keywords decide and the request goes on.
        local.always(c.remote_breaks ? MockReply::json(500, R"({"error":"no classifier"})") : broken);
        remote.always(broken);
        RawResponse answer = chat(chat_body(c.model, {"why does this crash"}), c.headers);
        EXPECT_EQ(answer.status, 502) << c.name;
        auto body = nlohmann::json::parse(answer.body);
        EXPECT_EQ(body["error"]["code"], "UPSTREAM_ERROR") << c.name;
        EXPECT_TRUE(body["error"]["message"].get<std::string>().starts_with(c.message)) << c.name << ": " << body;
        // A broken-off body writes no Error line on any road, unlike a local forward that cannot
        // connect.
        EXPECT_TRUE(lines(Level::Error).empty()) << c.name << ": " << testing::PrintToString(lines(Level::Error));
        EXPECT_TRUE(lines_starting("Local LLM complete").empty()) << c.name;
    }
    // Across all three failed reads nothing is counted: no bypass, remote or llm request, and no
    // per_model entry.
    const auto s = stats();
    EXPECT_EQ(s["remote"]["bypass_requests"], 0u);
    EXPECT_EQ(s["remote"]["requests"], 0u);
    EXPECT_EQ(s["llm"]["requests"], 0u);
    EXPECT_EQ(s["per_model"], nlohmann::json::object());
}

// Ten user messages of 250 bytes each cost 450 against 2 * 750 = 1500: the newest three fit.
std::vector<std::string> ten_messages(std::size_t size) {
    // Each text starts with its index and the phrase "list the files", then is padded with dots to
    // exactly size bytes. Because of the index, no two messages are equal.
    std::vector<std::string> texts;
    for (int i = 0; i < 10; ++i) {
        std::string text = fmt::format("message {} ", i);
        text += "list the files ";
        text.resize(size, '.');
        texts.push_back(text);
    }
    return texts;
}

// The fast route sends only the newest messages that fit, under the local model's name and without
// authorization. The remote is never called.
TEST_F(HandlerTest, FastRoutingSendsTheFittedHistoryToTheLocalModel) {
    config.llm.max_context = 1000;
    local.always(MockReply::json(200, completion_json("local", 3, 2)));
    const auto texts = ten_messages(250);
    const std::string body = chat_body("gpt-x", texts, R"("temperature":0.25)");
    RawResponse answer = chat(body, {{"authorization", "Bearer sk-1"}});
    EXPECT_EQ(answer.status, 200);

    // Exactly one local request arrives, so no separate classification call is made here.
    ASSERT_EQ(local.received().size(), 1u);
    EXPECT_FALSE(local.received()[0].header("authorization"));
    ChatCompletionRequest expected = *read_chat_request(body);
    expected.model = std::string(kLocalModel);
    // Dropping the oldest 7 of the 10 messages leaves the newest 3, matching "messages 3/10" in
    // the log line.
    expected.messages.erase(expected.messages.begin(), expected.messages.begin() + 7);
    EXPECT_EQ(local.received()[0].body, write_chat_request(expected));
    EXPECT_TRUE(logged(Level::Info, "Fast routing (non-stream): intent=SHELL conf=0.80 \u2192 local LLM, messages 3/10"));
    EXPECT_TRUE(remote.received().empty());
    EXPECT_EQ(stats()["per_model"][std::string(kLocalModel)]["requests"], 1u);
}

// When fitting keeps no message, the fast route logs a fallback and the pipeline road takes over.
// The classifier fails, the keywords give SHELL, and remote_only_intents sends the request to the
// remote with its full history.
TEST_F(HandlerTest, FastRoutingThatKeepsNoQuestionFallsBackToThePipelineRoad) {
    config.llm.max_context = 1000;
    config.routing.remote_only_intents = {"SHELL"};
    local.always(MockReply::json(500, R"({"error":"no classification"})"));
    remote.always(MockReply::json(200, completion_json("remote", 1, 1)));

    struct Case {
        std::string body;
        std::string line;
    };
    // A 1600-byte system prompt followed by a short question: even the short question cannot be
    // kept, so both messages are reported as over the budget.
    const std::string big_system = fmt::format(R"({{"model":"gpt-x","messages":[{{"role":"system","content":"{}"}},)"
                                               R"({{"role":"user","content":"list the files"}}]}})",
                                               std::string(1600, 's'));
    const Case cases[] = {
        {chat_body("gpt-x", ten_messages(2000)),
         "Fast routing (non-stream): intent=SHELL conf=0.80 \u2014 all 10 messages exceed local budget, falling back"},
        // The system prompt alone fills the budget: no question would be left for the local model.
        {big_system,
         "Fast routing (non-stream): intent=SHELL conf=0.80 \u2014 all 2 messages exceed local budget, falling back"},
    };
    for (const auto& c : cases) {
        capture.clear();
        const std::size_t before = remote.received().size();
        RawResponse answer = chat(c.body, {{"authorization", "Bearer sk-2"}});
        EXPECT_EQ(answer.status, 200);
        EXPECT_TRUE(logged(Level::Info, c.line));
        EXPECT_TRUE(logged(Level::Info, "Intent: SHELL, Route: remote_only, Local: false"));
        ASSERT_EQ(remote.received().size(), before + 1);
        const Received sent = remote.received().back();
        // The fallback forwards every client message with the original model, so no fitting is
        // applied on the pipeline road.
        EXPECT_EQ(read_chat_request(sent.body)->messages.size(), read_chat_request(c.body)->messages.size());
        EXPECT_EQ(read_chat_request(sent.body)->model, "gpt-x");
        EXPECT_EQ(sent.header("authorization"), "Bearer sk-2");
    }
}

// With no fast-routing intents configured, a SHELL request goes straight to the pipeline road and
// writes no Fast routing line.
TEST_F(HandlerTest, NoFastRoutingWithoutConfiguredIntents) {
    config.routing.fast_local_intents.clear();
    config.routing.remote_only_intents = {"SHELL"};
    local.always(MockReply::json(500, R"({"error":"no classification"})"));
    remote.always(MockReply::json(200, completion_json("remote", 1, 1)));
    EXPECT_EQ(chat(chat_body("gpt-x", {"list the files"})).status, 200);
    EXPECT_TRUE(lines_starting("Fast routing").empty());
    EXPECT_EQ(remote.received().size(), 1u);
}

}  // namespace
}  // namespace quorvell::e2e
