// Shortening long user messages before they are sent on.
#include <fmt/format.h>

#include "pipeline/pipeline.hpp"

namespace quorvell {
namespace {

// The lines of a text: split at line feeds, a carriage return right before a line feed being
// part of the line ending; a final line feed opens no further line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t feed = text.find('\n', start);
        if (feed == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::size_t end = feed;
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = feed + 1;
    }
    return lines;
}

}  // namespace

std::string truncate_lines(std::string_view text, std::uint64_t limit) {
    std::vector<std::string_view> lines = split_lines(text);
    if (lines.size() <= limit) return std::string(text);
    std::string out = fmt::format("[Output truncated: {} lines -> showing first {}]\n", lines.size(), limit);
    for (std::size_t i = 0; i < limit; ++i) {
        out.append(lines[i]);
        out.push_back('\n');
    }
    return out;
}

std::vector<ChatMessage> Pipeline::compress_messages(const std::vector<ChatMessage>& messages) const {
    std::vector<ChatMessage> result;
    result.reserve(messages.size());
    for (const auto& message : messages) {
        if (message.role != Role::user) {
            result.push_back(message);
            continue;
        }
        // A part list becomes one plain text; its images are not sent on.
        ChatMessage shortened;
        shortened.role = Role::user;
        shortened.content = MessageContent::make_text(
            truncate_lines(message.content.to_text(), compression_config_.max_files_in_listing));
        shortened.name = message.name;
        shortened.tool_call_id = message.tool_call_id;
        shortened.tool_calls = message.tool_calls;
        result.push_back(std::move(shortened));
    }
    return result;
}

}  // namespace quorvell
