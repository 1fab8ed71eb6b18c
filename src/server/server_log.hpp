// What the server's log lines share: their target, how they show durations, and the measure of a
// request's size that failure lines give.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "types/chat.hpp"

namespace quorvell {

inline constexpr std::string_view kServerTarget = "quorvell::server";

using SteadyClock = std::chrono::steady_clock;

// Seconds since `started`, as the failure and completion lines show them ("{:.1f}").
inline float seconds_since(SteadyClock::time_point started) {
    return std::chrono::duration<float>(SteadyClock::now() - started).count();
}

// Sum of the byte lengths of the plain text of every message ("body_bytes=~{}").
std::uint64_t message_text_bytes(const std::vector<ChatMessage>& messages);

}  // namespace quorvell
