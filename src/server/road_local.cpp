// The local road: a whole chat request, final as given, forwarded to the local model server.
#include "server/roads.hpp"

#include "log/log.hpp"
#include "server/upstream.hpp"
#include "server/usage.hpp"

namespace quorvell {
namespace {

constexpr UpstreamFailureTexts kLocalFailureTexts{"Failed to call local LLM", "Failed to read local LLM response"};

}  // namespace

boost::asio::awaitable<RoadResult> forward_to_local_llm(std::shared_ptr<AppState> state, ChatCompletionRequest request,
                                                        net::AnswerLedger* ledger) {
    const auto started = SteadyClock::now();
    auto report_send_failure = [&](const net::HttpError& error) {
        log::error(kServerTarget, "Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}", request.model,
                   seconds_since(started), error.is_connect(), error.is_timeout(), net::format_error_chain(error));
    };
    auto answer = co_await call_upstream_whole(*state->http_client, UpstreamTarget::local_model(state->config),
                                               request, ledger, report_send_failure);
    if (!answer) co_return std::unexpected(kLocalFailureTexts.error_for(answer.error()));

    // An answer that is not JSON is passed on but not counted.
    if (auto usage = usage_of_body(answer->body)) {
        state->metrics->record_llm(request.model, usage->prompt, usage->completion);
    }
    log::info(kServerTarget, "Local LLM complete (model={} elapsed={:.1f}s)", request.model, seconds_since(started));
    co_return json_answer(answer->status(), std::move(answer->body));
}

}  // namespace quorvell
