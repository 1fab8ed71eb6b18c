// The server: the application state and the address it is served on, from start-up to the end
// of serving.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "config/config.hpp"
#include "error/app_error.hpp"
#include "server/app_state.hpp"

namespace quorvell {

class Server {
public:
    // Checks the bind address, builds the pipeline, the forwarding client, the counter and the store.
    static std::expected<Server, AppError> create(Config config);
    // Logs the address, binds and serves until serving stops: listens on the awaiting coroutine's
    // executor and hands each connection to one of the workers.
    boost::asio::awaitable<std::expected<void, AppError>> run(std::vector<boost::asio::any_io_executor> workers);

    AppState state;
    boost::asio::ip::tcp::endpoint bind_addr;
};

// Whether a back-end URL names the address the gateway listens on: the same port, and the same
// host, or a loopback host for a gateway on a loopback or unspecified address. Start-up warns of
// such a back end: requests sent there come back to the gateway.
bool names_own_address(std::string_view url, const boost::asio::ip::tcp::endpoint& bind);

}  // namespace quorvell
