/*
 * Builds the fixed chat.completion body the gateway answers with for a local_only request: a
 * single assistant choice with a set text, the configured local model name, and usage whose prompt
 * part is a byte-count estimate.
 */
#include "server/local_answer.hpp"

#include <nlohmann/json.hpp>

#include "json/value.hpp"

namespace quorvell {
namespace {

// The completion count reported for the fixed reply text, whatever its real length.
constexpr std::uint64_t kLocalCompletionTokens = 8;

}  // namespace

std::uint64_t estimate_prompt_tokens(const std::vector<ChatMessage>& messages) {
    std::uint64_t total = 0;
    // Rounded down per message: texts of 10 and 7 bytes give 2 + 1 = 3, not 17 / 4 = 4.
    for (const auto& message : messages) total += message.content.to_text().size() / 4;
    return total;
}

std::string local_answer_body(const Config& config, std::uint64_t created, std::uint64_t prompt_tokens) {
    nlohmann::json message = {{"content", "Task handled locally by QUORVELL."}, {"role", "assistant"}};
    nlohmann::json choice = {{"finish_reason", "stop"}, {"index", 0u}, {"message", std::move(message)}};
    nlohmann::json usage = {{"completion_tokens", kLocalCompletionTokens},
                            {"prompt_tokens", prompt_tokens},
                            {"total_tokens", prompt_tokens + kLocalCompletionTokens}};
    nlohmann::json answer = {{"choices", nlohmann::json::array({std::move(choice)})},
                             {"created", created},
                             {"id", "quorvell-local"},
                             {"model", config.llm.model},
                             {"object", "chat.completion"},
                             {"usage", std::move(usage)}};
    return json::to_string(answer);
}

}  // namespace quorvell
