// The pure pieces of the chat roads: the line buffer of the stream relay, the usage rules, the
// content-type test, the intent-list test, the budget, the local answer and the probe address.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "server/chat_handler.hpp"
#include "server/local_answer.hpp"
#include "server/probe.hpp"
#include "server/fast_routing.hpp"
#include "server/road_support.hpp"
#include "server/sse_stream.hpp"
#include "server/usage.hpp"

namespace quorvell {
namespace {

std::vector<std::string> feed_all(SseLineBuffer& buffer, const std::vector<std::string>& chunks) {
    std::vector<std::string> lines;
    for (const auto& chunk : chunks) buffer.feed(chunk, [&](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

TEST(SseLineBuffer, RebuildsLinesAcrossChunks) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
        std::string pending;
    };
    const Case cases[] = {
        // Two complete lines and half of a third: the half waits for the next chunk.
        {{"data: a\ndata: b\nda", "ta: c\n"}, {"data: a", "data: b", "data: c"}, ""},
        // CR LF ends a line like LF alone; a lone CR inside a line stays.
        {{"data: a\r\n\r\n", "x\ry\n"}, {"data: a", "", "x\ry"}, ""},
        // A final line without LF is never handed out.
        {{"data: a\n", "data: tail"}, {"data: a"}, "data: tail"},
        // A CR at the end of one chunk and the LF at the start of the next.
        {{"data: a\r", "\n"}, {"data: a"}, ""},
        {{"", "\n", "\n"}, {"", ""}, ""},
    };
    for (const auto& c : cases) {
        SseLineBuffer buffer;
        EXPECT_EQ(feed_all(buffer, c.chunks), c.lines);
        EXPECT_EQ(buffer.pending(), c.pending);
    }
}

TEST(SseLineBuffer, DropsAnUnfinishedRestBeyondTheBound) {
    SseLineBuffer kept;
    const std::string at_bound(SseLineBuffer::kMaxPending, 'x');
    EXPECT_TRUE(feed_all(kept, {"done\n" + at_bound}) == std::vector<std::string>{"done"});
    EXPECT_EQ(kept.pending().size(), SseLineBuffer::kMaxPending);
    EXPECT_EQ(feed_all(kept, {"\n"}), std::vector<std::string>{at_bound});

    // One byte more is thrown away: the next LF completes only what arrived afterwards.
    SseLineBuffer dropped;
    EXPECT_TRUE(feed_all(dropped, {at_bound, "y"}).empty());
    EXPECT_TRUE(dropped.pending().empty());
    EXPECT_EQ(feed_all(dropped, {"data: tail\n"}), std::vector<std::string>{"data: tail"});
}

TEST(UsageRule, TakesOnlyPlainNonNegativeIntegers) {
    struct Case {
        const char* body;
        std::optional<TokenUsage> usage;
    };
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const Case cases[] = {
        {R"({"usage":{"prompt_tokens":10,"completion_tokens":5}})", TokenUsage{10, 5}},
        {R"({"usage":{"prompt_tokens":12.0,"completion_tokens":7}})", TokenUsage{0, 7}},
        {R"({"usage":{"prompt_tokens":1e2,"completion_tokens":-1}})", TokenUsage{0, 0}},
        {R"({"usage":{"prompt_tokens":"3","completion_tokens":-0}})", TokenUsage{0, 0}},
        {R"({"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":18446744073709551616}})",
         TokenUsage{max, 0}},
        {R"({"usage":[1,2]})", TokenUsage{0, 0}},
        {R"({"usage":null})", TokenUsage{0, 0}},
        {R"({"error":{"message":"down"}})", TokenUsage{0, 0}},
        {R"([{"usage":{"prompt_tokens":1}}])", TokenUsage{0, 0}},
        {R"("text")", TokenUsage{0, 0}},
        {"not json", std::nullopt},
        {R"({"usage":{}} trailing)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(usage_of_body(c.body), c.usage) << c.body;
}

TEST(UsageRule, StreamLinesCountOnlyWithBothFiguresAndOneAboveZero) {
    struct Case {
        const char* payload;
        std::optional<TokenUsage> usage;
    };
    const Case cases[] = {
        {R"({"usage":{"prompt_tokens":7,"completion_tokens":3}})", TokenUsage{7, 3}},
        {R"({"usage":{"prompt_tokens":12,"completion_tokens":0}})", TokenUsage{12, 0}},
        {R"({"usage":{"prompt_tokens":0,"completion_tokens":0}})", std::nullopt},
        {R"({"usage":{"completion_tokens":4}})", std::nullopt},
        {R"({"usage":{"prompt_tokens":4,"completion_tokens":1.5}})", std::nullopt},
        {R"({"usage":{"prompt_tokens":-4,"completion_tokens":1}})", std::nullopt},
        {R"({"usage":null,"choices":[]})", std::nullopt},
        {R"({"choices":[{"delta":{"content":"hi"}}]})", std::nullopt},
        {"[DONE", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(usage_of_stream_payload(c.payload), c.usage) << c.payload;
}

TEST(ContentType, AcceptsJsonMediaTypesOnly) {
    struct Case {
        const char* value;
        bool json;
    };
    const Case cases[] = {
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"application/json;charset=\"utf-8\"", true},
        {"Application/JSON", true},
        {"application/vnd.api+json", true},
        {"application/problem+JSON; q=1", true},
        {"application/json ", true},
        {"text/plain", false},
        {"text/json", false},
        {"application/xml", false},
        {"application/json+xml", false},
        {"application/jsonx", false},
        {"application", false},
        {"application/", false},
        {"/json", false},
        {"application/json; charset", false},
        {"application/json, text/plain", false},
        {"application/json; a=\"open", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_json_content_type(c.value), c.json) << c.value;
}

TEST(FastRouting, IntentListFoldsAsciiLettersOnly) {
    struct Case {
        std::vector<std::string> list;
        Intent intent;
        bool in_list;
    };
    const Case cases[] = {
        {{"shell"}, Intent::SHELL, true},
        {{"META", "Simple_Code"}, Intent::SIMPLE_CODE, true},
        {{" SHELL"}, Intent::SHELL, false},
        {{"SHELL "}, Intent::SHELL, false},
        {{"SIMPLECODE"}, Intent::SIMPLE_CODE, false},
        {{"\xC5\xBF" "hell"}, Intent::SHELL, false},  // LATIN SMALL LETTER LONG S is no 's'
        {{}, Intent::UNKNOWN, false},
        {{"unknown"}, Intent::UNKNOWN, true},
    };
    for (const auto& c : cases) EXPECT_EQ(intent_in_list(c.list, c.intent), c.in_list) << c.list.size();
}

TEST(FastRouting, ConfidenceMustReachTheThreshold) {
    RoutingConfig routing;  // SHELL and META, threshold 0.8
    IntentClassification shell{Intent::SHELL, 0.8f, "", std::nullopt};
    EXPECT_TRUE(fast_routing_applies(routing, shell));
    shell.confidence = 0.79f;
    EXPECT_FALSE(fast_routing_applies(routing, shell));
    shell.confidence = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(fast_routing_applies(routing, shell));
    shell.confidence = 0.95f;
    routing.confidence_threshold = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(fast_routing_applies(routing, shell));
    routing.confidence_threshold = 0.8f;
    routing.fast_local_intents.clear();
    EXPECT_FALSE(fast_routing_applies(routing, shell));
}

TEST(FastRouting, BudgetIsThreeQuartersAndSaturates) {
    EXPECT_EQ(fast_routing_budget(8192), 6144u);
    EXPECT_EQ(fast_routing_budget(10), 7u);
    EXPECT_EQ(fast_routing_budget(0), 0u);
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(fast_routing_budget(max), max / 4);
    EXPECT_EQ(fast_routing_budget(max / 3 + 1), max / 4);
}

ChatMessage message(Role role, std::string text) {
    ChatMessage m;
    m.role = role;
    m.content = MessageContent::make_text(std::move(text));
    return m;
}

TEST(FastRouting, AFittingWithoutAQuestionIsNoFitting) {
    const std::vector<ChatMessage> conversation = {message(Role::system, std::string(2000, 's')),
                                                   message(Role::user, "list the files")};
    // 3/4 of 1000 is 750, so 1500 bytes: the system prompt alone exceeds it.
    EXPECT_FALSE(fit_for_local_model(conversation, fast_routing_budget(1000)).has_value());
    auto fitted = fit_for_local_model(conversation, fast_routing_budget(8192));
    ASSERT_TRUE(fitted.has_value());
    EXPECT_EQ(*fitted, conversation);
    EXPECT_FALSE(fit_for_local_model({}, 100).has_value());
}

ChatCompletionRequest request_for(std::string model, std::vector<ChatMessage> messages) {
    ChatCompletionRequest request;
    request.model = std::move(model);
    request.messages = std::move(messages);
    return request;
}

TEST(FastRouting, DecisionCoversEveryVerdict) {
    Config config;  // fast-local SHELL and META at 0.8; max_context 8192
    config.llm.model = "local";
    const ChatMessage shell = message(Role::user, "list the files");  // SHELL at 0.8
    const ChatMessage big_system = message(Role::system, std::string(20'000, 's'));
    struct Case {
        std::string name;
        ChatCompletionRequest request;
        FastRouting::Verdict verdict;
        std::size_t kept;
    };
    const Case cases[] = {
        {"names the local model", request_for("local", {shell}), FastRouting::Verdict::NotTried, 0},
        {"intent not listed", request_for("gpt", {message(Role::user, "design a plugin system")}),
         FastRouting::Verdict::NotTried, 0},
        {"fits", request_for("gpt", {message(Role::user, "earlier"), shell}), FastRouting::Verdict::ToLocalModel, 2},
        {"no question left", request_for("gpt", {big_system, shell}), FastRouting::Verdict::NothingFits, 0},
    };
    for (const auto& c : cases) {
        const FastRouting decision = decide_fast_routing(config, c.request);
        EXPECT_EQ(decision.verdict, c.verdict) << c.name;
        EXPECT_EQ(decision.fitted.size(), c.kept) << c.name;
        if (c.verdict != FastRouting::Verdict::NotTried) {
            EXPECT_EQ(decision.classification.intent, Intent::SHELL) << c.name;
            EXPECT_EQ(decision.messages_before, c.request.messages.size()) << c.name;
        }
    }

    // Confidence below the threshold: not tried, however well the history would fit.
    config.routing.confidence_threshold = 0.81f;
    EXPECT_EQ(decide_fast_routing(config, request_for("gpt", {shell})).verdict, FastRouting::Verdict::NotTried);
}

TEST(FastRouting, MovingToTheLocalModelKeepsTheClientsHistoryAside) {
    Config config;
    config.llm.model = "local";
    config.llm.max_context = 1000;  // 1,500 bytes: only the newest turn fits
    ChatCompletionRequest request =
        request_for("gpt", {message(Role::user, std::string(1400, 'a')), message(Role::user, "list the files")});
    request.temperature = 0.5f;
    const ChatCompletionRequest original = request;
    FastRouting decision = decide_fast_routing(config, request);
    ASSERT_EQ(decision.verdict, FastRouting::Verdict::ToLocalModel);
    const std::vector<ChatMessage> fitted = decision.fitted;

    EXPECT_EQ(move_to_local_model(config, request, std::move(decision)), original.messages);
    EXPECT_EQ(request.model, "local");
    EXPECT_EQ(request.messages, fitted);
    ASSERT_EQ(request.messages.size(), 1u);
    EXPECT_EQ(request.temperature, original.temperature);
}

TEST(LocalAnswer, IsCompactSortedAndCarriesTheEstimate) {
    Config config;
    config.llm.model = "m\"1";
    EXPECT_EQ(local_answer_body(config, 1700000123, 3),
              R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Task handled locally by QUORVELL.","role":"assistant"}}],"created":1700000123,"id":"quorvell-local","model":"m\"1","object":"chat.completion","usage":{"completion_tokens":8,"prompt_tokens":3,"total_tokens":11}})");

    ChatMessage parts;
    parts.content = MessageContent::make_parts(
        {ContentPart::make_text("ab"), ContentPart::make_image({"http://127.0.0.1/x.png", std::nullopt}),
         ContentPart::make_text("cd")});
    // 7, 3 and 8 bytes give 1 + 0 + 2; "é" is two bytes and gives 0; two parts join to 5 bytes.
    EXPECT_EQ(estimate_prompt_tokens({message(Role::user, "abcdefg"), message(Role::user, "abc"),
                                      message(Role::user, "abcdefgh")}),
              3u);
    EXPECT_EQ(estimate_prompt_tokens({message(Role::user, "\xC3\xA9")}), 0u);
    EXPECT_EQ(estimate_prompt_tokens({parts}), 1u);
}

TEST(ProbeAddress, KeepsTheUrlsPortAndDropsUserInformation) {
    struct Case {
        const char* url;
        const char* address;
    };
    const Case cases[] = {
        {"https://api.example.test/v1", "api.example.test:443"},
        {"https://https://api.example.test/v1", "api.example.test:443"},
        {"http://127.0.0.1:9000/v1", "127.0.0.1:9000"},
        {"https://127.0.0.1:8443", "127.0.0.1:8443"},
        {"http://[::1]:8080/v1", "[::1]:8080"},
        {"https://[::1]/v1", "[::1]:443"},
        {"https://user:secret@api.example.test/v1", "api.example.test:443"},
        {"https://user:secret@127.0.0.1:9000/v1", "127.0.0.1:9000"},
        {"https://api.example.test:/v1", "api.example.test:443"},
        {"api.example.test", "api.example.test:443"},
    };
    for (const auto& c : cases) EXPECT_EQ(probe_address_for(c.url), c.address) << c.url;
}

TEST(ErrorAnswer, CarriesStatusJsonTypeAndBody) {
    AppError error = AppError::upstream("Failed to call upstream: error sending request");
    net::ServerResponse answer = error_response(error);
    EXPECT_EQ(answer.status, 502);
    ASSERT_EQ(answer.headers.size(), 1u);
    EXPECT_EQ(answer.headers[0].name, "content-type");
    EXPECT_EQ(answer.headers[0].value, "application/json");
    EXPECT_EQ(answer.body, error.body());
    EXPECT_EQ(answer.stream, nullptr);
}

}  // namespace
}  // namespace quorvell
