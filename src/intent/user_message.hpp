// Finding the message that the classifiers and the command planner read.
#pragma once

#include <vector>

#include "types/chat.hpp"

namespace quorvell {

// The newest message with the role user, or nullptr.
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

}  // namespace quorvell
