// The handler of /v1/chat/completions: reads the body, counts, logs, and picks one road.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error/app_error.hpp"
#include "net/http_server.hpp"
#include "server/app_state.hpp"

namespace quorvell {

boost::asio::awaitable<net::ServerResponse> chat_completions(std::shared_ptr<AppState> state,
                                                             net::ServerRequest& request);

// The one place where an error of a road becomes the client's answer: its status, content-type
// application/json and its JSON error body.
net::ServerResponse error_response(const AppError& error);

// The answer to a chat request refused because the gateway is overloaded: 503, content-type
// application/json, retry-after 1, and an error body of the JSON error body's shape with the
// code OVERLOADED_ERROR and the message "Gateway overloaded: <reason>; try again shortly".
net::ServerResponse overloaded_response(std::string_view reason);

}  // namespace quorvell
