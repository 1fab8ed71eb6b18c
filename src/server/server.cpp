// Server assembly: the bind address, the state with its forwarding client, the listener.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "log/log.hpp"
#include "net/descriptor_budget.hpp"
#include "net/http_server.hpp"
#include "net/socket_address.hpp"
#include "server/server.hpp"
#include "server/router.hpp"
#include "server/server_log.hpp"
#include "util/ascii.hpp"
#include "util/text.hpp"

namespace quorvell {
namespace {

using boost::asio::awaitable;

// The overall timeout comes from server.upstream_timeout_secs through net::saturating_seconds; the
// connect, idle-pool and keepalive durations are fixed.
net::ClientOptions forwarding_client_options(const ServerConfig& server) {
    net::ClientOptions options;
    options.timeout = net::saturating_seconds(server.upstream_timeout_secs);
    options.connect_timeout = std::chrono::seconds(10);
    options.pool_idle_timeout = std::chrono::seconds(30);
    options.tcp_keepalive = std::chrono::seconds(15);
    return options;
}

// Only warns, and startup goes on; the URL is logged masked.
void warn_of_own_address(std::string_view setting, std::string_view url, const boost::asio::ip::tcp::endpoint& bind) {
    if (!names_own_address(url, bind)) return;
    log::warn(kServerTarget,
              "{} ({}) names the gateway's own address {}: requests sent there come back to the gateway, which "
              "refuses them as a loop",
              setting, mask_url(url), net::format_socket_addr(bind));
}

// Wraps a failure of the serve loop as an I/O error whose text begins "Server error: ".
AppError server_error(const IoError& error) {
    return AppError::io(IoError::custom("Other", fmt::format("Server error: {}", error.display())));
}

}  // namespace

bool names_own_address(std::string_view url, const boost::asio::ip::tcp::endpoint& bind) {
    const auto start = url_authority_start(url);
    if (!start) return false;
    const bool https = ascii_iequals(url.substr(0, url.find(':')), "https");
    std::string_view rest = url.substr(*start);
    // The authority ends at the first '?', '#' or backslash; with none of these, the whole rest is
    // split.
    const UrlAuthority authority = split_url_authority(rest.substr(0, rest.find_first_of("?#\\")));
    std::string_view host = authority.host;
    // Strips the brackets of an IPv6 literal so make_address can parse it.
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    unsigned port = https ? 443 : 80;
    if (authority.port && !authority.port->empty()) {
        const std::string_view text = *authority.port;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
        // A port with letters or trailing text gives false; so does one too large for unsigned. A
        // port such as 70000 parses but can never equal the bound port.
        if (ec != std::errc{} || end != text.data() + text.size()) return false;
    }
    if (port != bind.port()) return false;
    const auto own = bind.address();
    // A gateway bound to loopback or to the any-address can be reached by loopback names.
    const bool loopback_gateway = own.is_loopback() || own.is_unspecified();
    if (ascii_iequals(host, "localhost")) return loopback_gateway;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(host), ec);
    // Host names other than localhost are not resolved, so they never match.
    if (ec) return false;
    return address == own || (address.is_loopback() && loopback_gateway);
}

// Steps run in order: bind address, pipeline, forwarding client. The first failure returns before
// any state is built. The pipeline gets a clone because config is moved into the state afterwards.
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
        .backend_slots = net::BackendSlots::create(net::process_descriptor_budget().backend_calls),
    };
    return Server{std::move(state), *bind_addr};
}

awaitable<std::expected<void, AppError>> Server::run(std::vector<boost::asio::any_io_executor> workers) {
    auto executor = co_await boost::asio::this_coro::executor;
    // The router owns a clone of the state; this Server keeps its own copy, which the warnings
    // below read.
    auto shared_state = std::make_shared<AppState>(state.clone());
    net::HttpServer server(executor, std::move(workers), make_router(std::move(shared_state)));

    log::info(kServerTarget, "Starting QUORVELL proxy server on {}", net::format_socket_addr(bind_addr));
    // Binding comes first, so the warnings compare against the endpoint that was actually bound.
    if (auto bound = server.bind(bind_addr); !bound) co_return std::unexpected(AppError::io(std::move(bound.error())));
    warn_of_own_address("server.upstream_url", state.config.server.upstream_url, server.local_endpoint());
    warn_of_own_address("llm.endpoint", state.config.llm.endpoint, server.local_endpoint());

    auto served = co_await server.serve();
    if (!served) co_return std::unexpected(server_error(served.error()));
    co_return std::expected<void, AppError>{};
}

}  // namespace quorvell
