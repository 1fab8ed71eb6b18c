// What the chat roads share: their result type, the log target, durations, the shape of whole
// answers, and the keyword fast routing that moves a request to the local model.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "error/app_error.hpp"
#include "intent/intent.hpp"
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

// An answer with one content-type header "application/json" and the body as given.
net::ServerResponse json_answer(int status, std::string body);

// Sum of the byte lengths of the plain text of every message.
std::uint64_t message_text_bytes(const std::vector<ChatMessage>& messages);

// True when an entry of the list names the intent, ASCII letters compared without case.
bool intent_in_list(const std::vector<std::string>& list, Intent intent);

// The keyword verdict of fast routing: the configured list names the intent and the confidence
// reaches the threshold (a comparison with NaN on either side fails).
bool fast_routing_applies(const RoutingConfig& routing, const IntentClassification& classification);

// Three quarters of the local context, rounded down; the product saturates instead of wrapping.
std::uint64_t fast_routing_budget(std::uint64_t max_context);

// The history fitted into the budget, or nothing when the fitting leaves no user message: the
// local model would otherwise be asked a conversation without a question.
std::optional<std::vector<ChatMessage>> fit_for_local_model(const std::vector<ChatMessage>& messages,
                                                            std::uint64_t budget);

}  // namespace quorvell
