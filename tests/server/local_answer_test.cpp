// The gateway's own answer and its prompt-token estimate.
#include "server/local_answer.hpp"

#include <gtest/gtest.h>

#include "support/builders.hpp"

namespace quorvell {
namespace {

using test::text_message;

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
    EXPECT_EQ(estimate_prompt_tokens({text_message(Role::user, "abcdefg"), text_message(Role::user, "abc"),
                                      text_message(Role::user, "abcdefgh")}),
              3u);
    EXPECT_EQ(estimate_prompt_tokens({text_message(Role::user, "\xC3\xA9")}), 0u);
    EXPECT_EQ(estimate_prompt_tokens({parts}), 1u);
}

}  // namespace
}  // namespace quorvell
