// The handler of /v1/chat/completions: reads the body, counts, logs, and picks one road.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/http_server.hpp"
#include "server/app_state.hpp"

namespace quorvell {

boost::asio::awaitable<net::ServerResponse> chat_completions(std::shared_ptr<AppState> state,
                                                             net::ServerRequest& request);

}  // namespace quorvell
