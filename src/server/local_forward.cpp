/*
 * Sends one whole chat request to the configured local model endpoint through the shared HTTP
 * client and returns the model's body with the model's own status. A failed send or a failed body
 * read becomes an upstream AppError. A body whose usage can be read is counted against the
 * request's model in the shared metrics.
 */
#include "server/local_forward.hpp"

#include <fmt/format.h>

#include "log/log.hpp"
#include "server/usage.hpp"
#include "types/chat_json.hpp"

namespace quorvell {

boost::asio::awaitable<RoadResult> forward_to_local_llm(std::shared_ptr<AppState> state,
                                                        ChatCompletionRequest request) {
    // The model name and the start time feed both log lines and the metrics call below.
    const std::string model = request.model;
    const auto started = SteadyClock::now();

    // The local model never sees the client's credentials.
    net::ClientRequest outgoing = json_post(state->config.llm.endpoint, write_chat_request(request), std::nullopt);
    auto head = co_await state->http_client->send(std::move(outgoing));
    if (!head) {
        const net::HttpError& error = head.error();
        log::error(kServerTarget, "Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}", model,
                   seconds_since(started), error.is_connect(), error.is_timeout(), net::format_error_chain(error));
        co_return std::unexpected(AppError::upstream(fmt::format("Failed to call local LLM: {}", error.display())));
    }

    net::ClientResponse answer = std::move(*head);
    const int status = answer.status();
    auto body = co_await answer.bytes();
    if (!body) {
        co_return std::unexpected(
            AppError::upstream(fmt::format("Failed to read local LLM response: {}", body.error().display())));
    }

    // A body without readable usage leaves the metrics untouched, yet its status and bytes still
    // go back to the client.
    if (auto usage = usage_of_body(*body)) state->metrics->record_llm(model, usage->prompt, usage->completion);
    log::info(kServerTarget, "Local LLM complete (model={} elapsed={:.1f}s)", model, seconds_since(started));
    co_return json_answer(status, std::move(*body));
}

}  // namespace quorvell
