// The back-end reader of whole answers: every field required, integer ranges, no field path, and
// nothing but whitespace after the value.
#include <gtest/gtest.h>

#include <string>

#include "types/chat_json.hpp"

namespace quorvell {
namespace {

constexpr std::string_view kChoice =
    R"({"index":0,"message":{"role":"assistant","content":"SHELL 0.9"},"finish_reason":"stop"})";
constexpr std::string_view kUsage = R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})";

std::string answer(std::string_view choices = "", std::string_view usage = kUsage, std::string_view created = "0") {
    std::string choice_list = choices.empty() ? "[" + std::string(kChoice) + "]" : std::string(choices);
    return R"({"id":"x","object":"chat.completion","created":)" + std::string(created) + R"(,"model":"m","choices":)" +
           choice_list + R"(,"usage":)" + std::string(usage) + "}";
}

std::string error_of(std::string_view body) {
    auto read = read_chat_response(body);
    if (read) return "read";
    EXPECT_EQ(read.error().path(), "") << body;
    return read.error().display();
}

TEST(ResponseRead, ReadsAWholeAnswer) {
    auto read = read_chat_response(answer("", kUsage, "18446744073709551615") + "\r\n \t\n");
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->id, "x");
    EXPECT_EQ(read->created, 18446744073709551615ull);
    ASSERT_EQ(read->choices.size(), 1u);
    EXPECT_EQ(read->choices[0].message.content.to_text(), "SHELL 0.9");
    EXPECT_EQ(read->choices[0].finish_reason, "stop");
    EXPECT_EQ(read->usage, (Usage{1, 2, 3}));

    EXPECT_EQ(ChatCompletionResponse::from_slice(answer()), read_chat_response(answer()));

    auto empty = read_chat_response(answer("[]"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->choices.empty());

    // Keys outside the records are ignored at every level, whatever they hold.
    auto extra = read_chat_response(
        R"({"system_fingerprint":{"a":[1,{"b":null}]},"id":"x","object":"o","created":1,"model":"m",)"
        R"("choices":[{"logprobs":null,"index":4294967295,"message":{"role":"assistant","content":[{"type":"text","text":"a"}],)"
        R"("refusal":null},"finish_reason":"length"}],"usage":{"prompt_tokens":4294967295,"completion_tokens":0,)"
        R"("total_tokens":0,"details":{"cached":1}}})");
    ASSERT_TRUE(extra) << extra.error().display();
    EXPECT_EQ(extra->choices[0].index, 4294967295u);

    // Array forms: six, three and three elements.
    auto arrays = read_chat_response(R"(["x","o",0,"m",[[0,["assistant","a",null,null,null],"stop"]],[1,2,3]])");
    ASSERT_TRUE(arrays) << arrays.error().display();
    EXPECT_EQ(arrays->usage.total_tokens, 3u);
}

TEST(ResponseRead, FailuresWithoutPath) {
    struct Case {
        std::string body;
        std::string error;
    };
    const std::vector<Case> cases = {
        {answer() + "\n{}", "trailing characters at line 2 column 1"},
        {answer() + " x", "trailing characters at line 1 column 230"},
        {R"({"id":"x","object":"o","created":0,"model":"m","choices":[]})", "missing field `usage` at line 1 column 60"},
        {answer("[]", "null"), "invalid type: unit value, expected struct Usage at line 1 column 86"},
        {answer("[]", R"({"prompt_tokens":1,"completion_tokens":2})"),
         "missing field `total_tokens` at line 1 column 123"},
        {answer("[]", R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":4294967296})"),
         "invalid value: integer `4294967296`, expected u32 at line 1 column 148"},
        {answer("[]", kUsage, "1.5"), "invalid type: floating point `1.5`, expected u64 at line 1 column 50"},
        {answer("[]", kUsage, "-1"), "invalid value: integer `-1`, expected u64 at line 1 column 49"},
        {answer("[]", kUsage, "1e3"), "invalid type: floating point `1000.0`, expected u64 at line 1 column 50"},
        {answer(R"([{"index":0,"message":{"role":"assistant","content":"a"},"finish_reason":null}])"),
         "invalid type: unit value, expected a string at line 1 column 148"},
        {answer(R"([{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[]},"finish_reason":"tool_calls"}])"),
         "data did not match any variant of untagged enum MessageContent at line 1 column 127"},
        {answer(R"([{"index":-1,"message":{"role":"assistant","content":""},"finish_reason":"stop"}])"),
         "invalid value: integer `-1`, expected u32 at line 1 column 83"},
        {R"({"id":"x","object":"o","created":0,"model":"m","choices":[],"choices":[],"usage":{}})",
         "duplicate field `choices` at line 1 column 69"},
        {R"(["x","o",0,"m",[]])", "invalid length 5, expected struct ChatCompletionResponse with 6 elements at line 1 column 18"},
        {R"({"id":"x")", "EOF while parsing an object at line 1 column 9"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.body), c.error) << c.body;
}

}  // namespace
}  // namespace quorvell
