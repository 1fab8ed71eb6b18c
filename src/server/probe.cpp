#include "server/probe.hpp"

#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "log/log.hpp"
#include "server/server_log.hpp"
#include "util/io_error.hpp"
#include "util/text.hpp"

namespace quorvell {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;


struct HostPort {
    std::string host;
    std::string port;
};

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// "[v6]:port" or "host:port", split at the last colon like a socket address text.
std::optional<HostPort> split_address(std::string_view address) {
    if (address.starts_with('[')) {
        const auto close = address.find(']');
        if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
            return std::nullopt;
        }
        return HostPort{std::string(address.substr(1, close - 1)), std::string(address.substr(close + 2))};
    }
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    return HostPort{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

// Errors of the operating system read as they do elsewhere in the log ("... (os error 111)");
// the resolver's own categories keep their texts.
std::string describe(const boost::system::error_code& error) {
    if (error.category() == boost::system::system_category()) return IoError::from_errno(error.value()).display();
    return error.message();
}

// One attempt to reach the host. It lives on the probe's strand; when the limit runs out first the
// probe abandons it: a blocking name resolution cannot be interrupted, so the attempt may end
// later, but nobody listens any more.
struct ProbeAttempt {
    ProbeAttempt(const asio::any_io_executor& executor, std::chrono::milliseconds limit)
        : resolver(executor), socket(executor), timer(executor, limit) {}

    tcp::resolver resolver;
    tcp::socket socket;
    asio::steady_timer timer;
    // Empty text: a connection was accepted; any other text: why none was.
    std::optional<std::string> outcome;
    bool abandoned = false;
};

asio::awaitable<std::string> connect_once(std::shared_ptr<ProbeAttempt> attempt, HostPort target) {
    boost::system::error_code error;
    auto results = co_await attempt->resolver.async_resolve(target.host, target.port, tcp::resolver::numeric_service,
                                                            asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return describe(error);
    if (results.empty()) co_return std::string("could not resolve to any address");
    if (attempt->abandoned) co_return std::string();

    co_await asio::async_connect(attempt->socket, results, asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return describe(error);
    // Closed before any byte goes either way: the probe only asks whether the host accepts.
    attempt->socket.close(error);
    co_return std::string();
}

asio::awaitable<void> run_attempt(std::shared_ptr<ProbeAttempt> attempt, HostPort target) {
    std::string outcome = co_await connect_once(attempt, std::move(target));
    if (attempt->abandoned) co_return;
    attempt->outcome = std::move(outcome);
    attempt->timer.cancel();
}

std::string limit_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
    return fmt::format("{}ms", limit.count());
}

// The probe itself, on a strand shared with its attempt, so that the limit and the outcome
// never race.
asio::awaitable<void> probe_on_strand(std::string address, std::chrono::milliseconds limit) {
    auto split = split_address(address);
    if (!split || !all_digits(split->port)) {
        log::error(kServerTarget, "TCP probe {} \u2192 unreachable: {}", address, "invalid socket address");
        co_return;
    }

    auto executor = co_await asio::this_coro::executor;
    auto attempt = std::make_shared<ProbeAttempt>(executor, limit);
    asio::co_spawn(executor, run_attempt(attempt, std::move(*split)), asio::detached);
    boost::system::error_code ignored;
    if (!attempt->outcome) co_await attempt->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));

    if (!attempt->outcome) {
        attempt->abandoned = true;
        attempt->resolver.cancel();
        attempt->socket.close(ignored);
        log::error(kServerTarget, "TCP probe {} \u2192 timed out ({})", address, limit_text(limit));
        co_return;
    }
    if (attempt->outcome->empty()) {
        log::info(kServerTarget, "TCP probe {} \u2192 reachable", address);
    } else {
        log::error(kServerTarget, "TCP probe {} \u2192 unreachable: {}", address, *attempt->outcome);
    }
}

}  // namespace

asio::awaitable<void> tcp_probe(std::string address, std::chrono::milliseconds limit) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_await asio::co_spawn(strand, probe_on_strand(std::move(address), limit), asio::use_awaitable);
}

void spawn_tcp_probe(const asio::any_io_executor& executor, std::string_view address,
                     std::chrono::milliseconds limit) {
    asio::co_spawn(asio::make_strand(executor), probe_on_strand(std::string(address), limit), asio::detached);
}

std::string probe_address_for(std::string_view upstream_url) {
    std::string_view rest = upstream_url;
    while (rest.starts_with("https://")) rest.remove_prefix(8);
    while (rest.starts_with("http://")) rest.remove_prefix(7);
    const UrlAuthority authority = split_url_authority(rest);

    // A port written in the URL is the one to probe; without one (or "host:", the scheme's
    // default) the TLS port.
    if (authority.port && all_digits(*authority.port)) return std::string(authority.host_port);
    return std::string(authority.host) + ":443";
}

}  // namespace quorvell
