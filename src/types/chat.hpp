// The chat-completions records as the gateway reads them from clients and back ends and writes
// them for every outgoing request. Plain values: copying one copies everything in it.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/error.hpp"

namespace quorvell {

enum class Role : std::uint8_t { system = 0, user = 1, assistant = 2, tool = 3 };

// "system", "user", "assistant", "tool".
std::string_view role_name(Role role);

struct ImageUrl {
    std::string url;
    std::optional<std::string> detail;
    bool operator==(const ImageUrl&) const = default;
};

// One part of a content list: `ContentPart::Text` (text) or `ContentPart::ImageUrl` (image_url).
struct ContentPart {
    enum class Kind : std::uint8_t { Text, ImageUrl };
    Kind kind = Kind::Text;
    std::string text;        // Kind::Text
    quorvell::ImageUrl image_url;  // Kind::ImageUrl

    static ContentPart make_text(std::string text);
    static ContentPart make_image(quorvell::ImageUrl image);
    bool operator==(const ContentPart&) const = default;
};

// Either `MessageContent::Text` (one text) or `MessageContent::Parts` (a list of parts).
struct MessageContent {
    enum class Kind : std::uint8_t { Text, Parts };
    Kind kind = Kind::Text;
    std::string text;                // Kind::Text
    std::vector<ContentPart> parts;  // Kind::Parts

    static MessageContent make_text(std::string text);
    static MessageContent make_parts(std::vector<ContentPart> parts);

    // The plain text: a text unchanged; parts as their texts joined by "\n", images adding nothing.
    std::string to_text() const;
    // Exact, case-sensitive byte-substring test on to_text().
    bool contains(std::string_view needle) const;
    // The texts of the text parts, in order, empty texts included.
    static std::vector<std::string> text_parts(const std::vector<ContentPart>& parts);

    bool operator==(const MessageContent&) const = default;
};

// The text rendering of a content is exactly its to_text().
std::ostream& operator<<(std::ostream& out, const MessageContent& content);

struct ToolCallFunction {
    std::string name;
    std::string arguments;  // JSON-encoded text, kept as written
    bool operator==(const ToolCallFunction&) const = default;
};

struct ToolCall {
    std::string id;
    std::string type;
    ToolCallFunction function;
    bool operator==(const ToolCall&) const = default;
};

struct ChatMessage {
    Role role = Role::user;
    MessageContent content;
    std::optional<std::string> name;
    std::optional<std::string> tool_call_id;
    std::optional<std::vector<ToolCall>> tool_calls;
    bool operator==(const ChatMessage&) const = default;
};

// The newest message with the role user (the one the classifiers and the command planner read),
// or nullptr.
inline const ChatMessage* last_user_message(const std::vector<ChatMessage>& messages) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->role == Role::user) return &*it;
    }
    return nullptr;
}

// A text of zero bytes or a part list without parts (a list of empty texts is not empty).
inline bool content_is_empty(const MessageContent& content) {
    return content.kind == MessageContent::Kind::Text ? content.text.empty() : content.parts.empty();
}

struct ToolFunction {
    std::string name;
    std::string description;
    nlohmann::json parameters;  // free-form; objects keep keys in ascending byte order
    bool operator==(const ToolFunction&) const = default;
};

struct Tool {
    std::string type;
    ToolFunction function;
    bool operator==(const Tool&) const = default;
};

struct ToolChoiceFunction {
    std::string name;
    bool operator==(const ToolChoiceFunction&) const = default;
};

struct ToolChoiceObject {
    std::string type;
    ToolChoiceFunction function;
    bool operator==(const ToolChoiceObject&) const = default;
};

// Either `ToolChoice::Mode` (any text) or `ToolChoice::Object`.
struct ToolChoice {
    enum class Kind : std::uint8_t { Mode, Object };
    Kind kind = Kind::Mode;
    std::string mode;         // Kind::Mode
    ToolChoiceObject object;  // Kind::Object
    bool operator==(const ToolChoice&) const = default;
};

struct StreamOptions {
    bool include_usage = false;
    bool operator==(const StreamOptions&) const = default;
};

struct ChatCompletionRequest {
    std::string model;
    std::vector<ChatMessage> messages;
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<std::uint32_t> max_tokens;
    std::optional<bool> stream;
    std::optional<StreamOptions> stream_options;
    std::optional<std::vector<Tool>> tools;
    std::optional<ToolChoice> tool_choice;
    std::optional<std::vector<std::string>> stop;
    bool operator==(const ChatCompletionRequest&) const = default;
};

struct Usage {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    std::uint32_t total_tokens = 0;
    bool operator==(const Usage&) const = default;
};

struct ChatCompletionChoice {
    std::uint32_t index = 0;
    ChatMessage message;
    std::string finish_reason;
    bool operator==(const ChatCompletionChoice&) const = default;
};

struct ChatCompletionResponse {
    // The back-end reader over a whole answer body (same as read_chat_response).
    static std::expected<ChatCompletionResponse, json::Error> from_slice(std::string_view bytes);

    std::string id;
    std::string object;
    std::uint64_t created = 0;
    std::string model;
    std::vector<ChatCompletionChoice> choices;
    Usage usage;
    bool operator==(const ChatCompletionResponse&) const = default;
};

}  // namespace quorvell

template <>
struct fmt::formatter<quorvell::MessageContent> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const quorvell::MessageContent& content, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(content.to_text(), ctx);
    }
};
