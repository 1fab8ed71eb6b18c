// Small builders the unit tests of several folders share.
#pragma once

#include <string>
#include <utility>

#include "config/config.hpp"
#include "types/chat.hpp"

namespace quorvell::test {

// A chat message with a plain text content.
inline ChatMessage text_message(Role role, std::string text) {
    ChatMessage message;
    message.role = role;
    message.content = MessageContent::make_text(std::move(text));
    return message;
}

// A configuration that binds an ephemeral loopback port and points both back ends at a port of
// 127.0.0.1 on which nothing answers: no test reaches another host, nor asks a name server.
inline Config loopback_config() {
    Config config;
    config.server.bind = "127.0.0.1:0";
    config.server.upstream_url = "http://127.0.0.1:9/v1";
    config.llm.endpoint = "http://127.0.0.1:9/v1/chat/completions";
    return config;
}

}  // namespace quorvell::test
