// Socket address literals as the bind setting writes them, and their display form.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace quorvell::net {

// Parses a socket address literal: a.b.c.d:port, or [ipv6]:port with an optional numeric %scope
// inside the brackets. Host names are not resolved. The error is the parse error's text,
// "invalid socket address syntax".
std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_socket_addr(std::string_view text);
// 127.0.0.1:8080, [::1]:8080, [fe80::1%2]:80 (IPv6 in its compressed lower-case form).
std::string format_socket_addr(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace quorvell::net
