// The one wait state of a connection: what it waits for from its client, until when, and its place
// among the connections that may give way at the connection cap. Not part of the server's interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "net/http_server.hpp"

namespace quorvell::net::detail {

class ConnectionRegistry;

// What a connection waits for from its client.
enum class WaitKind : std::uint8_t {
    None,   // nothing: it works on its own side (a handler, a back end), or has ended
    Idle,   // the first byte of the next request (HTTP/2: the next stream)
    Head,   // the rest of a request head (HTTP/2: the first request of the connection)
    Body,   // more of a request body
    Write,  // room for the answer: the client reads too little of it
};

// Why a wait was cut short. The first reason is the one kept.
enum class Interruption : std::uint8_t {
    None,
    TimedOut,    // the wait's deadline passed
    GiveWay,     // its place at the connection cap went to a new client
    ClientGone,  // the client closed or reset its side
};

// Begun, the wait sets its deadline from ServerTimeouts and its place in the registry together;
// ended, the connection is busy: no deadline, never chosen to give way. Touched only on the
// connection's worker.
//
// The deadline is one timer per connection, and moving it is a store: the timer is re-armed only
// when it fires before the current deadline or a nearer one is set, so that the keep-alive path
// does not touch the timer queue on every request.
class ConnectionWait {
public:
    // What the protocol serving the connection stops when a wait is interrupted: what the
    // connection awaits, and the receiving side of one that gives way.
    class Side {
    public:
        virtual void interrupted(Interruption why) = 0;

    protected:
        ~Side() = default;
    };

    ConnectionWait(ConnectionRegistry& registry, std::size_t worker, const boost::asio::any_io_executor& executor,
                   const ServerTimeouts& timeouts);
    ~ConnectionWait();
    ConnectionWait(const ConnectionWait&) = delete;
    ConnectionWait& operator=(const ConnectionWait&) = delete;

    // The side stopped by interruptions from now on; null while nothing serves the connection.
    void attach(Side* side) { side_ = side; }

    // Begins a wait of this kind, in place of the one before: the deadline is its time-out from
    // now, and an idle connection, or one with a head or a body under way, takes the newest place
    // in its worker's list.
    void begin(WaitKind kind);
    // `bytes` of a head or body arrived. A body's deadline starts again; each kProgressBytes
    // received renew the connection's place (the newest of its list again): a client that
    // keeps sending never gives way while another has sent next to nothing for longer.
    void progress(std::size_t bytes);
    // The connection works on its own side: no deadline, no place.
    void end();
    // Ends the wait for `why` and has the side stop what the connection awaits. The first reason
    // is kept for the session to read at its edge; each call stops the side.
    void interrupt(Interruption why);

    WaitKind kind() const { return kind_; }
    Interruption interruption() const { return interruption_; }
    bool interrupted() const { return interruption_ != Interruption::None; }

    // What a client must send within the slow-client age to keep its place at the cap: a client
    // sending at any honest speed sends that much in far less time; one that dribbles bytes to
    // hold the connection does not.
    static constexpr std::size_t kProgressBytes = 1024;

private:
    friend class ConnectionRegistry;
    using Clock = std::chrono::steady_clock;
    struct Timer;

    // The registry's lists: idle connections, and connections with a head or a body under way.
    enum class Place : std::uint8_t { None, Idle, OnClient };

    void set_deadline(Clock::time_point at);

    ConnectionRegistry& registry_;
    const std::size_t worker_;
    const ServerTimeouts timeouts_;
    // Shared with the timer's handler, which may run after the wait is gone.
    std::shared_ptr<Timer> timer_;
    Side* side_ = nullptr;
    WaitKind kind_ = WaitKind::None;
    Interruption interruption_ = Interruption::None;
    std::size_t unrenewed_bytes_ = 0;  // received since the place was last renewed

    // Kept by the registry: the place in a list of the worker, oldest first, and since when.
    Place place_ = Place::None;
    ConnectionWait* older_ = nullptr;
    ConnectionWait* newer_ = nullptr;
    Clock::time_point placed_at_{};
};

}  // namespace quorvell::net::detail
