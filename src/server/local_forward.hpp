// The forward of a whole (non-streamed) chat request to the local model server.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "server/app_state.hpp"
#include "server/road_support.hpp"

namespace quorvell {

// Sends the request, final as given, to llm.endpoint without the client's authorization and
// hands the answer back with its status; a JSON answer is counted for the request's model.
boost::asio::awaitable<RoadResult> forward_to_local_llm(std::shared_ptr<AppState> state,
                                                        ChatCompletionRequest request);

}  // namespace quorvell
