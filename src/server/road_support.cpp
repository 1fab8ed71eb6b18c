/*
 * Implements the shared helpers of the chat roads: elapsed seconds for their log lines, whole
 * answers that carry one content-type header, and the byte size of a conversation's text that the
 * failure lines report.
 */
#include "server/road_support.hpp"

namespace quorvell {

float seconds_since(SteadyClock::time_point started) {
    return std::chrono::duration<float>(SteadyClock::now() - started).count();
}

net::ServerResponse whole_answer(int status, std::string_view content_type, std::string body) {
    net::ServerResponse response;
    response.status = status;
    response.headers.push_back({"content-type", std::string(content_type)});
    response.body = std::move(body);
    return response;
}

net::ServerResponse json_answer(int status, std::string body) {
    return whole_answer(status, "application/json", std::move(body));
}

std::uint64_t message_text_bytes(const std::vector<ChatMessage>& messages) {
    std::uint64_t total = 0;
    for (const auto& message : messages) total += message.content.to_text().size();
    return total;
}

}  // namespace quorvell
