// The HTTP client for every outgoing call, on libcurl: one multi handle per client and event
// loop, driven by that loop's readiness events, with a connection pool of its own. Heads and body
// chunks reach the awaiting coroutine on its own thread as they arrive; nothing crosses threads.
//
// Each io_context that calls send() must be run by exactly one thread, and a response is read
// on the loop that sent it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/http_error.hpp"
#include "net/http_message.hpp"

namespace quorvell::net {

// Seconds from an unsigned 64-bit setting; values beyond what std::chrono::seconds holds
// saturate instead of wrapping to negative.
std::chrono::seconds saturating_seconds(std::uint64_t seconds);

class AnswerLedger;

namespace detail {
class Transfer;
}

// The head of an answer and its body, read whole or chunk by chunk. Destroying it before the body
// has ended cancels the transfer.
class ClientResponse {
public:
    // An empty answer (status 0, no headers, no body); asio's result plumbing (co_spawn, the
    // awaitable `||`) needs the result type to be default-constructible.
    ClientResponse() = default;
    explicit ClientResponse(std::shared_ptr<detail::Transfer> transfer);
    ClientResponse(ClientResponse&&) noexcept;
    ClientResponse& operator=(ClientResponse&&) noexcept;
    ~ClientResponse();

    int status() const;
    // A header whose value holds a control byte other than TAB is left out.
    const std::vector<Header>& headers() const;
    // First value of a header (name compared without regard to case).
    std::optional<std::string_view> header(std::string_view name) const;

    // The next chunk as it arrives; an empty optional at the end of the body. Cancelling the
    // awaiting operation gives up the wait only (the transfer goes on); dropping the response
    // ends the transfer.
    boost::asio::awaitable<std::expected<std::optional<std::string>, HttpError>> next_chunk();
    // The rest of the body, whole. An answer longer than 64 MiB fails as a body error and its
    // transfer ends there. What has been read counts in the process's held bodies until this
    // returns, and in `ledger` (the connection of the request it is read for) when given: while
    // that ledger is over its budget the read waits, and the transfer pauses, unless it is the
    // connection's oldest read and nothing is queued for the client.
    boost::asio::awaitable<std::expected<std::string, HttpError>> bytes(AnswerLedger* ledger = nullptr);
    // The rest of the body decoded to UTF-8 by the charset of its content type (invalid
    // sequences replaced by U+FFFD); bounded and counted as bytes().
    boost::asio::awaitable<std::expected<std::string, HttpError>> text(AnswerLedger* ledger = nullptr);

private:
    std::shared_ptr<detail::Transfer> transfer_;
};

class HttpClient {
public:
    // Fails with a Builder error when curl cannot be set up.
    static std::expected<std::shared_ptr<HttpClient>, HttpError> create(ClientOptions options);
    ~HttpClient();

    // Sends the request and resumes once the answer's status and headers have arrived (or the
    // call failed). A URL that is not absolute http(s) is a Builder error before anything is
    // sent. Cancelling the awaiting operation (asio cancellation) abandons the transfer.
    // Destroying the client, or the io_context of the calling loop, fails the calls still in
    // flight there. Idle pooled connections are closed after their age even when no request
    // follows.
    boost::asio::awaitable<std::expected<ClientResponse, HttpError>> send(ClientRequest request);

    class Impl;

private:
    explicit HttpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Body bytes decoded to UTF-8 by the charset parameter of a content type: UTF-8 when there is
// none or it is unknown; the windows-1252 family (iso-8859-1, latin1, us-ascii, ...) and UTF-16.
// A byte-order mark wins over the label and is removed. Invalid sequences become U+FFFD.
std::string decode_text(std::string_view bytes, std::string_view content_type);

}  // namespace quorvell::net
