// Token usage as the back ends report it, in whole answers and in event-stream lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvell {

struct TokenUsage {
    std::uint64_t prompt = 0;
    std::uint64_t completion = 0;
    bool operator==(const TokenUsage&) const = default;
};

// usage.prompt_tokens and usage.completion_tokens of a parsed answer; each figure counts only
// when it is a plain non-negative integer (no fraction, no exponent, no sign), else it is 0.
TokenUsage usage_of(const nlohmann::json& answer);

// The usage of a whole answer body, or nothing when the body is not JSON.
std::optional<TokenUsage> usage_of_body(std::string_view body);

// The usage of one event-stream data payload: only when the payload is JSON, both figures are
// plain non-negative integers and at least one of them is above zero.
std::optional<TokenUsage> usage_of_stream_payload(std::string_view payload);

}  // namespace quorvell
