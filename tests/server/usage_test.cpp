// The usage rules of whole answers and of event-stream lines.
#include "server/usage.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace quorvell {
namespace {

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

}  // namespace
}  // namespace quorvell
