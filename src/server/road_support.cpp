#include "server/road_support.hpp"

#include <algorithm>
#include <limits>

#include "pipeline/pipeline.hpp"

namespace quorvell {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

}  // namespace

float seconds_since(SteadyClock::time_point started) {
    return std::chrono::duration<float>(SteadyClock::now() - started).count();
}

net::ServerResponse json_answer(int status, std::string body) {
    net::ServerResponse response;
    response.status = status;
    response.headers.push_back({"content-type", "application/json"});
    response.body = std::move(body);
    return response;
}

std::uint64_t message_text_bytes(const std::vector<ChatMessage>& messages) {
    std::uint64_t total = 0;
    for (const auto& message : messages) total += message.content.to_text().size();
    return total;
}

bool intent_in_list(const std::vector<std::string>& list, Intent intent) {
    const std::string_view name = intent_name(intent);
    return std::any_of(list.begin(), list.end(),
                       [&](const std::string& entry) { return equals_ignoring_ascii_case(entry, name); });
}

bool fast_routing_applies(const RoutingConfig& routing, const IntentClassification& classification) {
    if (routing.fast_local_intents.empty()) return false;
    if (!intent_in_list(routing.fast_local_intents, classification.intent)) return false;
    return classification.confidence >= routing.confidence_threshold;
}

std::uint64_t fast_routing_budget(std::uint64_t max_context) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t tripled = max_context > kMax / 3 ? kMax : max_context * 3;
    return tripled / 4;
}

std::optional<std::vector<ChatMessage>> fit_for_local_model(const std::vector<ChatMessage>& messages,
                                                            std::uint64_t budget) {
    std::vector<ChatMessage> fitted = fit_messages_to_budget(messages, budget);
    const bool has_question =
        std::any_of(fitted.begin(), fitted.end(), [](const ChatMessage& m) { return m.role == Role::user; });
    if (!has_question) return std::nullopt;
    return fitted;
}

}  // namespace quorvell
