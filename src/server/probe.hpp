// The reachability probe of the remote host: one TCP connection, opened and closed at once, whose
// outcome goes to the log only.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace quorvell {

inline constexpr std::chrono::milliseconds kProbeLimit{5'000};

// Starts tcp_probe on a copy of the address as a task of its own and returns at once; nobody
// waits for it.
void spawn_tcp_probe(const boost::asio::any_io_executor& executor, std::string_view address,
                     std::chrono::milliseconds limit = kProbeLimit);

// Resolves "host:port" ("[v6]:port" for IPv6 literals), connects to the first address that
// accepts within the limit, and writes exactly one line.
boost::asio::awaitable<void> tcp_probe(std::string address, std::chrono::milliseconds limit = kProbeLimit);

// The address to probe for the remote base URL: its host with the port the URL names, or 443.
// User information is left out: it is no part of the address and must not reach the log.
std::string probe_address_for(std::string_view upstream_url);

}  // namespace quorvell
