#include "server/road_support.hpp"

namespace quorvell {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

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
