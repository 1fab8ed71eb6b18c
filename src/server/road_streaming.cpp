// The streaming road: streamed chat answers from the local model or the remote endpoint, with the
// remote fallback for a local context overflow.
#include "server/roads.hpp"

#include <boost/asio/this_coro.hpp>

#include "log/log.hpp"
#include "server/fast_routing.hpp"
#include "server/probe.hpp"
#include "server/sse_stream.hpp"
#include "server/upstream.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quorvell {
namespace {

constexpr std::string_view kSendFailureText = "Failed to call upstream";
constexpr std::string_view kFallbackFailureText = "Fallback to remote failed";

// The answer head of every stream; the body is the back end's, passed through the relay.
net::ServerResponse relayed_answer(const AppState& state, net::ClientResponse answer, std::string model, bool local) {
    net::ServerResponse response;
    response.status = answer.status();
    response.headers.push_back({"content-type", "text/event-stream"});
    response.headers.push_back({"cache-control", "no-cache"});
    response.headers.push_back({"x-accel-buffering", "no"});
    response.stream = std::make_unique<SseStream>(std::move(answer), state.metrics, std::move(model), local);
    return response;
}

// A local model that refuses a conversation for its size says so in its error text.
bool reads_as_context_overflow(std::string_view text) {
    return text.find("exceed") != std::string_view::npos || text.find("context") != std::string_view::npos;
}

struct StreamPlan {
    std::string saved_model;
    // The client's own history when fast routing replaced it; the fallback sends it again.
    std::optional<std::vector<ChatMessage>> saved_messages;
    bool local = false;
};

constexpr FastRoutingLines kStreamLines{
    "Fast routing: intent={} conf={:.2f} \u2192 local LLM, messages {}/{}",
    "Fast routing: intent={} conf={:.2f} \u2014 all {} messages exceed local budget, falling back to remote",
};

// Fast routing of a streaming request, then the local/remote choice.
StreamPlan plan_stream(const Config& config, ChatCompletionRequest& request) {
    StreamPlan plan;
    plan.saved_model = request.model;
    FastRouting decision = decide_fast_routing(config, request);
    log_fast_routing(decision, kStreamLines);
    // Only a request that fast routing moved has a history of its own for the fallback.
    if (decision.verdict == FastRouting::Verdict::ToLocalModel) {
        plan.saved_messages = move_to_local_model(config, request, std::move(decision));
    }
    plan.local = request.model == config.llm.model;
    return plan;
}

void log_send_failure(const StreamPlan& plan, SteadyClock::time_point started, const ChatCompletionRequest& request,
                      const net::HttpError& error) {
    if (plan.local) {
        log::error(kServerTarget, "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {}",
                   plan.saved_model, seconds_since(started), error.is_connect(), error.is_timeout(),
                   net::format_error_chain(error));
        return;
    }
    log::error(kServerTarget,
               "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={} body={} "
               "decode={}): {} | debug: {}",
               plan.saved_model, seconds_since(started), message_text_bytes(request.messages), error.is_connect(),
               error.is_timeout(),
               error.is_body(), error.is_decode(), net::format_error_chain(error), error.debug());
}

// The request as it went to the local model, given back the client's model and history.
boost::asio::awaitable<RoadResult> fall_back_to_remote(std::shared_ptr<AppState> state, ChatCompletionRequest request,
                                                       StreamPlan plan, std::optional<std::string> authorization) {
    request.model = plan.saved_model;
    if (plan.saved_messages) request.messages = std::move(*plan.saved_messages);
    auto answer = co_await call_upstream_streamed(*state->http_client,
                                                  UpstreamTarget::remote(state->config, std::move(authorization)),
                                                  request, no_send_failure_line);
    if (!answer) co_return std::unexpected(upstream_error(kFallbackFailureText, answer.error().error));
    co_return relayed_answer(*state, std::move(*answer), std::move(plan.saved_model), false);
}

// A local 400: the body is read whole (a read failure counts as an empty body) and decides
// between answering it as it came and the remote fallback.
boost::asio::awaitable<RoadResult> handle_local_bad_request(std::shared_ptr<AppState> state,
                                                            ChatCompletionRequest request, StreamPlan plan,
                                                            std::optional<std::string> authorization,
                                                            net::ClientResponse answer, net::AnswerLedger* ledger) {
    auto body = co_await read_upstream_body(answer, ledger);
    if (!body && body.error().client_gone) co_return std::unexpected(upstream_error(kSendFailureText, body.error().error));
    std::string bytes = body ? std::move(*body) : std::string();
    const std::string text = utf8_lossy(bytes);
    log::error(kServerTarget, "Local LLM 400 (model={}): {}", plan.saved_model, text);
    if (!reads_as_context_overflow(text)) co_return json_answer(400, std::move(bytes));
    log::error(kServerTarget, "Context overflow \u2014 falling back to remote for model={}", plan.saved_model);
    co_return co_await fall_back_to_remote(state, std::move(request), std::move(plan), std::move(authorization));
}

}  // namespace

boost::asio::awaitable<RoadResult> handle_streaming(std::shared_ptr<AppState> state, ChatCompletionRequest request,
                                                    std::optional<std::string> authorization,
                                                    net::AnswerLedger* ledger) {
    const Config& config = state->config;
    StreamPlan plan = plan_stream(config, request);
    if (plan.local) {
        state->metrics->record_llm_stream(config.llm.model);
    } else {
        state->metrics->record_remote_stream(plan.saved_model);
    }

    const auto started = SteadyClock::now();
    if (!request.stream_options) request.stream_options = StreamOptions{.include_usage = true};
    // A copy of the credentials: the fallback may need them again.
    const UpstreamTarget target =
        plan.local ? UpstreamTarget::local_model(config) : UpstreamTarget::remote(config, authorization);
    const auto executor = co_await boost::asio::this_coro::executor;
    auto report_send_failure = [&](const net::HttpError& error) {
        log_send_failure(plan, started, request, error);
        if (!plan.local) spawn_tcp_probe(executor, probe_address_for(config.server.upstream_url));
    };
    auto answer = co_await call_upstream_streamed(*state->http_client, target, request, report_send_failure);
    if (!answer) co_return std::unexpected(upstream_error(kSendFailureText, answer.error().error));

    const int status = answer->status();
    if (status == 400 && plan.local) {
        co_return co_await handle_local_bad_request(state, std::move(request), std::move(plan),
                                                    std::move(authorization), std::move(*answer), ledger);
    }
    if (status < 200 || status > 299) {
        log::error(kServerTarget, "Stream upstream returned non-2xx: {} (model={} local={})", status_text(status),
                   plan.saved_model, plan.local);
    }
    std::string model = plan.local ? config.llm.model : plan.saved_model;
    co_return relayed_answer(*state, std::move(*answer), std::move(model), plan.local);
}

}  // namespace quorvell
