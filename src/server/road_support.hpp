// What the chat roads and their handler share: the result type, the log target, durations, the
// shape of whole answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "net/http_server.hpp"
#include "server/upstream.hpp"
#include "types/chat.hpp"

namespace quorvell {

inline constexpr std::string_view kServerTarget = "quorvell::server";

// Every road yields the client's answer or an error that the chat handler turns into one.
using RoadResult = std::expected<net::ServerResponse, AppError>;

using SteadyClock = std::chrono::steady_clock;

// The failure texts of the two roads that send whole requests to the remote endpoint.
inline constexpr UpstreamFailureTexts kRemoteFailureTexts{"Failed to call upstream",
                                                          "Failed to read upstream response"};

// Seconds since `started` as the failure and completion lines show them ("{:.1f}").
float seconds_since(SteadyClock::time_point started);

// An answer with exactly one header, its content type, and the body as given.
net::ServerResponse whole_answer(int status, std::string_view content_type, std::string body);
// The same with content-type "application/json".
net::ServerResponse json_answer(int status, std::string body);

// Sum of the byte lengths of the plain text of every message.
std::uint64_t message_text_bytes(const std::vector<ChatMessage>& messages);

}  // namespace quorvell
