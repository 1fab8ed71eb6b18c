// The HTTP client for every outgoing call, on libcurl: one multi handle driven by one thread;
// results and body chunks are handed to the awaiting coroutine's executor as they arrive.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/http_error.hpp"

namespace quorvell::net {

struct Header {
    std::string name;   // lower case
    std::string value;  // raw bytes
};

struct ClientOptions {
    // Overall time-out of one call, from connecting until the body has been read to its end.
    std::optional<std::chrono::seconds> timeout;
    std::optional<std::chrono::seconds> connect_timeout;
    // Pooled idle connections are closed after this age.
    std::optional<std::chrono::seconds> pool_idle_timeout;
    std::optional<std::chrono::seconds> tcp_keepalive;
};

struct ClientRequest {
    std::string method = "POST";
    std::string url;
    std::vector<Header> headers;  // sent exactly as given; nothing else is added but Content-Length/Host
    std::string body;
};

namespace detail {
class Transfer;
}

// The head of an answer and its body, read whole or chunk by chunk. Destroying it before the body
// has ended cancels the transfer.
class ClientResponse {
public:
    explicit ClientResponse(std::shared_ptr<detail::Transfer> transfer);
    ClientResponse(ClientResponse&&) noexcept;
    ClientResponse& operator=(ClientResponse&&) noexcept;
    ~ClientResponse();

    int status() const;
    const std::vector<Header>& headers() const;
    // First value of a header (name compared without regard to case).
    std::optional<std::string_view> header(std::string_view name) const;

    // The next chunk as it arrives; an empty optional at the end of the body.
    boost::asio::awaitable<std::expected<std::optional<std::string>, HttpError>> next_chunk();
    // The rest of the body, whole.
    boost::asio::awaitable<std::expected<std::string, HttpError>> bytes();
    // The rest of the body decoded to UTF-8 by the charset of its content type (invalid
    // sequences replaced by U+FFFD).
    boost::asio::awaitable<std::expected<std::string, HttpError>> text();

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
    boost::asio::awaitable<std::expected<ClientResponse, HttpError>> send(ClientRequest request);

    class Impl;

private:
    explicit HttpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvell::net
