// Inside the HTTP client: one of curl's sockets as its event loop sees it. The socket is
// registered with the loop's reactor once, edge-triggered, and stays registered until it is
// taken off (right before it is closed; once more in between when it moves from the engine's
// duplicate to curl's own number, see http_client_engine.cpp); read waits on it are queued in
// the reactor without a system call, so a socket watched for its whole life costs no epoll_ctl
// per event, per wait or per request.
//
// Threads: a watch belongs to one io_context, which exactly one thread runs; it is only touched
// from there (or by whoever destroys the io_context once the loop has stopped).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>
// After io_context.hpp, which the reactor's own headers expect first.
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <curl/curl.h>

#include "net/own_connections.hpp"

namespace quorvell::net::detail {

class SocketWatch {
public:
    enum Direction { In = 0, Out = 1 };
    // Called on the loop's thread when a wait ends: the socket became ready in that direction
    // (or failed, which the next read or write shows), or the wait was given up (aborted).
    using OnReady = void (*)(void* owner, SocketWatch& watch, Direction direction, bool aborted);

    // Registers the descriptor with the loop; null, with errno set, when the loop refuses it.
    static std::shared_ptr<SocketWatch> watch(boost::asio::io_context& loop, curl_socket_t fd, OnReady on_ready,
                                              void* owner);
    ~SocketWatch();
    SocketWatch(const SocketWatch&) = delete;
    SocketWatch& operator=(const SocketWatch&) = delete;

    curl_socket_t fd() const { return fd_; }
    bool registered() const { return registration_ != nullptr; }

    // Starts a wait unless one is under way in that direction. A read wait costs no system call:
    // it is queued until the socket's next edge, or ends at once when an edge came while none
    // waited. A write wait re-arms the registration (see the .cpp).
    void wait(Direction direction);
    // Gives up the waits under way; they end aborted.
    void cancel();
    // Takes the socket off the loop: EPOLL_CTL_DEL while the descriptor is still open, nothing
    // more when it was closed already (its registration went with it). The waits under way end
    // aborted, and nothing is started any more.
    void unregister(bool still_open = true);
    // Moves the registration to another descriptor of the same socket (a duplicate to the
    // original): the new one is registered first, then the old one taken off while it is still
    // open. The waits under way end aborted. False, with errno set and nothing changed, when the
    // loop refuses the new descriptor.
    bool rebind(curl_socket_t fd);

    std::weak_ptr<SocketWatch> weak() const { return self_; }

    // The engine's bookkeeping: the number curl knows the socket by (the registered one, fd(),
    // may be the engine's own duplicate), what curl asks for (CURL_POLL_IN / CURL_POLL_OUT),
    // readiness that came while curl did not ask for it, and whether the engine opened the
    // socket.
    curl_socket_t curl_fd = CURL_SOCKET_BAD;
    int wanted = 0;
    int unclaimed = 0;
    int deliveries = 0;  // unclaimed readiness handed over through the loop, not yet run
    bool owned = false;
    void* opener = nullptr;  // the transfer that opened it, until that transfer leaves curl
    bool connected = false;  // past connecting: curl read from it, or its connection kept it
    // The ports of its connection's two ends, once curl has made the connection.
    int local_port = 0;
    int peer_port = 0;
    // Its two ends, while it leads to a listening port of this process (own_connections.hpp).
    std::optional<ConnectionEnds> own_connection;

private:
    using Reactor = boost::asio::detail::reactor;

    struct Wait final : boost::asio::detail::reactor_op {
        Wait();
        static status perform(reactor_op* op);
        static void complete(void* owner, boost::asio::detail::operation* base, const boost::system::error_code&,
                             std::size_t);
        std::shared_ptr<SocketWatch> keep;  // set while the reactor holds the wait
        Direction direction = In;
        bool busy = false;
        bool priming = false;  // the first read wait, whose only job is to settle the reactor
    };

    SocketWatch(Reactor& reactor, curl_socket_t fd, OnReady on_ready, void* owner);
    void start(Direction direction, bool priming);

    Reactor& reactor_;
    curl_socket_t fd_;
    Reactor::per_descriptor_data registration_ = nullptr;
    OnReady on_ready_;
    void* owner_;
    Wait waits_[2];
    std::weak_ptr<SocketWatch> self_;
};

// Process-wide counts of the sockets the client opened and let go of, for the tests: every socket
// opened is taken off its loop and closed exactly once (its duplicate, that is, curl closing its
// own number), and curl's late removals (of sockets already let go of) are never acted upon.
struct SocketCounts {
    std::atomic<std::uint64_t> opened{0};
    std::atomic<std::uint64_t> closed{0};
    std::atomic<std::uint64_t> abandoned{0};  // of those closed, connect attempts curl gave up
    std::atomic<std::uint64_t> late_removals{0};
};
SocketCounts& socket_counts();

// Readiness events of curl's sockets handled on the calling thread's loop, for the tests.
std::uint64_t readiness_events_on_this_thread();

}  // namespace quorvell::net::detail
