#include "server/upstream.hpp"

#include <fmt/format.h>

#include "net/cancellation.hpp"
#include "types/chat_json.hpp"

namespace quorvell {
namespace {

net::ClientRequest chat_post(const UpstreamTarget& target, const ChatCompletionRequest& request) {
    net::ClientRequest outgoing;
    outgoing.method = "POST";
    outgoing.url = target.url();
    outgoing.headers.push_back({"content-type", "application/json"});
    if (target.authorization()) outgoing.headers.push_back({"authorization", *target.authorization()});
    outgoing.body = write_chat_request(request);
    return outgoing;
}

}  // namespace

UpstreamTarget UpstreamTarget::local_model(const Config& config) { return {config.llm.endpoint, std::nullopt}; }

UpstreamTarget UpstreamTarget::remote(const Config& config, std::optional<std::string> authorization) {
    return {config.server.upstream_url + "/chat/completions", std::move(authorization)};
}

AppError upstream_error(std::string_view text, const net::HttpError& error) {
    return AppError::upstream(fmt::format("{}: {}", text, error.display()));
}

AppError UpstreamFailureTexts::error_for(const UpstreamFailure& failure) const {
    return upstream_error(failure.stage == UpstreamStage::Send ? send : read, failure.error);
}

boost::asio::awaitable<UpstreamResult<net::ClientResponse>> call_upstream_streamed(
    net::HttpClient& client, const UpstreamTarget& target, const ChatCompletionRequest& request) {
    auto head = co_await client.send(chat_post(target, request));
    if (!head) {
        const bool gone = co_await net::cancellation_requested();
        co_return std::unexpected(UpstreamFailure{UpstreamStage::Send, std::move(head.error()), gone});
    }
    co_return std::move(*head);
}

boost::asio::awaitable<UpstreamResult<std::string>> read_upstream_body(net::ClientResponse& answer,
                                                                       net::AnswerLedger* ledger) {
    auto body = co_await answer.bytes(ledger);
    if (!body) {
        const bool gone = co_await net::cancellation_requested();
        co_return std::unexpected(UpstreamFailure{UpstreamStage::Read, std::move(body.error()), gone});
    }
    co_return std::move(*body);
}

boost::asio::awaitable<UpstreamResult<UpstreamAnswer>> call_upstream_whole(net::HttpClient& client,
                                                                           const UpstreamTarget& target,
                                                                           const ChatCompletionRequest& request,
                                                                           net::AnswerLedger* ledger) {
    auto head = co_await call_upstream_streamed(client, target, request);
    if (!head) co_return std::unexpected(std::move(head.error()));
    auto body = co_await read_upstream_body(*head, ledger);
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return UpstreamAnswer{std::move(*head), std::move(*body)};
}

}  // namespace quorvell
