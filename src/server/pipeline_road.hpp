// The pipeline road: every whole chat request that neither bypasses nor ends at the local model.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/app_state.hpp"
#include "server/road_support.hpp"

namespace quorvell {

// Runs the pipeline and acts on its route: the gateway's own answer for local_only, the remote
// forward of the prepared messages otherwise; a failed pipeline forwards the request unchanged.
boost::asio::awaitable<RoadResult> handle_with_pipeline(std::shared_ptr<AppState> state, ChatCompletionRequest request,
                                                        std::optional<std::string> authorization);

// The gateway's own answer (compact, keys sorted) for `created` seconds since 1970 and the
// estimated prompt tokens.
std::string local_answer_body(const Config& config, std::uint64_t created, std::uint64_t prompt_tokens);

// The estimated prompt tokens of the client's messages: a quarter of each text's bytes.
std::uint64_t estimate_prompt_tokens(const std::vector<ChatMessage>& messages);

}  // namespace quorvell
