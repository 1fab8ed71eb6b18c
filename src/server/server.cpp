// Server assembly: the bind address, the state with its forwarding client, the listener.
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "log/log.hpp"
#include "net/http_server.hpp"
#include "net/socket_address.hpp"
#include "server/app_state.hpp"
#include "server/router.hpp"

namespace quorvell {
namespace {

using boost::asio::awaitable;

constexpr std::string_view kServerTarget = "quorvell::server";

net::ClientOptions forwarding_client_options(const ServerConfig& server) {
    net::ClientOptions options;
    options.timeout = net::saturating_seconds(server.upstream_timeout_secs);
    options.connect_timeout = std::chrono::seconds(10);
    options.pool_idle_timeout = std::chrono::seconds(30);
    options.tcp_keepalive = std::chrono::seconds(15);
    return options;
}

AppError server_error(const IoError& error) {
    return AppError::io(IoError::custom("Other", fmt::format("Server error: {}", error.display())));
}

}  // namespace

std::expected<Server, AppError> Server::create(Config config) {
    auto bind_addr = net::parse_socket_addr(config.server.bind);
    if (!bind_addr) {
        return std::unexpected(
            AppError::config(ConfigError::validation(fmt::format("Invalid bind address: {}", bind_addr.error()))));
    }

    auto pipeline = Pipeline::create(config.clone());
    if (!pipeline) return std::unexpected(std::move(pipeline.error()));

    auto client = net::HttpClient::create(forwarding_client_options(config.server));
    if (!client) return std::unexpected(AppError::config(ConfigError::validation(client.error().display())));

    AppState state{
        .config = std::move(config),
        .pipeline = std::move(*pipeline),
        .http_client = std::move(*client),
        .requests_processed = std::make_shared<RequestCounter>(),
        .metrics = std::make_shared<Metrics>(),
    };
    return Server{std::move(state), *bind_addr};
}

awaitable<std::expected<void, AppError>> Server::run(std::vector<boost::asio::any_io_executor> workers) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto shared_state = std::make_shared<AppState>(state.clone());
    net::HttpServer server(executor, std::move(workers), make_router(std::move(shared_state)));

    log::info(kServerTarget, "Starting QUORVELL proxy server on {}", net::format_socket_addr(bind_addr));
    if (auto bound = server.bind(bind_addr); !bound) co_return std::unexpected(AppError::io(std::move(bound.error())));

    auto served = co_await server.serve();
    if (!served) co_return std::unexpected(server_error(served.error()));
    co_return std::expected<void, AppError>{};
}

}  // namespace quorvell
