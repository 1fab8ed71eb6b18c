/*
 * decide_fast_routing runs its checks in order (keyword intent, fast_routing_applies, then
 * fitting) and stops at the first that fails, so a FastRouting records how far it got; callers log
 * it with log_fast_routing and, only for ToLocalModel, hand it to move_to_local_model, which
 * consumes its fitted messages. No model is asked here: only classify_by_keywords is used.
 */
#include "server/fast_routing.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "log/log.hpp"
#include "pipeline/pipeline.hpp"
#include "server/server_log.hpp"
#include "util/ascii.hpp"

namespace quorvell {

bool fast_routing_applies(const RoutingConfig& routing, const IntentClassification& classification) {
    // With no fast-local intents configured, fast routing is off whatever the classification.
    if (routing.fast_local_intents.empty()) return false;
    if (!intent_in_list(routing.fast_local_intents, classification.intent)) return false;
    return classification.confidence >= routing.confidence_threshold;
}

std::uint64_t fast_routing_budget(std::uint64_t max_context) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // For max_context 4096: tripled 12288, budget 3072. Above kMax / 3 the product would wrap, so
    // it is held at kMax and the budget becomes kMax / 4.
    const std::uint64_t tripled = max_context > kMax / 3 ? kMax : max_context * 3;
    return tripled / 4;
}

std::optional<std::vector<ChatMessage>> fit_for_local_model(const std::vector<ChatMessage>& messages,
                                                            std::uint64_t budget) {
    // fit_messages_to_budget spends twice its limit in bytes, so a budget of 3072 leaves 6144
    // bytes, room for at most 30 messages even with empty text.
    std::vector<ChatMessage> fitted = fit_messages_to_budget(messages, budget);
    const bool has_question =
        std::any_of(fitted.begin(), fitted.end(), [](const ChatMessage& m) { return m.role == Role::user; });
    // A fitted history of system messages alone is refused here too, not only an empty one.
    if (!has_question) return std::nullopt;
    return fitted;
}

FastRouting decide_fast_routing(const Config& config, const ChatCompletionRequest& request) {
    FastRouting decision;
    // A request that already names the local model keeps its own history.
    if (request.model == config.llm.model) return decision;
    decision.classification = classify_by_keywords(request.messages);
    if (!fast_routing_applies(config.routing, decision.classification)) return decision;

    // Left at 0 for a NotTried decision, which is never logged.
    decision.messages_before = request.messages.size();
    auto fitted = fit_for_local_model(request.messages, fast_routing_budget(config.llm.max_context));
    if (!fitted) {
        decision.verdict = FastRouting::Verdict::NothingFits;
        return decision;
    }
    decision.verdict = FastRouting::Verdict::ToLocalModel;
    decision.fitted = std::move(*fitted);
    return decision;
}

void log_fast_routing(const FastRouting& decision, const FastRoutingLines& lines) {
    const std::string_view intent = intent_name(decision.classification.intent);
    const float confidence = decision.classification.confidence;
    const std::size_t before = decision.messages_before;
    // Each argument goes as a fresh value (auto(x)), so that the deduced argument types are
    // exactly the ones the lines were checked against.
    switch (decision.verdict) {
        case FastRouting::Verdict::NotTried:
            return;
        case FastRouting::Verdict::NothingFits:
            log::info(kServerTarget, lines.nothing_fits, auto(intent), auto(confidence), auto(before));
            return;
        case FastRouting::Verdict::ToLocalModel:
            log::info(kServerTarget, lines.to_local_model, auto(intent), auto(confidence), decision.fitted.size(),
                      auto(before));
            return;
    }
}

std::vector<ChatMessage> move_to_local_model(const Config& config, ChatCompletionRequest& request,
                                             FastRouting&& decision) {
    request.model = config.llm.model;
    // The request takes the fitted history, leaving decision.fitted in a moved-from state.
    return std::exchange(request.messages, std::move(decision.fitted));
}

}  // namespace quorvell
