/*
 * Sends a bypass request to the remote chat URL and returns the remote status and body bytes as a
 * JSON answer; a failed send or a failed body read becomes an upstream AppError, and then no
 * bypass is recorded in the metrics.
 */
#include "server/bypass.hpp"

#include <fmt/format.h>

#include "server/usage.hpp"
#include "types/chat_json.hpp"

namespace quorvell {

boost::asio::awaitable<RoadResult> forward_bypass(std::shared_ptr<AppState> state, ChatCompletionRequest request,
                                                  std::optional<std::string> authorization) {
    // The requested model name, kept for the metrics entry written once the answer is in.
    const std::string model = request.model;
    net::ClientRequest outgoing = json_post(remote_chat_url(state->config), write_chat_request(request), authorization);
    auto head = co_await state->http_client->send(std::move(outgoing));
    if (!head) {
        co_return std::unexpected(
            AppError::upstream(fmt::format("Failed to call upstream: {}", head.error().display())));
    }

    net::ClientResponse answer = std::move(*head);
    const int status = answer.status();
    auto body = co_await answer.bytes();
    if (!body) {
        co_return std::unexpected(
            AppError::upstream(fmt::format("Failed to read upstream response: {}", body.error().display())));
    }

    const TokenUsage usage = usage_of_body(*body).value_or(TokenUsage{});
    state->metrics->record_bypass(model, usage.prompt, usage.completion);
    // The remote status is passed on as it is, error statuses included.
    co_return json_answer(status, std::move(*body));
}

}  // namespace quorvell
