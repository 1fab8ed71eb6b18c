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
    ConnectionEntry(std::shared_ptr<ConnectionRegistry> registry_in, std::size_t worker_in)
        : registry(std::move(registry_in)), worker(worker_in) {}
    ~ConnectionEntry();
    ConnectionEntry(const ConnectionEntry&) = delete;
    ConnectionEntry& operator=(const ConnectionEntry&) = delete;

    // Shared: an entry may be destroyed with its task after the server and its other tasks.
    const std::shared_ptr<ConnectionRegistry> registry;
    const std::size_t worker;
    // Bound to the connection's task: emitting it cancels whatever the task awaits at that moment.
    // Ends a handler whose client has gone, and an idle connection that must give up its place.
    boost::asio::cancellation_signal cancel;
    // Set (and `cancel` emitted) when the registry closes the connection to make room.
    bool close_requested = false;
    // An HTTP/1.1 connection's socket while its task serves it: a connection closed to make room
    // has its receiving side shut, which ends whatever read it is in, even one that was just
    // completing when the cancellation came and so missed it.
    boost::asio::ip::tcp::socket* socket = nullptr;

    // Whether the connection waits on its client in a way that lets it give way at the cap: idle
    // between requests, or with a head or body under way. Such an entry has a place in one of
    // its worker's lists, oldest first.
    enum class Waiting { No, Idle, OnClient };
    Waiting waiting = Waiting::No;
    ConnectionEntry* older = nullptr;
    ConnectionEntry* newer = nullptr;
    std::chrono::steady_clock::time_point waiting_since{};
};

// How many connections a process with this many descriptors serves at once: the client
// connections' share of the descriptor budget (descriptor_budget.hpp).
std::size_t connection_limit_for(std::uint64_t descriptors);
// The same for the process's soft descriptor limit.
std::size_t default_connection_limit();

// Counts the server's connections against its cap, and keeps in each worker the connections that
// wait on their clients in the order they began to: at the cap, a client waiting to be accepted
// takes the place of the oldest idle keep-alive connection of any worker or, when none is idle,
// of the connection that has kept the server waiting longest on a head or a body, once that wait
// has lasted `slow_client_age`. Lists are touched only on their worker; the listener reads two
// atomics per worker and posts its requests.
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
    // Asks the worker holding the connection that should give way to close it; false when no
    // connection may.
    bool make_room();
    // `wake` is cancelled, on the listener's executor, once a connection has ended (or a request
    // to close one found none to close). Arm again before each wait.
    void wake_on_change(std::weak_ptr<boost::asio::steady_timer> wake);

    // On the connection's worker.
    void mark_idle(ConnectionEntry& entry);
    // A head or a body is under way; an entry already waiting on its client keeps its place.
    void mark_waiting_on_client(ConnectionEntry& entry);
    void mark_busy(ConnectionEntry& entry);
    // When the connection's task has ended.
    void closed(ConnectionEntry& entry);

private:
    struct List;
    struct Worker;
    void close_oldest_on(std::size_t worker, ConnectionEntry::Waiting kind);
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
// speaks HTTP/1.x itself or hands the connection to serve_h2_connection. The head wait runs from
// the start; the connection waits on its client until then.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const ServerShared> shared, ConnectionEntry& entry);

// Serves an HTTP/2 connection whose first bytes (the client's preface and whatever followed it in
// the same reads) are `received`. Runs on the socket's loop until the connection ends; between
// requests the connection is idle in the registry, and gives way (GOAWAY, then close) when the
// registry needs its place.
boost::asio::awaitable<void> serve_h2_connection(boost::asio::ip::tcp::socket socket, std::string received,
                                                 std::shared_ptr<const ServerShared> shared, ConnectionEntry& entry);

}  // namespace quorvell::net::detail
