// The pipeline road: every whole chat request that neither bypasses nor ends at the local model.
#include "server/roads.hpp"

#include <chrono>
#include <cstdio>

#include "log/log.hpp"
#include "server/local_answer.hpp"
#include "server/upstream.hpp"
#include "server/usage.hpp"

namespace quorvell {
namespace {

// The cached route answers with this body and status 200; no statistics are recorded for it.
constexpr std::string_view kCacheAnswer =
    R"({"error":{"code":"CACHE_NOT_IMPLEMENTED","message":"Caching is not yet implemented"}})";

// The remote forward after a successful pipeline run passes the remote answer's request
// identifier on; the forward of the client's request after a failed run does not.
enum class ForwardVariant { WithRequestId, Unchanged };

// The authorization goes only into the remote target; the variant decides whether the answer's
// x-request-id is passed on.
boost::asio::awaitable<RoadResult> forward_to_remote(std::shared_ptr<AppState> state, ChatCompletionRequest request,
                                                     std::optional<std::string> authorization,
                                                     ForwardVariant variant, net::AnswerLedger* ledger) {
    // Taken before the call, so the elapsed time in the failure line covers connecting and
    // sending.
    const auto started = SteadyClock::now();
    // Captures by reference, so it must not outlive this frame; it reads the request's model and
    // message sizes when the send fails.
    auto report_send_failure = [&](const net::HttpError& error) {
        log::error(kServerTarget,
                   "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={}): {}",
                   request.model, seconds_since(started), message_text_bytes(request.messages), error.is_connect(),
                   error.is_timeout(), net::format_error_chain(error));
    };
    // The request is not moved into the call, so the failure line and the usage recording below
    // can still read request.model.
    auto answer =
        co_await call_upstream_whole(*state->http_client, UpstreamTarget::remote(state->config, std::move(authorization)),
                                     request, ledger, report_send_failure);
    // error_for picks between the call text and the read text, depending on the stage that failed.
    if (!answer) co_return std::unexpected(kRemoteFailureTexts.error_for(answer.error()));

    // A body that is not JSON is passed on but not counted.
    if (auto usage = usage_of_body(answer->body)) {
        // Recorded under the model the client's request named; the pipeline replaces only the
        // messages, not the model.
        state->metrics->record_remote(request.model, usage->prompt, usage->completion);
    }
    // The back end's status and body pass through unchanged.
    net::ServerResponse response = json_answer(answer->status(), std::move(answer->body));
    if (variant == ForwardVariant::WithRequestId) {
        // A missing header adds nothing, and so does the Unchanged variant whatever the remote
        // sent.
        if (auto id = answer->head.header("x-request-id")) {
            response.headers.push_back({"x-quorvell-request-id", std::string(*id)});
        }
    }
    co_return response;
}

// A clock before 1970 cannot give `created`; the request is then dropped without an answer.
std::optional<std::uint64_t> unix_seconds_now() {
    // Only a non-negative count is cast, so a clock at -5 s gives nullopt instead of a huge
    // unsigned value.
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    if (seconds < 0) return std::nullopt;
    return static_cast<std::uint64_t>(seconds);
}

// The local answer is recorded before the clock is checked, so a request dropped for a pre-1970
// clock still counts as answered locally.
RoadResult answer_locally(AppState& state, const ChatCompletionRequest& request, const PipelineResult& result) {
    if (!result.tool_commands.empty()) {
        log::info(kServerTarget, "Pre-executing {} local commands", result.tool_commands.size());
    }
    // Estimated from the client's own messages, not from the pipeline's prepared ones.
    const std::uint64_t prompt_tokens = estimate_prompt_tokens(request.messages);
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

// Only the messages and tools are copied into the pipeline input, so a failed run can still
// forward the client's request exactly as it came.
boost::asio::awaitable<RoadResult> handle_with_pipeline(std::shared_ptr<AppState> state, ChatCompletionRequest request,
                                                        std::optional<std::string> authorization,
                                                        net::AnswerLedger* ledger) {
    PipelineInput input;
    input.messages = request.messages;
    input.tools = request.tools;
    auto processed = co_await state->pipeline.process(std::move(input));
    if (!processed) {
        log::error(kServerTarget, "Pipeline error: {}", processed.error().display());
        co_return co_await forward_to_remote(state, std::move(request), std::move(authorization),
                                             ForwardVariant::Unchanged, ledger);
    }

    // A reference, so the prepared messages can be moved out below without a copy.
    PipelineResult& result = *processed;
    log::info(kServerTarget, "Intent: {}, Route: {}, Local: {}", intent_name(result.classification.intent),
              route_name(result.route), result.local);
    // local_only and cached end here; both remote routes fall through to the remote forward.
    switch (result.route) {
        case Route::local_only:
            co_return answer_locally(*state, request, result);
        case Route::cached:
            co_return json_answer(200, std::string(kCacheAnswer));
        case Route::local_then_remote:
        case Route::remote_only:
            break;
    }
    // Only the messages are replaced; the model and every other field of the client's request go
    // on as they came.
    request.messages = std::move(result.messages);
    co_return co_await forward_to_remote(state, std::move(request), std::move(authorization),
                                         ForwardVariant::WithRequestId, ledger);
}

}  // namespace quorvell
