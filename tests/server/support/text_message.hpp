// A chat message with a plain text content, for the unit tests of the server's pieces.
#pragma once

#include <string>
#include <utility>

#include "types/chat.hpp"

namespace quorvell {

inline ChatMessage text_message(Role role, std::string text) {
    ChatMessage message;
    message.role = role;
    message.content = MessageContent::make_text(std::move(text));
    return message;
}

}  // namespace quorvell
