// The coroutine side of the client: send() finds the engine of its own event loop, and each
// wait leaves the transfer a waiter that resumes the coroutine on its executor: inline when the
// engine is reacting to the loop's events, through the loop otherwise. The operation's
// cancellation slot is hooked so that a time-out around send() ends the transfer.
#include "net/http_client.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/held_bytes.hpp"
#include "net/http_client_detail.hpp"
#include "net/http_client_engine.hpp"
#include "util/ascii.hpp"

namespace quorvell::net {
namespace asio = boost::asio;
using detail::Delivery;
using detail::Transfer;

namespace {

// Suspends until the transfer has what `what` asks for; completes with operation_aborted when
// the operation is cancelled first.
template <class Token>
auto async_wait(std::shared_ptr<Transfer> transfer, Transfer::WaitFor what, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<Transfer> transfer, Transfer::WaitFor what) {
            const std::uint64_t id = transfer->next_wait_id();
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<Transfer>(transfer), id](asio::cancellation_type type) {
                    if (type == asio::cancellation_type::none) return;
                    if (auto t = weak.lock()) t->abort_wait(id);
                });
            }
            transfer->arm(id, what, [handler = std::move(handler)](Delivery how, bool aborted) mutable {
                boost::system::error_code ec;
                if (aborted) ec = asio::error::operation_aborted;
                auto executor = asio::get_associated_executor(handler);
                if (how == Delivery::Inline) {
                    asio::dispatch(executor, asio::append(std::move(handler), ec));
                } else {
                    asio::post(executor, asio::append(std::move(handler), ec));
                }
            });
        },
        token, std::move(transfer), what);
}

HttpError canceled(const std::string& url, HttpErrorKind kind) {
    return HttpError(kind, url, {"operation was canceled"});
}

bool is_cancelled(asio::cancellation_state state) { return state.cancelled() != asio::cancellation_type::none; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// HttpClient

class HttpClient::Impl {
public:
    std::shared_ptr<detail::ClientCore> core;
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpClient::~HttpClient() {
    if (impl_) impl_->core->close();
}

std::expected<std::shared_ptr<HttpClient>, HttpError> HttpClient::create(ClientOptions options) {
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK)
        return std::unexpected(HttpError(HttpErrorKind::Builder, std::nullopt, {curl_easy_strerror(global)}));
    auto impl = std::make_unique<Impl>();
    impl->core = std::make_shared<detail::ClientCore>(options);
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

asio::awaitable<std::expected<ClientResponse, HttpError>> HttpClient::send(ClientRequest request) {
    std::shared_ptr<Transfer> transfer;
    {
        auto executor = co_await asio::this_coro::executor;
        auto engine = detail::engine_for(impl_->core, executor);
        if (!engine) co_return std::unexpected(std::move(engine.error()));
        auto url = (*engine)->normalized_url(request.url);
        if (!url) co_return std::unexpected(std::move(url.error()));
        if (auto bad = detail::check_headers(request.headers)) co_return std::unexpected(std::move(*bad));

        // Zero means no time at all, not curl's "no limit".
        const ClientOptions& options = impl_->core->options;
        if (options.timeout && options.timeout->count() <= 0)
            co_return std::unexpected(HttpError(HttpErrorKind::Request, *url, {"operation timed out"}, false, true));
        if (options.connect_timeout && options.connect_timeout->count() <= 0)
            co_return std::unexpected(HttpError(HttpErrorKind::Request, *url,
                                                {"client error (Connect)", "operation timed out"}, true, true));

        // A cancellation that came before this wait would never reach its slot.
        if (is_cancelled(co_await asio::this_coro::cancellation_state))
            co_return std::unexpected(canceled(*url, HttpErrorKind::Request));
        auto started = (*engine)->start(std::move(request), std::move(*url));
        if (!started) co_return std::unexpected(std::move(started.error()));
        transfer = std::move(*started);
    }
    // From here on neither the client nor the engine is touched: either may be gone on resumption.
    // A quick back end may have answered while the transfer was started: nothing to wait for.
    if (!transfer->head_ready() && !transfer->error()) {
        auto [ec] = co_await async_wait(transfer, Transfer::WaitFor::Head, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            transfer->cancel();
            co_return std::unexpected(canceled(transfer->url(), HttpErrorKind::Request));
        }
    }
    if (transfer->head_ready()) co_return ClientResponse(std::move(transfer));
    if (const auto& error = transfer->error()) co_return std::unexpected(*error);
    co_return std::unexpected(HttpError(HttpErrorKind::Request, transfer->url(),
                                        {"client error (SendRequest)", "connection closed before message completed"}));
}

// ---------------------------------------------------------------------------------------------
// ClientResponse

ClientResponse::ClientResponse(std::shared_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {}
ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;

ClientResponse& ClientResponse::operator=(ClientResponse&& other) noexcept {
    if (this != &other) {
        if (transfer_) transfer_->cancel();
        transfer_ = std::move(other.transfer_);
    }
    return *this;
}

ClientResponse::~ClientResponse() {
    if (transfer_) transfer_->cancel();
}

int ClientResponse::status() const { return transfer_ ? transfer_->status() : 0; }

const std::vector<Header>& ClientResponse::headers() const {
    static const std::vector<Header> none;
    return transfer_ ? transfer_->headers() : none;
}

std::optional<std::string_view> ClientResponse::header(std::string_view name) const {
    return find_header(headers(), name);
}

asio::awaitable<std::expected<std::optional<std::string>, HttpError>> ClientResponse::next_chunk() {
    if (!transfer_) co_return std::optional<std::string>();
    for (;;) {
        if (auto taken = transfer_->take()) {
            if (taken->error) co_return std::unexpected(std::move(*taken->error));
            if (taken->end) co_return std::optional<std::string>();
            co_return std::optional<std::string>(std::move(taken->data));
        }
        if (is_cancelled(co_await asio::this_coro::cancellation_state))
            co_return std::unexpected(canceled(transfer_->url(), HttpErrorKind::Body));
        auto [ec] = co_await async_wait(transfer_, Transfer::WaitFor::Chunk, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(canceled(transfer_->url(), HttpErrorKind::Body));
    }
}

// Reads the transfer directly rather than through next_chunk(), which saves a coroutine frame
// per chunk. Past the limit the transfer ends at once: what was read goes, and nothing more comes.
// A read that must wait for room takes nothing meanwhile, so its transfer pauses once its buffer
// is full.
asio::awaitable<std::expected<std::string, HttpError>> ClientResponse::bytes(AnswerLedger* ledger) {
    std::string body;
    if (!transfer_) co_return body;
    WholeRead read(ledger);
    for (;;) {
        if (!read.may_take()) {
            // Awaited into a variable: g++ 12 miscompiles a co_await inside a condition that
            // leaves the loop.
            const bool room = co_await read.wait_for_room();
            if (!room) co_return std::unexpected(canceled(transfer_->url(), HttpErrorKind::Body));
            continue;
        }
        if (auto taken = transfer_->take()) {
            if (taken->error) co_return std::unexpected(std::move(*taken->error));
            if (taken->end) co_return body;
            if (taken->data.size() > detail::kWholeBodyLimit - body.size()) {
                transfer_->cancel();
                co_return std::unexpected(detail::body_limit_error(transfer_->url()));
            }
            read.charge(taken->data.size());
            if (body.empty()) {
                body = std::move(taken->data);
            } else {
                body += taken->data;
            }
            continue;
        }
        if (is_cancelled(co_await asio::this_coro::cancellation_state))
            co_return std::unexpected(canceled(transfer_->url(), HttpErrorKind::Body));
        auto [ec] = co_await async_wait(transfer_, Transfer::WaitFor::Chunk, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(canceled(transfer_->url(), HttpErrorKind::Body));
    }
}

asio::awaitable<std::expected<std::string, HttpError>> ClientResponse::text(AnswerLedger* ledger) {
    auto body = co_await bytes(ledger);
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return decode_text(*body, header("content-type").value_or(std::string_view()));
}

}  // namespace quorvell::net
