#include "llm/llm_client.hpp"

#include <chrono>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "log/log.hpp"
#include "net/cancellation.hpp"
#include "types/chat_json.hpp"
#include "util/text.hpp"

namespace quorvell {
namespace {

constexpr std::string_view kTarget = "quorvell::llm";
constexpr std::string_view kParseFailure = "Failed to parse LLM response: ";

using Sent = std::expected<net::ClientResponse, net::HttpError>;

// now + seconds, or the clock's end of time for a wait that long.
std::chrono::steady_clock::time_point deadline_after(std::uint64_t seconds) {
    auto now = std::chrono::steady_clock::now();
    auto room = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::time_point::max() - now);
    if (seconds >= static_cast<std::uint64_t>(room.count())) return std::chrono::steady_clock::time_point::max();
    return now + std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

// The racing operators need a result that can be default-constructed for the loser.
boost::asio::awaitable<std::optional<Sent>> send_request(std::shared_ptr<net::HttpClient> client,
                                                         net::ClientRequest request) {
    co_return co_await client->send(std::move(request));
}

bool is_overall_timeout(const net::HttpError& error) { return error.is_timeout() && !error.is_connect(); }

// Sends under a time-out started just before the send; nothing when the time-out elapsed first.
// The HTTP client has the same overall time-out, counted from the start of its own request, so
// when that is what ended the send, this deadline was due as well and only lost the race to be
// reported. A zero time-out has elapsed before anything could be sent, so nothing is.
boost::asio::awaitable<std::optional<Sent>> send_before_deadline(std::shared_ptr<net::HttpClient> client,
                                                                 net::ClientRequest request,
                                                                 std::uint64_t timeout_secs) {
    if (timeout_secs == 0) co_return std::nullopt;
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_at(deadline_after(timeout_secs));
    auto raced = co_await (timer.async_wait(boost::asio::use_awaitable) ||
                           send_request(std::move(client), std::move(request)));
    if (raced.index() == 0) co_return std::nullopt;
    std::optional<Sent> sent = std::move(std::get<1>(raced));
    if (!*sent && is_overall_timeout(sent->error())) co_return std::nullopt;
    co_return sent;
}

ChatMessage system_message(std::string text) {
    ChatMessage message;
    message.role = Role::system;
    message.content = MessageContent::make_text(std::move(text));
    return message;
}

}  // namespace

net::ClientRequest chat_post(std::string url, const ChatCompletionRequest& request,
                             const std::optional<std::string>& authorization) {
    net::ClientRequest outgoing;
    outgoing.method = "POST";
    outgoing.url = std::move(url);
    outgoing.headers.push_back({"content-type", "application/json"});
    if (authorization) outgoing.headers.push_back({"authorization", *authorization});
    outgoing.body = write_chat_request(request);
    return outgoing;
}

std::expected<LlmClient, AppError> LlmClient::create(const LlmConfig& llm) {
    net::ClientOptions options;
    options.timeout = net::saturating_seconds(llm.timeout_secs);
    auto http_client = net::HttpClient::create(options);
    if (!http_client) return std::unexpected(AppError::config(ConfigError::validation(http_client.error().display())));

    LlmClient client;
    client.endpoint = llm.endpoint;
    client.model = llm.model;
    client.max_context = llm.max_context;
    client.timeout_secs = llm.timeout_secs;
    client.temperature = llm.temperature;
    client.top_p = llm.top_p;
    client.top_k = llm.top_k;
    client.repeat_penalty = llm.repeat_penalty;
    client.http_client = std::move(*http_client);
    return client;
}

boost::asio::awaitable<std::expected<ChatCompletionResponse, AppError>> LlmClient::chat(
    std::vector<ChatMessage> messages, std::optional<std::vector<Tool>> tools, std::optional<std::string> system) const {
    ChatCompletionRequest request;
    request.model = model;
    if (system) request.messages.push_back(system_message(std::move(*system)));
    for (auto& message : messages) request.messages.push_back(std::move(message));
    request.temperature = temperature;
    request.top_p = top_p;
    request.stream = false;
    request.tools = std::move(tools);

    auto sent = co_await send_before_deadline(http_client, chat_post(endpoint, request), timeout_secs);
    // The request this classification is for was given up: nothing to report.
    if (co_await net::cancellation_requested()) {
        co_return std::unexpected(AppError::http(net::HttpError(net::HttpErrorKind::Request, endpoint,
                                                                {"operation was canceled"})));
    }
    if (!sent) {
        log::error(kTarget, "LLM request timeout after {}s", timeout_secs);
        co_return std::unexpected(AppError::timeout(fmt::format("LLM request timed out after {}s", timeout_secs)));
    }
    if (!*sent) {
        log::error(kTarget, "LLM request error: {}", sent->error().display());
        co_return std::unexpected(AppError::http(std::move(sent->error())));
    }
    net::ClientResponse& response = **sent;

    int status = response.status();
    if (status < 200 || status > 299) {
        auto text = co_await response.text();
        std::string body = text ? std::move(*text) : std::string();
        std::string status_line = status_text(status);
        log::error(kTarget, "LLM request failed: {} - {}", status_line, body);
        co_return std::unexpected(AppError::llm(fmt::format("Request failed with status {}: {}", status_line, body)));
    }

    auto body = co_await response.bytes();
    if (!body) co_return std::unexpected(AppError::llm(std::string(kParseFailure) + body.error().display()));
    auto parsed = read_chat_response(*body);
    if (!parsed) {
        // Reported as the HTTP client reports an undecodable body, the reader's text as its cause.
        net::HttpError decode(net::HttpErrorKind::Decode, std::nullopt, {parsed.error().display()});
        co_return std::unexpected(AppError::llm(std::string(kParseFailure) + decode.display()));
    }
    co_return std::move(*parsed);
}

}  // namespace quorvell
