#include "server/router.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "json/value.hpp"
#include "server/chat_handler.hpp"
#include "server/metrics.hpp"
#include "server/answers.hpp"

namespace quorvell {
namespace {

using boost::asio::awaitable;
using net::ServerRequest;
using net::ServerResponse;

constexpr std::string_view kAllowOrigin = "access-control-allow-origin";
constexpr std::string_view kAnyOrigin = "*";
constexpr std::string_view kVaryValue = "origin, access-control-request-method, access-control-request-headers";

// A preflight (or any other OPTIONS request) never reaches a handler, so it is not counted.
ServerResponse preflight_response() {
    ServerResponse response;
    response.status = 200;
    response.headers.push_back({std::string(kAllowOrigin), std::string(kAnyOrigin)});
    response.headers.push_back({"vary", std::string(kVaryValue)});
    response.headers.push_back({"access-control-allow-methods", "GET,POST,OPTIONS"});
    response.headers.push_back({"access-control-allow-headers", "*"});
    return response;
}

// The policy's origin replaces one a handler may have set; vary is added beside any the handler
// gave, since it names request headers the answer depends on.
void add_cors_headers(ServerResponse& response) {
    std::erase_if(response.headers, [](const net::Header& h) { return h.name == kAllowOrigin; });
    response.headers.push_back({"vary", std::string(kVaryValue)});
    response.headers.push_back({std::string(kAllowOrigin), std::string(kAnyOrigin)});
}

ServerResponse not_found() {
    ServerResponse response;
    response.status = 404;
    return response;
}

awaitable<ServerResponse> route(std::shared_ptr<AppState> state, ServerRequest& request) {
    const std::string& path = request.path;
    if (path == "/v1/chat/completions") co_return co_await chat_completions(std::move(state), request);
    if (path == "/v1/models") co_return list_models(*state);
    if (path == "/health") co_return health();
    if (path == "/stats") co_return stats(*state);
    co_return not_found();
}

// The request's frame holds its own reference to the state for as long as it is served.
awaitable<ServerResponse> serve_request(std::shared_ptr<AppState> state, ServerRequest& request) {
    if (request.method == "OPTIONS") co_return preflight_response();
    ServerResponse response = co_await route(std::move(state), request);
    add_cors_headers(response);
    co_return response;
}

}  // namespace

net::Handler make_router(std::shared_ptr<AppState> state) {
    return [state = std::move(state)](ServerRequest& request) { return serve_request(state, request); };
}

ServerResponse health() {
    static const std::string body = R"({"service":"quorvell","status":"healthy","version":"0.1.0"})";
    return json_answer(200, body);
}

ServerResponse list_models(const AppState& state) {
    nlohmann::json model = {
        {"created", 1700000000},
        {"id", state.config.llm.model},
        {"object", "model"},
        {"owned_by", "quorvell"},
    };
    nlohmann::json list = {
        {"data", nlohmann::json::array({std::move(model)})},
        {"object", "list"},
    };
    return json_answer(200, json::to_string(list));
}

ServerResponse stats(const AppState& state) {
    return json_answer(200, metrics_report(*state.requests_processed, *state.metrics, state.config));
}

}  // namespace quorvell
