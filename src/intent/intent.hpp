// Intents, routes, classifications, the keyword classifier and the routing rules.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "error/app_error.hpp"
#include "llm/llm_client.hpp"
#include "types/chat.hpp"

namespace quorvell {

enum class Intent : std::uint8_t {
    SHELL = 0, SIMPLE_CODE = 1, DEBUG = 2, ARCHITECTURE = 3, EXPLORATION = 4, REVIEW = 5, META = 6, VISION = 7, UNKNOWN = 8
};

// "SHELL", ..., "UNKNOWN".
std::string_view intent_name(Intent intent);
// Unicode upper-casing, then an exact match of the nine names; "SIMPLECODE" gives SIMPLE_CODE;
// anything else UNKNOWN.
Intent intent_from_name(std::string_view name);

enum class Route : std::uint8_t { local_only = 0, local_then_remote = 1, remote_only = 2, cached = 3 };

// "local_only", "local_then_remote", "remote_only", "cached".
std::string_view route_name(Route route);

struct IntentClassification {
    Intent intent = Intent::UNKNOWN;
    float confidence = 0.0f;
    std::string reasoning;
    std::optional<std::string> sub_intent;
    bool operator==(const IntentClassification&) const = default;
};

extern const std::string_view CLASSIFICATION_SYSTEM_PROMPT;
extern const std::string_view CLASSIFICATION_PROMPT;

class IntentClassifier {
public:
    IntentClassifier(LlmClient llm, RoutingConfig routing);

    // Keyword classification of the newest user message; pure, never fails.
    static IntentClassification classify_fast(const std::vector<ChatMessage>& messages);

    // One classification call to the local model (none without a non-empty user message).
    boost::asio::awaitable<std::expected<IntentClassification, AppError>> classify_with_llm(
        const std::vector<ChatMessage>& messages) const;

    // Digs the classification out of the model's free-text answer.
    static std::expected<IntentClassification, AppError> parse_llm_response(std::string_view answer);

    // The routing rules; one DEBUG line per call (target quorvell::intent).
    Route route(const IntentClassification& classification) const;

    const LlmClient& llm() const { return llm_; }
    const RoutingConfig& routing() const { return routing_; }

private:
    LlmClient llm_;
    RoutingConfig routing_;
};

}  // namespace quorvell
