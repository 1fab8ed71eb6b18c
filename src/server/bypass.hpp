// The bypass road: a whole chat request sent straight to the remote endpoint.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/app_state.hpp"
#include "server/road_support.hpp"

namespace quorvell {

// Re-serialises the request, sends it with the client's authorization, counts the bypass with
// the answer's usage (zero when the body is not JSON) and hands the answer back; logs nothing.
boost::asio::awaitable<RoadResult> forward_bypass(std::shared_ptr<AppState> state, ChatCompletionRequest request,
                                                  std::optional<std::string> authorization);

}  // namespace quorvell
