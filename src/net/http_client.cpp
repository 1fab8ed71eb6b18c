// The coroutine side of the client: each wait hands the curl thread a waiter that posts the
// awaiting coroutine's completion to the executor it was suspended on, and hooks the
// operation's cancellation slot so that a time-out around send() ends the transfer.
#include "net/http_client.hpp"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/http_client_detail.hpp"

namespace quorvell::net {
namespace asio = boost::asio;
using detail::Transfer;

namespace {

std::atomic<std::uint64_t> next_wait_id{1};

// Suspends until the transfer has what `what` asks for; completes with operation_aborted when
// the operation is cancelled first. `start` hands the transfer to the curl thread once the
// waiter is in place, so that no news can come before anyone listens.
template <class Token>
auto async_wait(std::shared_ptr<Transfer> transfer, Transfer::WaitFor what, bool start, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<Transfer> transfer, Transfer::WaitFor what, bool start) {
            const std::uint64_t id = next_wait_id.fetch_add(1, std::memory_order_relaxed);
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<Transfer>(transfer), id](asio::cancellation_type type) {
                    if (type == asio::cancellation_type::none) return;
                    if (auto t = weak.lock()) t->abort_wait(id);
                });
            }
            // Holding outstanding work keeps the awaiting io_context running while curl works.
            auto executor = asio::prefer(asio::get_associated_executor(handler),
                                         asio::execution::outstanding_work.tracked);
            transfer->arm(id, what,
                          [handler = std::move(handler), executor = std::move(executor)](bool aborted) mutable {
                              boost::system::error_code ec;
                              if (aborted) ec = asio::error::operation_aborted;
                              auto target = executor;
                              asio::post(target, [handler = std::move(handler), ec,
                                                  work = std::move(executor)]() mutable { std::move(handler)(ec); });
                          });
            if (start) transfer->start();
        },
        token, std::move(transfer), what, start);
}

HttpError canceled(const std::string& url, HttpErrorKind kind) {
    return HttpError(kind, url, {"operation was canceled"});
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// HttpClient

class HttpClient::Impl {
public:
    ClientOptions options;
    std::shared_ptr<detail::Engine> engine;
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

std::expected<std::shared_ptr<HttpClient>, HttpError> HttpClient::create(ClientOptions options) {
    auto engine = detail::Engine::start();
    if (!engine) return std::unexpected(engine.error());
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    impl->engine = std::move(*engine);
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

asio::awaitable<std::expected<ClientResponse, HttpError>> HttpClient::send(ClientRequest request) {
    auto url = detail::normalize_url(request.url);
    if (!url) co_return std::unexpected(url.error());
    if (auto bad = detail::check_headers(request.headers)) co_return std::unexpected(*bad);

    // Zero means no time at all, not curl's "no limit".
    const ClientOptions& options = impl_->options;
    if (options.timeout && options.timeout->count() <= 0)
        co_return std::unexpected(HttpError(HttpErrorKind::Request, *url, {"operation timed out"}, false, true));
    if (options.connect_timeout && options.connect_timeout->count() <= 0)
        co_return std::unexpected(HttpError(HttpErrorKind::Request, *url,
                                            {"client error (Connect)", "operation timed out"}, true, true));

    auto created = Transfer::create(std::move(request), *url, options, impl_->engine);
    if (!created) co_return std::unexpected(created.error());
    std::shared_ptr<Transfer> transfer = std::move(*created);

    // A cancellation that came before this wait would never reach its slot.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        co_return std::unexpected(canceled(*url, HttpErrorKind::Request));
    auto [ec] = co_await async_wait(transfer, Transfer::WaitFor::Head, true, asio::as_tuple(asio::use_awaitable));
    if (ec) {
        transfer->cancel();
        co_return std::unexpected(canceled(*url, HttpErrorKind::Request));
    }
    if (transfer->head_ready()) co_return ClientResponse(std::move(transfer));
    if (auto error = transfer->error()) co_return std::unexpected(std::move(*error));
    co_return std::unexpected(HttpError(HttpErrorKind::Request, *url,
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
    for (const auto& h : headers()) {
        if (h.name.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(h.name[i])) == std::tolower(static_cast<unsigned char>(name[i]));
        if (same) return std::string_view(h.value);
    }
    return std::nullopt;
}

asio::awaitable<std::expected<std::optional<std::string>, HttpError>> ClientResponse::next_chunk() {
    if (!transfer_) co_return std::optional<std::string>();
    for (;;) {
        if (auto taken = transfer_->take()) {
            if (taken->error) co_return std::unexpected(std::move(*taken->error));
            if (taken->end) co_return std::optional<std::string>();
            co_return std::optional<std::string>(std::move(taken->data));
        }
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
            co_return std::unexpected(canceled(transfer_->url(), HttpErrorKind::Body));
        auto [ec] = co_await async_wait(transfer_, Transfer::WaitFor::Chunk, false, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(canceled(transfer_->url(), HttpErrorKind::Body));
    }
}

asio::awaitable<std::expected<std::string, HttpError>> ClientResponse::bytes() {
    std::string body;
    for (;;) {
        auto chunk = co_await next_chunk();
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        if (!*chunk) co_return body;
        if (body.empty()) {
            body = std::move(**chunk);
        } else {
            body += **chunk;
        }
    }
}

asio::awaitable<std::expected<std::string, HttpError>> ClientResponse::text() {
    auto body = co_await bytes();
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return decode_text(*body, header("content-type").value_or(std::string_view()));
}

}  // namespace quorvell::net
