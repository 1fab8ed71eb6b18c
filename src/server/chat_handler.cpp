#include "server/chat_handler.hpp"

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "log/log.hpp"
#include "net/held_bytes.hpp"
#include "net/media_type.hpp"
#include "server/fast_routing.hpp"
#include "server/answers.hpp"
#include "server/roads.hpp"
#include "types/chat_json.hpp"
#include "util/ascii.hpp"

namespace quorvell {
namespace {

// Header values that may be passed on or compared: TAB and visible ASCII only.
bool is_printable_value(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 32 || c > 126)) return false;
    }
    return true;
}

net::ServerResponse rejection(int status, std::string text) {
    return whole_answer(status, "text/plain; charset=utf-8", std::move(text));
}

// The body extraction that runs before the handler proper: a refused body is answered here and
// the request is neither counted nor logged.
std::expected<ChatCompletionRequest, net::ServerResponse> read_body(net::ServerRequest& request) {
    const auto content_type = request.header("content-type");
    if (!content_type || !is_printable_value(*content_type) || !net::is_json_media_type(*content_type)) {
        return std::unexpected(rejection(415, "Expected request with `Content-Type: application/json`"));
    }
    switch (request.body_status) {
        case net::ServerRequest::BodyStatus::TooLarge:
            return std::unexpected(rejection(413, "Failed to buffer the request body: length limit exceeded"));
        case net::ServerRequest::BodyStatus::Failed:
            return std::unexpected(
                rejection(400, fmt::format("Failed to buffer the request body: {}", request.body_error)));
        case net::ServerRequest::BodyStatus::Complete:
            break;
    }
    auto parsed = read_chat_request(request.body);
    if (parsed) return std::move(*parsed);
    const json::Error& error = parsed.error();
    if (error.error_class() == json::ErrorClass::Syntax) {
        return std::unexpected(
            rejection(400, fmt::format("Failed to parse the request body as JSON: {}", error.display())));
    }
    return std::unexpected(
        rejection(422, fmt::format("Failed to deserialize the JSON body into the target type: {}", error.display())));
}

// A value holding other bytes counts as no header at all.
std::optional<std::string> printable_authorization(const net::ServerRequest& request) {
    auto value = request.header("authorization");
    if (!value || !is_printable_value(*value)) return std::nullopt;
    return std::string(*value);
}

// A streamed answer keeps its request's slot until the relay has ended: the back-end transfer
// goes first (members are destroyed in reverse order), then the slot.
class SlotHoldingStream final : public net::BodyStream {
public:
    SlotHoldingStream(std::unique_ptr<net::BodyStream> inner, net::BackendSlots::Slot slot)
        : slot_(std::move(slot)), inner_(std::move(inner)) {}

    boost::asio::awaitable<net::StreamItem> next() override { return inner_->next(); }

private:
    net::BackendSlots::Slot slot_;
    std::unique_ptr<net::BodyStream> inner_;
};

bool bypass_requested(const net::ServerRequest& request) {
    auto value = request.header("x-quorvell-bypass");
    return value && is_printable_value(*value) && ascii_iequals(*value, "true");
}

constexpr FastRoutingLines kWholeRequestLines{
    "Fast routing (non-stream): intent={} conf={:.2f} \u2192 local LLM, messages {}/{}",
    "Fast routing (non-stream): intent={} conf={:.2f} \u2014 all {} messages exceed local budget, falling back",
};

// A whole request that names another model: fast routing may hand it to the local model;
// everything else goes through the pipeline.
boost::asio::awaitable<RoadResult> route_whole_request(std::shared_ptr<AppState> state, ChatCompletionRequest request,
                                                       std::optional<std::string> authorization,
                                                       net::AnswerLedger* ledger) {
    FastRouting decision = decide_fast_routing(state->config, request);
    log_fast_routing(decision, kWholeRequestLines);
    if (decision.verdict != FastRouting::Verdict::ToLocalModel) {
        co_return co_await handle_with_pipeline(state, std::move(request), std::move(authorization), ledger);
    }
    move_to_local_model(state->config, request, std::move(decision));
    co_return co_await forward_to_local_llm(state, std::move(request), ledger);
}

boost::asio::awaitable<RoadResult> choose_road(std::shared_ptr<AppState> state, ChatCompletionRequest request,
                                               std::optional<std::string> authorization, bool stream, bool bypass,
                                               net::AnswerLedger* ledger) {
    if (stream) co_return co_await handle_streaming(state, std::move(request), std::move(authorization), ledger);
    if (bypass) co_return co_await handle_bypass(state, std::move(request), std::move(authorization), ledger);
    // The local model never receives the client's credentials.
    if (request.model == state->config.llm.model) {
        co_return co_await forward_to_local_llm(state, std::move(request), ledger);
    }
    co_return co_await route_whole_request(state, std::move(request), std::move(authorization), ledger);
}

// Past the budget of held bodies, new chat requests are turned away until held bytes drain.
// Each refusal is quiet: an overload must not flood the log as well.
std::optional<net::ServerResponse> refusal_for_held_bodies() {
    if (!net::HeldBodies::over_budget()) return std::nullopt;
    return overloaded_response(
        fmt::format("the request and answer bodies held in memory have reached their budget of {} bytes",
                    net::HeldBodies::budget()));
}

}  // namespace

boost::asio::awaitable<net::ServerResponse> chat_completions(std::shared_ptr<AppState> state,
                                                             net::ServerRequest& request) {
    auto body = read_body(request);
    if (!body) co_return std::move(body.error());
    ChatCompletionRequest chat = std::move(*body);
    // Refused like the body rejections above: neither counted nor logged.
    if (request.on_own_connection) {
        log::warn(kServerTarget, "Request loop refused: a request came back through the gateway's own back-end "
                                 "connection (server.upstream_url or llm.endpoint names the gateway itself)");
        co_return loop_response();
    }
    if (auto refusal = refusal_for_held_bodies()) co_return std::move(*refusal);
    net::BackendSlots& slots = *state->backend_slots;
    net::BackendSlots::Slot slot = co_await slots.acquire();
    if (!slot) {
        co_return overloaded_response(fmt::format("all {} back-end connections stayed busy for {:.1f} s",
                                                  slots.capacity(), slots.patience().count() / 1000.0));
    }

    std::optional<std::string> authorization = printable_authorization(request);
    state->requests_processed->count();
    const bool bypass = bypass_requested(request);
    const bool stream = chat.stream.value_or(false);
    log::info(kServerTarget, "Chat completion request: model={}, messages={}, stream={}, bypass={}", chat.model,
              chat.messages.size(), stream, bypass);

    RoadResult result =
        co_await choose_road(state, std::move(chat), std::move(authorization), stream, bypass, request.ledger);
    if (!result) co_return error_response(result.error());
    if (result->stream) result->stream = std::make_unique<SlotHoldingStream>(std::move(result->stream), std::move(slot));
    co_return std::move(*result);
}

}  // namespace quorvell
