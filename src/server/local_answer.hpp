// The answer the gateway gives by itself for a request the pipeline routes local_only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "types/chat.hpp"

namespace quorvell {

// The answer's body (compact, keys sorted) for `created` seconds since 1970 and the estimated
// prompt tokens.
std::string local_answer_body(const Config& config, std::uint64_t created, std::uint64_t prompt_tokens);

// The estimated prompt tokens of the client's messages: a quarter of each text's bytes.
std::uint64_t estimate_prompt_tokens(const std::vector<ChatMessage>& messages);

}  // namespace quorvell
