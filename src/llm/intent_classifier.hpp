// Classification of a request: by the local model, with the keyword rules as the fast path and
// the fallback, and the routing rules that turn the result into a route.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "error/app_error.hpp"
#include "intent/intent.hpp"
#include "llm/llm_client.hpp"
#include "types/chat.hpp"

namespace quorvell {

extern const std::string_view CLASSIFICATION_SYSTEM_PROMPT;
extern const std::string_view CLASSIFICATION_PROMPT;

class IntentClassifier {
public:
    IntentClassifier(LlmClient llm, RoutingConfig routing);

    // Keyword classification of the newest user message; pure, never fails.
    static IntentClassification classify_fast(const std::vector<ChatMessage>& messages) {
        return classify_by_keywords(messages);
    }

    // One classification call to the local model (none without a non-empty user message).
    boost::asio::awaitable<std::expected<IntentClassification, AppError>> classify_with_llm(
        const std::vector<ChatMessage>& messages) const;

    // Digs the classification out of the model's free-text answer.
    static std::expected<IntentClassification, AppError> parse_llm_response(std::string_view answer);

    // The routing rules; one DEBUG line per call (target quorvell::intent).
    Route route(const IntentClassification& classification) const { return route_by_rules(routing_, classification); }

    const LlmClient& llm() const { return llm_; }
    const RoutingConfig& routing() const { return routing_; }

private:
    LlmClient llm_;
    RoutingConfig routing_;
};

}  // namespace quorvell
