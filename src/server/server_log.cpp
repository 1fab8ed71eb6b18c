/*
 * Sums the byte lengths of each message's plain text, the size that failure log lines report.
 */
#include "server/server_log.hpp"

namespace quorvell {

std::uint64_t message_text_bytes(const std::vector<ChatMessage>& messages) {
    std::uint64_t total = 0;
    for (const auto& message : messages) total += message.content.to_text().size();
    return total;
}

}  // namespace quorvell
