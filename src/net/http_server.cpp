// The listener: binding, the accept loop that hands each connection to a worker in turn, and
// what both protocols share (dates, header checks, a streamed body's next item). HTTP/1.x lives in
// http_server_h1.cpp, HTTP/2 in http_server_h2.cpp, so that Beast and nghttp2 are each compiled in
// one place; the connection cap and the lists of waiting connections in
// http_server_connections.cpp.
#include "net/http_server.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "log/log.hpp"
#include "net/http_server_internal.hpp"
#include "net/own_connections.hpp"
#include "util/ascii.hpp"
#include "util/text.hpp"

namespace quorvell::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kLogTarget = "quorvell::server";
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// After EMFILE and friends, accepting again at once would only spin.
constexpr auto kAcceptBackoff = std::chrono::seconds(1);
// At the connection cap the listener is woken when a connection ends; it also looks again this
// often, in case the connection asked to close had just gone back to work or a slow client has
// become slow enough to give way.
constexpr auto kRoomRecheck = std::chrono::milliseconds(250);

bool is_fatal_accept_error(const error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case EBADF:
        case ENOTSOCK:
        case EINVAL:
        case EOPNOTSUPP:
        case EFAULT: return true;
        default: return false;
    }
}

bool is_resource_exhaustion(const error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM;
}


void log_connection_failure(const std::exception_ptr& error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        log::error(kLogTarget, "connection failed: {}", e.what());
    } catch (...) {
        log::error(kLogTarget, "connection failed");
    }
}

void spawn_connection(tcp::socket socket, const std::shared_ptr<const detail::ServerShared>& shared,
                      std::size_t worker) {
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    auto executor = socket.get_executor();
    auto entry = std::make_unique<detail::ConnectionEntry>(shared->connections, worker, executor, shared->timeouts);
    detail::ConnectionEntry& connection = *entry;
    auto slot = connection.cancel.slot();
    asio::co_spawn(executor, serve_connection(std::move(socket), shared, connection),
                   asio::bind_cancellation_slot(slot, [entry = std::move(entry), executor](std::exception_ptr error) mutable {
                       log_connection_failure(error);
                       entry->registry->closed(*entry);
                       // The task's cancellation state lives in the entry's signal until the task
                       // has unwound, just after this returns.
                       asio::post(executor, [entry = std::move(entry)] {});
                   }));
}

// At the cap nothing is accepted. Once a client waits in the backlog, the oldest idle keep-alive
// connection of any worker is asked to give way to it, else the client with a request under way
// that has sent next to nothing for longest; failing that, the client waits until some connection
// ends or becomes one of those.
// False when the listener was closed meanwhile.
asio::awaitable<bool> wait_for_room(tcp::acceptor& acceptor, detail::ConnectionRegistry& connections,
                                    const std::shared_ptr<asio::steady_timer>& wake) {
    while (connections.at_limit()) {
        auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kNoThrow);
        if (!acceptor.is_open()) co_return false;
        if (!connections.at_limit()) break;
        if (!ec) connections.make_room();
        connections.wake_on_change(wake);
        if (!connections.at_limit()) break;
        wake->expires_after(kRoomRecheck);
        co_await wake->async_wait(kNoThrow);
    }
    co_return true;
}

asio::awaitable<std::expected<void, IoError>> accept_loop(std::shared_ptr<tcp::acceptor> acceptor,
                                                          std::vector<asio::any_io_executor> workers,
                                                          std::shared_ptr<const detail::ServerShared> shared) {
    detail::ConnectionRegistry& connections = *shared->connections;
    asio::steady_timer backoff(acceptor->get_executor());
    auto room = std::make_shared<asio::steady_timer>(acceptor->get_executor());
    std::size_t next_worker = 0;
    // One line per run of failures: a listener out of descriptors fails every retry alike.
    bool failure_logged = false;
    for (;;) {
        if (connections.at_limit() && !co_await wait_for_room(*acceptor, connections, room)) {
            co_return std::expected<void, IoError>{};
        }
        // The socket is made on the worker that will serve it, so that its reads and writes never
        // leave that worker's loop.
        tcp::socket socket(workers[next_worker]);
        auto [ec] = co_await acceptor->async_accept(socket, kNoThrow);
        if (!ec) {
            failure_logged = false;
            connections.opened();
            spawn_connection(std::move(socket), shared, next_worker);
            next_worker = (next_worker + 1) % workers.size();
            continue;
        }
        if (ec == asio::error::operation_aborted && !acceptor->is_open()) co_return std::expected<void, IoError>{};
        if (!acceptor->is_open() || is_fatal_accept_error(ec)) {
            co_return std::unexpected(IoError::from_errno(ec.value()));
        }
        if (!failure_logged) log::error(kLogTarget, "accept error: {}", ec.message());
        failure_logged = true;
        if (is_resource_exhaustion(ec)) {
            // An idle connection's descriptor serves the client that waits better.
            connections.make_room();
            backoff.expires_after(kAcceptBackoff);
            co_await backoff.async_wait(kNoThrow);
        }
    }
}

}  // namespace

namespace detail {

asio::awaitable<std::optional<StreamItem>> next_body_item(BodyStream& body) {
    const bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(true);
    std::optional<StreamItem> item;
    try {
        item = co_await body.next();
    } catch (...) {
    }
    co_await asio::this_coro::throw_if_cancelled(throwing);
    co_return item;
}

std::string_view http_date() {
    static constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct Cache {
        std::time_t second = -1;
        std::array<char, 32> text{};
        std::size_t size = 0;
    };
    thread_local Cache cache;
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    if (now != cache.second) {
        std::tm parts{};
        gmtime_r(&now, &parts);
        auto end = fmt::format_to_n(cache.text.data(), cache.text.size(), "{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT",
                                    kDays[static_cast<std::size_t>(parts.tm_wday) % 7],
                                    parts.tm_mday, kMonths[static_cast<std::size_t>(parts.tm_mon) % 12],
                                    parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec)
                       .out;
        cache.size = static_cast<std::size_t>(end - cache.text.data());
        cache.second = now;
    }
    return {cache.text.data(), cache.size};
}

bool is_own_backend_connection(const tcp::socket& socket) {
    if (!any_own_connection()) return false;
    error_code ec;
    const auto local = socket.local_endpoint(ec);
    if (ec) return false;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return false;
    auto text = [](const asio::ip::address& address) {
        if (address.is_v6() && address.to_v6().is_v4_mapped()) {
            return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
        }
        return address.to_string();
    };
    return is_own_connection({text(local.address()), local.port(), text(peer.address()), peer.port()});
}

bool is_framing_header(std::string_view name) {
    return ascii_iequals(name, "content-length") || ascii_iequals(name, "transfer-encoding") ||
           ascii_iequals(name, "connection");
}

bool is_writable_header(const Header& header) {
    if (!is_token(header.name)) return false;
    return header.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

}  // namespace detail

std::optional<std::string_view> ServerRequest::header(std::string_view name) const {
    return find_header(headers, name);
}

class HttpServer::Impl {
public:
    Impl(asio::any_io_executor listener, std::vector<asio::any_io_executor> workers_in, Handler handler,
         std::size_t body_limit)
        : workers(std::move(workers_in)),
          shared(std::make_shared<detail::ServerShared>(detail::ServerShared{std::move(handler), ServerLimits{.body = body_limit}, {}, nullptr})),
          acceptor(std::make_shared<tcp::acceptor>(asio::make_strand(listener))) {
        if (workers.empty()) workers.push_back(listener);
        // The registry wakes the accept loop on the listener's own loop, which one thread runs: the
        // strand would add nothing there, and it must not outlive the loops (the registry may).
        shared->connections = std::make_shared<detail::ConnectionRegistry>(std::move(listener), workers,
                                                                           detail::default_connection_limit());
    }

    std::vector<asio::any_io_executor> workers;
    std::shared_ptr<detail::ServerShared> shared;
    // Shared with the accept loop, which may outlive the server object by a little.
    std::shared_ptr<tcp::acceptor> acceptor;
    bool serving = false;
};

HttpServer::HttpServer(asio::any_io_executor listener, std::vector<asio::any_io_executor> workers, Handler handler,
                       std::size_t body_limit)
    : impl_(std::make_unique<Impl>(std::move(listener), std::move(workers), std::move(handler), body_limit)) {}

HttpServer::HttpServer(asio::any_io_executor executor, Handler handler, std::size_t body_limit)
    : HttpServer(executor, {executor}, std::move(handler), body_limit) {}

HttpServer::~HttpServer() {
    if (!impl_ || !impl_->serving) return;
    // The accept loop runs on the acceptor's strand; closing there ends it without a race.
    asio::post(impl_->acceptor->get_executor(), [acceptor = impl_->acceptor] {
        error_code ec;
        acceptor->close(ec);
    });
}

std::expected<void, IoError> HttpServer::bind(const tcp::endpoint& endpoint) {
    auto& acceptor = *impl_->acceptor;
    if (acceptor.is_open()) return std::unexpected(IoError::from_errno(EINVAL));
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error_code ignored;
        acceptor.close(ignored);
        return std::unexpected(IoError::from_errno(ec.value()));
    }
    // Back-end connections to this port may be the process's own requests come round again.
    note_listening_port(acceptor.local_endpoint(ec).port());
    return {};
}

void HttpServer::set_timeouts_for_testing(const ServerTimeouts& timeouts) {
    impl_->shared->timeouts = timeouts;
    impl_->shared->connections->set_slow_client_age(timeouts.slow_client_age);
}

void HttpServer::set_limits_for_testing(const ServerLimits& limits) { impl_->shared->limits = limits; }

void HttpServer::set_connection_limit_for_testing(std::size_t limit) { impl_->shared->connections->set_limit(limit); }

tcp::endpoint HttpServer::local_endpoint() const {
    error_code ec;
    auto endpoint = impl_->acceptor->local_endpoint(ec);
    return ec ? tcp::endpoint{} : endpoint;
}

asio::awaitable<std::expected<void, IoError>> HttpServer::serve() {
    if (!impl_->acceptor->is_open()) {
        co_return std::unexpected(IoError::custom("Other", "the server is not bound to an address"));
    }
    impl_->serving = true;
    auto acceptor = impl_->acceptor;
    co_return co_await asio::co_spawn(acceptor->get_executor(),
                                      accept_loop(acceptor, impl_->workers, impl_->shared), asio::use_awaitable);
}

}  // namespace quorvell::net
