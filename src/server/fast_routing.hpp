// Fast routing: a request that names another model goes to the local model when its keyword
// intent is a configured fast-local one with enough confidence and its history, fitted into the
// local budget, still holds a question. Decided here once, for whole and streamed requests alike;
// each of them writes its own log lines about the decision.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "config/config.hpp"
#include "intent/intent.hpp"
#include "types/chat.hpp"

namespace quorvell {

struct FastRouting {
    enum class Verdict {
        NotTried,      // the request names the local model, or its intent does not qualify
        ToLocalModel,  // the fitted history goes to the local model
        NothingFits,   // the intent qualifies, but the fitting leaves no question
    };

    Verdict verdict = Verdict::NotTried;
    IntentClassification classification;
    std::size_t messages_before = 0;
    std::vector<ChatMessage> fitted;  // ToLocalModel only
};

FastRouting decide_fast_routing(const Config& config, const ChatCompletionRequest& request);

// The INFO lines a caller writes about a decision that was tried; whole and streamed requests
// word them differently.
struct FastRoutingLines {
    // intent, confidence, messages kept, messages before
    fmt::format_string<std::string_view, float, std::size_t, std::size_t> to_local_model;
    // intent, confidence, messages before
    fmt::format_string<std::string_view, float, std::size_t> nothing_fits;
};

// Writes the line of the decision's verdict; nothing when fast routing was not tried.
void log_fast_routing(const FastRouting& decision, const FastRoutingLines& lines);

// Gives the request llm.model and the fitted history of a ToLocalModel decision; returns the
// client's own messages.
std::vector<ChatMessage> move_to_local_model(const Config& config, ChatCompletionRequest& request,
                                             FastRouting&& decision);

// The keyword verdict of fast routing: the configured list names the intent and the confidence
// reaches the threshold (a comparison with NaN on either side fails).
bool fast_routing_applies(const RoutingConfig& routing, const IntentClassification& classification);

// Three quarters of the local context, rounded down; the product saturates instead of wrapping.
std::uint64_t fast_routing_budget(std::uint64_t max_context);

// The history fitted into the budget, or nothing when the fitting leaves no user message: the
// local model would otherwise be asked a conversation without a question.
std::optional<std::vector<ChatMessage>> fit_for_local_model(const std::vector<ChatMessage>& messages,
                                                            std::uint64_t budget);

}  // namespace quorvell
