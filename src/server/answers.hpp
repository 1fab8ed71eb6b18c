// The answers the gateway writes itself: whole answers with their one header, the JSON error
// body of a failed road, and the refusals of a request the gateway will not take on.
#pragma once

#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "net/http_server.hpp"

namespace quorvell {

// An answer with exactly one header, its content type, and the body as given.
net::ServerResponse whole_answer(int status, std::string_view content_type, std::string body);
// The same with content-type "application/json".
net::ServerResponse json_answer(int status, std::string body);

// The one place where an error of a road becomes the client's answer: its status, content-type
// application/json and its JSON error body.
net::ServerResponse error_response(const AppError& error);

// The answer to a chat request the gateway cannot take on now, because a budget of the process
// is spent: status 503, retry-after "1", and the JSON error body with the code "OVERLOADED_ERROR"
// and the message "Gateway overloaded: <reason>; try again shortly".
net::ServerResponse overloaded_response(std::string_view reason);

// The answer to a request that came back on one of the gateway's own back-end connections:
// status 508 with the code "LOOP_ERROR"; forwarding it again would only go round once more.
net::ServerResponse loop_response();

}  // namespace quorvell
