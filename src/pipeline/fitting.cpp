// Fitting a conversation into the local model's context budget.
#include <limits>

#include "pipeline/pipeline.hpp"

namespace quorvell {
namespace {

// Every non-system message costs its text plus this many bytes, a rough allowance for the
// role markers and framing that the model's chat template adds around each turn.
constexpr std::uint64_t kPerMessageOverhead = 200;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = a + b;
    return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t text_length(const ChatMessage& message) { return message.content.to_text().size(); }

}  // namespace

std::vector<ChatMessage> fit_messages_to_budget(const std::vector<ChatMessage>& messages, std::uint64_t limit) {
    std::vector<ChatMessage> result;
    std::uint64_t system_size = 0;
    for (const auto& message : messages) {
        if (message.role != Role::system) continue;
        result.push_back(message);
        system_size = saturating_add(system_size, text_length(message));
    }
    std::uint64_t doubled = saturating_add(limit, limit);
    std::uint64_t budget = system_size > doubled ? 0 : doubled - system_size;

    // Newest first, stopping at the first message that no longer fits.
    std::vector<const ChatMessage*> kept;
    std::uint64_t total = 0;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->role == Role::system) continue;
        total = saturating_add(total, saturating_add(text_length(*it), kPerMessageOverhead));
        if (total > budget) break;
        kept.push_back(&*it);
    }

    // Back to oldest first; the kept part must open with a user turn.
    auto first_user = kept.rend();
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        if ((*it)->role == Role::user) {
            first_user = it;
            break;
        }
    }
    for (auto it = first_user; it != kept.rend(); ++it) result.push_back(**it);
    return result;
}

}  // namespace quorvell
