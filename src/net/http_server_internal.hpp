// What the HTTP/1.1 and HTTP/2 halves of the server share. Not part of the server's interface.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/http_server.hpp"

namespace quorvell::net::detail {

// Read-only after construction; every connection holds a reference so that the server object
// may go away while connections are still being served.
struct ServerShared {
    Handler handler;
    std::size_t body_limit = 0;
    ServerTimeouts timeouts{};
};

// The current time as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), formatted at most once
// per second and thread. The view stays valid until the next call on the same thread.
std::string_view http_date();

// Whether a response with this status carries a body (and with it a length or chunked framing).
inline bool status_has_body(int status) {
    return status >= 200 && status != 204 && status != 304;
}

// Header names (in any case) that describe the framing of one hop; the server writes its own and
// drops any the handler gives.
bool is_framing_header(std::string_view name);

// A header that cannot be written without splitting the head (CR, LF or NUL in it, or an empty or
// malformed name) is dropped rather than written.
bool is_writable_header(const Header& header);

// Whether `a` equals the already lower-case `b` without regard to ASCII case.
bool equals_lower(std::string_view a, std::string_view lower_b);

// Serves an HTTP/2 connection whose first bytes (the client's preface and whatever followed it in
// the same reads) are `received`. Runs on the socket's loop until the connection ends.
boost::asio::awaitable<void> serve_h2_connection(boost::asio::ip::tcp::socket socket, std::string received,
                                                 std::shared_ptr<const ServerShared> shared);

}  // namespace quorvell::net::detail
