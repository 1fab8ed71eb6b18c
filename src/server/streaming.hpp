// The streaming road: streamed chat answers from the local model or the remote endpoint, with the
// remote fallback for a local context overflow.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/app_state.hpp"
#include "server/road_support.hpp"

namespace quorvell {

// Chooses the back end (fast routing may move the request to the local model), counts the
// stream, asks for usage in the stream when the client did not say, and answers with the back
// end's event stream passed through SseStream.
boost::asio::awaitable<RoadResult> handle_streaming(std::shared_ptr<AppState> state, ChatCompletionRequest request,
                                                    std::optional<std::string> authorization);

}  // namespace quorvell
