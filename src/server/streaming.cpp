/*
 * Serves streamed chat requests. plan_stream picks the back end and may move the request onto the
 * local model with a shortened history. handle_streaming counts the stream, sends the request and
 * answers with the back end's event stream wrapped in SseStream. When the local model answers 400
 * with text that reads as a context overflow, fall_back_to_remote sends the request once to the
 * remote endpoint, after restoring the model name and messages that the StreamPlan kept aside. The
 * StreamPlan is the only state carried from planning through sending to the fallback.
 */
#include "server/streaming.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "log/log.hpp"
#include "server/probe.hpp"
#include "server/sse_stream.hpp"
#include "types/chat_json.hpp"
#include "util/text.hpp"

namespace quorvell {
namespace {

// The status is passed through as it is, even when it is not 2xx. The headers keep the answer
// unbuffered and uncached on its way, and x-accel-buffering asks a reverse proxy in front not to
// hold chunks back.
net::ServerResponse event_stream_answer(int status, std::unique_ptr<net::BodyStream> body) {
    net::ServerResponse response;
    response.status = status;
    response.headers.push_back({"content-type", "text/event-stream"});
    response.headers.push_back({"cache-control", "no-cache"});
    response.headers.push_back({"x-accel-buffering", "no"});
    response.stream = std::move(body);
    return response;
}

// A local model that refuses a conversation for its size says so in its error text.
bool reads_as_context_overflow(std::string_view text) {
    // This is a case-sensitive substring test: any 400 text holding either word, such as "maximum
    // context length exceeded", takes the fallback, and every other text goes back to the client.
    return text.find("exceed") != std::string_view::npos || text.find("context") != std::string_view::npos;
}

// saved_model is the model name the client asked for. It is kept even when routing rewrites
// request.model, and it names the stream in the remote counters and in the log lines.
struct StreamPlan {
    std::string saved_model;
    // The client's own history when fast routing replaced it; the fallback sends it again.
    std::optional<std::vector<ChatMessage>> saved_messages;
    bool local = false;
};

// Fast routing of a streaming request, then the local/remote choice.
StreamPlan plan_stream(const Config& config, ChatCompletionRequest& request) {
    StreamPlan plan;
    plan.saved_model = request.model;
    // The classification is made for every request, but it is read only when the request does not
    // already name the local model.
    const IntentClassification classification = IntentClassifier::classify_fast(request.messages);
    // A request that names the local model keeps its own history, so only fast routing needs
    // to put the client's messages aside for the fallback.
    if (request.model != config.llm.model && fast_routing_applies(config.routing, classification)) {
        const std::size_t before = request.messages.size();
        // No value comes back when no fitted history fits the budget, and the request then stays
        // remote and unchanged.
        auto fitted = fit_for_local_model(request.messages, fast_routing_budget(config.llm.max_context));
        if (fitted) {
            log::info(kServerTarget, "Fast routing: intent={} conf={:.2f} \u2192 local LLM, messages {}/{}",
                      intent_name(classification.intent), classification.confidence, fitted->size(), before);
            // std::exchange puts the client's history into the plan and the fitted list in its
            // place, so a fallback sends the untouched history.
            plan.saved_messages = std::exchange(request.messages, std::move(*fitted));
            request.model = config.llm.model;
        } else {
            log::info(kServerTarget,
                      "Fast routing: intent={} conf={:.2f} \u2014 all {} messages exceed local budget, falling back to "
                      "remote",
                      intent_name(classification.intent), classification.confidence, before);
        }
    }
    // This is decided after routing, so it is true both when the client named the local model and
    // when fast routing switched to it.
    plan.local = request.model == config.llm.model;
    return plan;
}

boost::asio::awaitable<RoadResult> fall_back_to_remote(std::shared_ptr<AppState> state, ChatCompletionRequest request,
                                                       StreamPlan plan, std::optional<std::string> authorization) {
    // Puts back the client's model and, if routing replaced them, its messages. Without this the
    // remote endpoint would get the local model name and the shortened history.
    request.model = plan.saved_model;
    if (plan.saved_messages) request.messages = std::move(*plan.saved_messages);
    net::ClientRequest outgoing = json_post(remote_chat_url(state->config), write_chat_request(request), authorization);
    // There is no further retry: a failed send here becomes an upstream error for the client.
    auto head = co_await state->http_client->send(std::move(outgoing));
    if (!head) {
        co_return std::unexpected(
            AppError::upstream(fmt::format("Fallback to remote failed: {}", head.error().display())));
    }
    const int status = head->status();
    // Usage is booked as remote (local is false) under the client's model name, whatever status
    // the remote endpoint gave.
    auto relay = std::make_unique<SseStream>(std::move(*head), state->metrics, std::move(plan.saved_model), false);
    co_return event_stream_answer(status, std::move(relay));
}

}  // namespace

boost::asio::awaitable<RoadResult> handle_streaming(std::shared_ptr<AppState> state, ChatCompletionRequest request,
                                                    std::optional<std::string> authorization) {
    const Config& config = state->config;
    StreamPlan plan = plan_stream(config, request);
    // The stream is counted before it is sent, so a stream that then fails to connect is still
    // counted.
    if (plan.local) {
        state->metrics->record_llm_stream(config.llm.model);
    } else {
        state->metrics->record_remote_stream(plan.saved_model);
    }

    const auto started = SteadyClock::now();
    std::string url = plan.local ? config.llm.endpoint : remote_chat_url(config);
    // A client that gave stream options keeps them, even with include_usage false. Only a request
    // with none asks for the usage line that SseStream books.
    if (!request.stream_options) request.stream_options = StreamOptions{.include_usage = true};
    // This is measured after routing, so it is the size of what is actually sent.
    const std::uint64_t body_bytes = message_text_bytes(request.messages);
    // Credentials go to the remote endpoint only.
    const std::optional<std::string> no_authorization;
    // The local back end gets an empty authorization, so the client's credentials go only to the
    // remote endpoint.
    net::ClientRequest outgoing =
        json_post(std::move(url), write_chat_request(request), plan.local ? no_authorization : authorization);
    auto head = co_await state->http_client->send(std::move(outgoing));
    if (!head) {
        const net::HttpError& error = head.error();
        if (plan.local) {
            log::error(kServerTarget, "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {}",
                       plan.saved_model, seconds_since(started), error.is_connect(), error.is_timeout(),
                       net::format_error_chain(error));
        } else {
            log::error(kServerTarget,
                       "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={} body={} "
                       "decode={}): {} | debug: {}",
                       plan.saved_model, seconds_since(started), body_bytes, error.is_connect(), error.is_timeout(),
                       error.is_body(), error.is_decode(), net::format_error_chain(error), error.debug());
            // Only a failed remote send starts the reachability probe toward the upstream URL's
            // address. The probe is spawned on this coroutine's executor and is not awaited.
            spawn_tcp_probe(co_await boost::asio::this_coro::executor, probe_address_for(config.server.upstream_url));
        }
        co_return std::unexpected(AppError::upstream(fmt::format("Failed to call upstream: {}", error.display())));
    }

    net::ClientResponse answer = std::move(*head);
    const int status = answer.status();
    // Only a local 400 has its body read here, whole. A body that fails to read counts as empty
    // text, which then never reads as an overflow.
    if (status == 400 && plan.local) {
        auto body = co_await answer.bytes();
        std::string bytes = body ? std::move(*body) : std::string();
        const std::string text = net::utf8_lossy(bytes);
        log::error(kServerTarget, "Local LLM 400 (model={}): {}", plan.saved_model, text);
        // The client gets the original bytes, not the lossy text, with status 400.
        if (!reads_as_context_overflow(text)) co_return json_answer(400, std::move(bytes));
        log::error(kServerTarget, "Context overflow \u2014 falling back to remote for model={}", plan.saved_model);
        // The request and the plan are moved into the fallback, so nothing below may use them.
        co_return co_await fall_back_to_remote(state, std::move(request), std::move(plan), std::move(authorization));
    }
    // A non-2xx answer is logged but is still relayed as an event stream under the back end's
    // status.
    if (status < 200 || status > 299) {
        log::error(kServerTarget, "Stream upstream returned non-2xx: {} (model={} local={})", status_text(status),
                   plan.saved_model, plan.local);
    }
    // A local stream is named by the configured model, even when the client asked for another one
    // and fast routing switched it.
    std::string model = plan.local ? config.llm.model : plan.saved_model;
    auto relay = std::make_unique<SseStream>(std::move(answer), state->metrics, std::move(model), plan.local);
    co_return event_stream_answer(status, std::move(relay));
}

}  // namespace quorvell
