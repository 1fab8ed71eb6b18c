/*
 * Builds chat content values and renders them as text. The make_ factories set the kind together
 * with its one matching field. to_text flattens either kind of content into a single string, and
 * contains, the stream operator and the log size measure all read that string.
 */
#include "types/chat.hpp"

#include <ostream>

namespace quorvell {

std::string_view role_name(Role role) {
    switch (role) {
        case Role::system: return "system";
        case Role::user: return "user";
        case Role::assistant: return "assistant";
        case Role::tool: return "tool";
    }
    // Reached only for a value outside the four enumerators, such as a Role cast from 7.
    return "";
}

ContentPart ContentPart::make_text(std::string text) {
    ContentPart part;
    part.kind = Kind::Text;
    part.text = std::move(text);
    return part;
}

ContentPart ContentPart::make_image(quorvell::ImageUrl image) {
    ContentPart part;
    part.kind = Kind::ImageUrl;
    part.image_url = std::move(image);
    return part;
}

MessageContent MessageContent::make_text(std::string text) {
    MessageContent content;
    content.kind = Kind::Text;
    content.text = std::move(text);
    return content;
}

MessageContent MessageContent::make_parts(std::vector<ContentPart> parts) {
    MessageContent content;
    content.kind = Kind::Parts;
    content.parts = std::move(parts);
    return content;
}

std::vector<std::string> MessageContent::text_parts(const std::vector<ContentPart>& parts) {
    std::vector<std::string> texts;
    for (const ContentPart& part : parts) {
        if (part.kind == ContentPart::Kind::Text) texts.push_back(part.text);
    }
    return texts;
}

std::string MessageContent::to_text() const {
    if (kind == Kind::Text) return text;
    // Images contribute neither text nor a separator.
    std::string joined;
    bool first = true;
    for (const ContentPart& part : parts) {
        if (part.kind != ContentPart::Kind::Text) continue;
        // The separator goes before every text part but the first. For example, texts "a", "" and
        // "b" with an image between them give "a\n\nb".
        if (!first) joined += '\n';
        first = false;
        joined += part.text;
    }
    return joined;
}

bool MessageContent::contains(std::string_view needle) const {
    // The whole text is built again on every call, so each test on a part list costs a join.
    return to_text().find(needle) != std::string::npos;
}

std::ostream& operator<<(std::ostream& out, const MessageContent& content) {
    return out << content.to_text();
}

}  // namespace quorvell
