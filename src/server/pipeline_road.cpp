/*
 * Handles a whole chat request by running the shared pipeline and acting on the route it picks.
 * The gateway may answer itself, return a fixed not-implemented answer for cached, or forward the
 * pipeline's messages to the remote endpoint. A pipeline failure forwards the client's original
 * request instead. forward_to_remote posts with the client's authorization, counts any readable
 * usage through record_remote and, after a successful run, passes the remote x-request-id back as
 * x-quorvell-request-id.
 */
#include "server/pipeline_road.hpp"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/value.hpp"
#include "log/log.hpp"
#include "server/usage.hpp"
#include "types/chat_json.hpp"

namespace quorvell {
namespace {

// A fixed completion count placed in the local answer's usage; no metrics counter receives it,
// since record_local_answer takes only prompt tokens.
constexpr std::uint64_t kLocalCompletionTokens = 8;

constexpr std::string_view kCacheAnswer =
    R"({"error":{"code":"CACHE_NOT_IMPLEMENTED","message":"Caching is not yet implemented"}})";

// Variant A follows a successful pipeline run and carries the remote request identifier;
// variant B forwards the client's request after a failed run and does not.
enum class ForwardVariant { WithRequestId, Unchanged };

boost::asio::awaitable<RoadResult> forward_to_remote(std::shared_ptr<AppState> state, ChatCompletionRequest request,
                                                     std::optional<std::string> authorization,
                                                     ForwardVariant variant) {
    // The model and body_bytes are taken up front for the failure log line and the metrics call.
    const std::string model = request.model;
    const std::uint64_t body_bytes = message_text_bytes(request.messages);
    const auto started = SteadyClock::now();

    net::ClientRequest outgoing = json_post(remote_chat_url(state->config), write_chat_request(request), authorization);
    auto head = co_await state->http_client->send(std::move(outgoing));
    if (!head) {
        const net::HttpError& error = head.error();
        log::error(kServerTarget,
                   "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={}): {}",
                   model, seconds_since(started), body_bytes, error.is_connect(), error.is_timeout(),
                   net::format_error_chain(error));
        co_return std::unexpected(AppError::upstream(fmt::format("Failed to call upstream: {}", error.display())));
    }

    net::ClientResponse answer = std::move(*head);
    const int status = answer.status();
    std::optional<std::string> request_id;
    if (variant == ForwardVariant::WithRequestId) {
        // A missing header adds nothing to the response; the answer's status and body are returned
        // either way.
        if (auto id = answer.header("x-request-id")) request_id.emplace(*id);
    }
    auto body = co_await answer.bytes();
    if (!body) {
        co_return std::unexpected(
            AppError::upstream(fmt::format("Failed to read upstream response: {}", body.error().display())));
    }

    // A body that is not JSON, or that has no usage, still goes back with the remote status, only
    // uncounted.
    if (auto usage = usage_of_body(*body)) state->metrics->record_remote(model, usage->prompt, usage->completion);
    net::ServerResponse response = json_answer(status, std::move(*body));
    if (request_id) response.headers.push_back({"x-quorvell-request-id", std::move(*request_id)});
    co_return response;
}

// A clock before 1970 cannot give `created`; the request is then dropped without an answer.
std::optional<std::uint64_t> unix_seconds_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    if (seconds < 0) return std::nullopt;
    return static_cast<std::uint64_t>(seconds);
}

RoadResult answer_locally(AppState& state, const ChatCompletionRequest& request, const PipelineResult& result) {
    if (!result.tool_commands.empty()) {
        log::info(kServerTarget, "Pre-executing {} local commands", result.tool_commands.size());
    }
    const std::uint64_t prompt_tokens = estimate_prompt_tokens(request.messages);
    // This runs before the clock check, so a request dropped for a pre-1970 clock is still counted
    // as a local answer.
    state.metrics->record_local_answer(prompt_tokens);
    const auto created = unix_seconds_now();
    if (!created) {
        std::fputs("system time before UNIX EPOCH\n", stderr);
        net::ServerResponse dropped;
        dropped.abandon = true;
        return dropped;
    }
    return json_answer(200, local_answer_body(state.config, *created, prompt_tokens));
}

}  // namespace

std::uint64_t estimate_prompt_tokens(const std::vector<ChatMessage>& messages) {
    std::uint64_t total = 0;
    // Integer division per message: a 7-byte text adds 1 and a 3-byte text adds 0, so many short
    // messages can estimate to 0.
    for (const auto& message : messages) total += message.content.to_text().size() / 4;
    return total;
}

std::string local_answer_body(const Config& config, std::uint64_t created, std::uint64_t prompt_tokens) {
    // nlohmann's object keeps its keys sorted, so the body comes out in a stable order. For
    // example, prompt_tokens 12 gives total_tokens 20 in usage.
    nlohmann::json message = {{"content", "Task handled locally by QUORVELL."}, {"role", "assistant"}};
    nlohmann::json choice = {{"finish_reason", "stop"}, {"index", 0u}, {"message", std::move(message)}};
    nlohmann::json usage = {{"completion_tokens", kLocalCompletionTokens},
                            {"prompt_tokens", prompt_tokens},
                            {"total_tokens", prompt_tokens + kLocalCompletionTokens}};
    nlohmann::json answer = {{"choices", nlohmann::json::array({std::move(choice)})},
                             {"created", created},
                             {"id", "quorvell-local"},
                             {"model", config.llm.model},
                             {"object", "chat.completion"},
                             {"usage", std::move(usage)}};
    return json::to_string(answer);
}

boost::asio::awaitable<RoadResult> handle_with_pipeline(std::shared_ptr<AppState> state, ChatCompletionRequest request,
                                                        std::optional<std::string> authorization) {
    PipelineInput input;
    // The pipeline gets copies of the messages and tools, so request keeps the client's originals
    // for the forward after a failure.
    input.messages = request.messages;
    input.tools = request.tools;
    auto processed = co_await state->pipeline.process(std::move(input));
    if (!processed) {
        log::error(kServerTarget, "Pipeline error: {}", processed.error().display());
        co_return co_await forward_to_remote(state, std::move(request), std::move(authorization),
                                             ForwardVariant::Unchanged);
    }

    PipelineResult& result = *processed;
    log::info(kServerTarget, "Intent: {}, Route: {}, Local: {}", intent_name(result.classification.intent),
              route_name(result.route), result.local);
    // local_only and cached end here without any remote call; the two remote routes fall through
    // to forwarding the prepared messages.
    switch (result.route) {
        case Route::local_only:
            co_return answer_locally(*state, request, result);
        case Route::cached:
            co_return json_answer(200, std::string(kCacheAnswer));
        case Route::local_then_remote:
        case Route::remote_only:
            break;
    }
    // Only the messages are replaced; the model, the tools and the other request fields reach the
    // remote endpoint as the client sent them.
    request.messages = std::move(result.messages);
    co_return co_await forward_to_remote(state, std::move(request), std::move(authorization),
                                         ForwardVariant::WithRequestId);
}

}  // namespace quorvell
