// The bypass road: a whole chat request sent straight to the remote endpoint, whatever model it
// names. It counts the request with its answer's usage and writes no log line of its own.
#include "server/roads.hpp"

#include "server/upstream.hpp"
#include "server/usage.hpp"

namespace quorvell {

boost::asio::awaitable<RoadResult> handle_bypass(std::shared_ptr<AppState> state, ChatCompletionRequest request,
                                                 std::optional<std::string> authorization, net::AnswerLedger* ledger) {
    auto answer =
        co_await call_upstream_whole(*state->http_client, UpstreamTarget::remote(state->config, std::move(authorization)),
                                     request, ledger, no_send_failure_line);
    if (!answer) co_return std::unexpected(kRemoteFailureTexts.error_for(answer.error()));

    // A body that is not JSON still counts as a bypass request, with no tokens.
    const TokenUsage usage = usage_of_body(answer->body).value_or(TokenUsage{});
    state->metrics->record_bypass(request.model, usage.prompt, usage.completion);
    co_return json_answer(answer->status(), std::move(answer->body));
}

}  // namespace quorvell
