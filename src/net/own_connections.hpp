// The process's back-end connections that lead to one of its own listening ports. A back end
// configured as the gateway's own address (a configuration mistake) makes every forwarded request
// arrive again as a new request, which would forward it once more, until descriptors run out. The
// client side registers each such connection before it sends on it; the server side asks, for a
// request, whether the connection it came on is one of them, and so ends the loop at its first
// turn without changing what is sent.
//
// Costs nothing while no back-end connection leads to a listening port of the process (the
// usual case): one atomic load per question.
#pragma once

#include <cstdint>
#include <string>

namespace quorvell::net {

struct ConnectionEnds {
    std::string local_address;  // numeric, as the operating system reports it
    std::uint16_t local_port = 0;
    std::string peer_address;
    std::uint16_t peer_port = 0;

    friend bool operator==(const ConnectionEnds&, const ConnectionEnds&) = default;
};

// The server: a port it listens on, for as long as the process runs.
void note_listening_port(std::uint16_t port);

// The client: whether a connection to this port may lead back to the process.
bool is_listening_port(std::uint16_t port);
// A back-end connection seen from its own side (local = the client end), registered once per
// connection however often it is reused; forgotten when it closes. Addresses in their numeric
// text form, IPv4 as dotted quads (never IPv4-mapped IPv6).
void note_own_connection(const ConnectionEnds& ends);
void forget_own_connection(const ConnectionEnds& ends);

// The server: whether an accepted connection, seen from its side (local = the listening end),
// is one of the process's own back-end connections.
bool is_own_connection(const ConnectionEnds& accepted);
// Whether any own connection exists at all; when none does, is_own_connection is false and the
// server need not look up the connection's addresses.
bool any_own_connection();

}  // namespace quorvell::net
