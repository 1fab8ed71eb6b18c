// Reading and writing the chat records as JSON.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "json/error.hpp"
#include "types/chat.hpp"

namespace quorvell {

// Client reader: the first JSON value of a request body; errors carry the field path; whatever
// follows the first value is not examined.
std::expected<ChatCompletionRequest, json::Error> read_chat_request(std::string_view body);

// Back-end reader: a whole answer body; no field path; only whitespace may follow the value.
std::expected<ChatCompletionResponse, json::Error> read_chat_response(std::string_view body);

// The one writer of outgoing request bodies: compact, declared field order, absent optionals
// left out.
std::string write_chat_request(const ChatCompletionRequest& request);

}  // namespace quorvell
