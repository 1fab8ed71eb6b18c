// What the HTTP/1.1 and HTTP/2 halves of the server share. Not part of the server's interface.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/http_server.hpp"
#include "net/http_server_wait.hpp"

namespace quorvell::net::detail {

class ConnectionRegistry;

// Read-only after construction; every connection holds a reference so that the server object
// may go away while connections are still being served.
struct ServerShared {
    Handler handler;
    ServerLimits limits{};
    ServerTimeouts timeouts{};
    // Counts the connections; the only part that changes while serving (it locks for itself).
    std::shared_ptr<ConnectionRegistry> connections;
};

// One accepted connection as the registry sees it. Lives as long as the connection's task and is
// touched only on the connection's worker.
struct ConnectionEntry {
    ConnectionEntry(std::shared_ptr<ConnectionRegistry> registry_in, std::size_t worker,
                    const boost::asio::any_io_executor& executor, const ServerTimeouts& timeouts)
        : registry(std::move(registry_in)), wait(*registry, worker, executor, timeouts) {}
    ConnectionEntry(const ConnectionEntry&) = delete;
    ConnectionEntry& operator=(const ConnectionEntry&) = delete;

    // Shared: an entry may be destroyed with its task after the server and its other tasks.
    const std::shared_ptr<ConnectionRegistry> registry;
    // Bound to the connection's task: emitting it cancels whatever the task awaits at that moment.
    // Ends a handler whose client has gone, and the reading of an HTTP/2 connection whose wait
    // was interrupted.
    boost::asio::cancellation_signal cancel;
    // What the connection waits for from its client, and why a wait was cut short.
    ConnectionWait wait;
};

// How many connections a process with this many descriptors serves at once: the client
// connections' share of the descriptor budget (descriptor_budget.hpp).
std::size_t connection_limit_for(std::uint64_t descriptors, unsigned workers);
// The same for the process's soft descriptor limit.
std::size_t default_connection_limit();

// Counts the server's connections against its cap, and keeps in each worker the connections that
// wait on their clients, oldest first: at the cap, a client waiting to be accepted takes the place
// of the oldest idle keep-alive connection of any worker or, when none is idle, of the connection
// with a head or a body under way whose client has gone longest without sending
// ConnectionWait::kProgressBytes, once that has lasted `slow_client_age`. Lists are touched only on
// their worker; the listener reads one published time per worker and list and posts its requests.
class ConnectionRegistry : public std::enable_shared_from_this<ConnectionRegistry> {
public:
    ConnectionRegistry(boost::asio::any_io_executor listener, const std::vector<boost::asio::any_io_executor>& workers,
                       std::size_t limit);
    ~ConnectionRegistry();

    // Before serving.
    void set_limit(std::size_t limit) { limit_ = limit; }
    std::size_t limit() const { return limit_; }
    void set_slow_client_age(std::chrono::milliseconds age) { slow_client_age_ = age; }

    // Listener side.
    bool at_limit() const { return open_.load() >= limit_; }
    void opened() { open_.fetch_add(1); }
    // Asks the worker holding the connection that should give way to interrupt its wait; false
    // when no connection may.
    bool make_room();
    // `wake` is cancelled, on the listener's executor, once a connection has ended (or a request
    // to close one found none to close). Arm again before each wait.
    void wake_on_change(std::weak_ptr<boost::asio::steady_timer> wake);

    // On the connection's worker, from its wait: takes the newest place of a list (leaving the
    // one before), gives the place up, or makes it the newest of its list again.
    void enter(ConnectionWait& wait, ConnectionWait::Place place, std::chrono::steady_clock::time_point now);
    void leave(ConnectionWait& wait);
    void renew(ConnectionWait& wait, std::chrono::steady_clock::time_point now);
    // When the connection's task has ended.
    void closed(ConnectionEntry& entry);

private:
    struct List;
    struct Worker;
    void give_way_on(std::size_t worker, ConnectionWait::Place place);
    void wake_listener();
    std::int64_t slow_client_cutoff() const;

    boost::asio::any_io_executor listener_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::size_t limit_;
    std::chrono::milliseconds slow_client_age_;
    std::atomic<std::size_t> open_{0};
    std::atomic<bool> listener_waiting_{false};
    std::mutex wake_mutex_;
    std::weak_ptr<boost::asio::steady_timer> wake_;
};

// The current time as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), formatted at most once
// per second and thread. The view stays valid until the next call on the same thread.
std::string_view http_date();

// A streamed answer's next item, or nothing when the body could not give one: it threw, or the
// awaiting task was cancelled while the item was produced (its client went away). Inside, a
// cancelled wait throws, so that a body that would wait again cannot hold the connection; the
// task's own setting is restored afterwards.
boost::asio::awaitable<std::optional<StreamItem>> next_body_item(BodyStream& body);

// Whether a response with this status carries a body (and with it a length or chunked framing).
inline bool status_has_body(int status) {
    return status >= 200 && status != 204 && status != 304;
}

// Whether the connection is one of this process's own back-end connections (own_connections.hpp).
// Asks the socket's addresses only while any such connection exists.
bool is_own_backend_connection(const boost::asio::ip::tcp::socket& socket);

// Header names (in any case) that describe the framing of one hop; the server writes its own and
// drops any the handler gives.
bool is_framing_header(std::string_view name);

// A header that cannot be written without splitting the head (CR, LF or NUL in it, or an empty or
// malformed name) is dropped rather than written.
bool is_writable_header(const Header& header);

// Serves a new connection on its worker: reads until its first bytes tell the protocol, then
// speaks HTTP/1.x itself or hands the connection to serve_h2_connection. The head wait of the
// first request runs from the start.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const ServerShared> shared, ConnectionEntry& entry);

// Serves an HTTP/2 connection whose first bytes (the client's preface and whatever followed it in
// the same reads) are `received`. Runs on the socket's loop until the connection ends. Until its
// first request the connection waits on its client as for a head, between requests it is idle;
// a wait that times out or gives way sends GOAWAY, then closes.
boost::asio::awaitable<void> serve_h2_connection(boost::asio::ip::tcp::socket socket, std::string received,
                                                 std::shared_ptr<const ServerShared> shared, ConnectionEntry& entry);

}  // namespace quorvell::net::detail
