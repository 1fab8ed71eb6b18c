/*
 * Makes the single HTTP call of each chat road. call_upstream_streamed sends the request and
 * returns once the answer head arrives, read_upstream_body reads the rest of the body whole, and
 * call_upstream_whole chains the two. Each failure is tagged with its stage and with whether
 * cancellation had been requested, so the roads can tell a departed client from a broken back end.
 */
#include "server/upstream.hpp"

#include <fmt/format.h>

#include "net/cancellation.hpp"
#include "llm/llm_client.hpp"

namespace quorvell {

UpstreamTarget UpstreamTarget::local_model(const Config& config) { return {config.llm.endpoint, std::nullopt}; }

UpstreamTarget UpstreamTarget::remote(const Config& config, std::optional<std::string> authorization) {
    return {config.server.upstream_url + "/chat/completions", std::move(authorization)};
}

AppError upstream_error(std::string_view text, const net::HttpError& error) {
    return AppError::upstream(fmt::format("{}: {}", text, error.display()));
}

AppError UpstreamFailureTexts::error_for(const UpstreamFailure& failure) const {
    // A send-stage failure takes the send text and a read-stage failure the read text.
    return upstream_error(failure.stage == UpstreamStage::Send ? send : read, failure.error);
}

boost::asio::awaitable<UpstreamResult<net::ClientResponse>> call_upstream_streamed(
    net::HttpClient& client, const UpstreamTarget& target, const ChatCompletionRequest& request,
    SendFailureReport report_send_failure) {
    auto head = co_await client.send(chat_post(target.url(), request, target.authorization()));
    if (!head) {
        // Cancellation is checked only after the send fails. When the client is gone, the road's
        // report is skipped, but the failure is still returned, with client_gone set.
        const bool gone = co_await net::cancellation_requested();
        if (!gone) report_send_failure(head.error());
        co_return std::unexpected(UpstreamFailure{UpstreamStage::Send, std::move(head.error()), gone});
    }
    co_return std::move(*head);
}

boost::asio::awaitable<UpstreamResult<std::string>> read_upstream_body(net::ClientResponse& answer,
                                                                       net::AnswerLedger* ledger) {
    auto body = co_await answer.bytes(ledger);
    if (!body) {
        // Read failures are never reported here; the caller decides from the stage and from
        // client_gone.
        const bool gone = co_await net::cancellation_requested();
        co_return std::unexpected(UpstreamFailure{UpstreamStage::Read, std::move(body.error()), gone});
    }
    co_return std::move(*body);
}

boost::asio::awaitable<UpstreamResult<UpstreamAnswer>> call_upstream_whole(net::HttpClient& client,
                                                                           const UpstreamTarget& target,
                                                                           const ChatCompletionRequest& request,
                                                                           net::AnswerLedger* ledger,
                                                                           SendFailureReport report_send_failure) {
    auto head = co_await call_upstream_streamed(client, target, request, report_send_failure);
    // A send failure is returned as it is, so no body read is attempted.
    if (!head) co_return std::unexpected(std::move(head.error()));
    auto body = co_await read_upstream_body(*head, ledger);
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return UpstreamAnswer{std::move(*head), std::move(*body)};
}

}  // namespace quorvell
