/*
 * Every answer the gateway writes itself is built on whole_answer, so each starts with its single
 * content-type header; json_answer fixes that type, and the error, overload and loop answers fill
 * it with an error_body text.
 */
#include "server/answers.hpp"

#include <fmt/format.h>

namespace quorvell {

net::ServerResponse whole_answer(int status, std::string_view content_type, std::string body) {
    net::ServerResponse response;
    response.status = status;
    response.headers.push_back({"content-type", std::string(content_type)});
    response.body = std::move(body);
    return response;
}

net::ServerResponse json_answer(int status, std::string body) {
    return whole_answer(status, "application/json", std::move(body));
}

// Both status and body come from the error itself, so each kind of AppError chooses its own status
// code.
net::ServerResponse error_response(const AppError& error) { return json_answer(error.status(), error.body()); }

net::ServerResponse overloaded_response(std::string_view reason) {
    net::ServerResponse response = json_answer(
        503, error_body("OVERLOADED_ERROR", fmt::format("Gateway overloaded: {}; try again shortly", reason)));
    // Added after json_answer, so the overload answer carries two headers, content-type first.
    response.headers.push_back({"retry-after", "1"});
    return response;
}

net::ServerResponse loop_response() {
    return json_answer(508, error_body("LOOP_ERROR",
                                       "Request loop: the request came back to the gateway through its own "
                                       "back-end connection; server.upstream_url or llm.endpoint names the "
                                       "gateway itself"));
}

}  // namespace quorvell
