#include "net/own_connections.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <vector>

namespace quorvell::net {
namespace {

// A gateway listens on one port; a few more cover tests that run several servers in one process.
constexpr std::size_t kListeningPorts = 16;

struct Registry {
    std::array<std::atomic<std::uint16_t>, kListeningPorts> ports{};
    std::atomic<std::size_t> port_count{0};
    std::atomic<std::size_t> connection_count{0};
    std::mutex mutex;
    std::vector<ConnectionEnds> connections;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

void note_listening_port(std::uint16_t port) {
    auto& r = registry();
    if (is_listening_port(port)) return;
    std::size_t index = r.port_count.fetch_add(1);
    if (index >= kListeningPorts) {
        r.port_count.fetch_sub(1);
        return;
    }
    r.ports[index].store(port);
}

bool is_listening_port(std::uint16_t port) {
    auto& r = registry();
    const std::size_t count = std::min(r.port_count.load(), kListeningPorts);
    for (std::size_t i = 0; i < count; ++i) {
        if (r.ports[i].load() == port) return true;
    }
    return false;
}

void note_own_connection(const ConnectionEnds& ends) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // A pooled connection is noted again by every transfer that reuses it.
    if (std::find(r.connections.begin(), r.connections.end(), ends) != r.connections.end()) return;
    r.connections.push_back(ends);
    r.connection_count.store(r.connections.size());
}

void forget_own_connection(const ConnectionEnds& ends) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase(r.connections, ends);
    r.connection_count.store(r.connections.size());
}

bool any_own_connection() { return registry().connection_count.load() > 0; }

bool is_own_connection(const ConnectionEnds& accepted) {
    if (!any_own_connection()) return false;
    // The accepted side's peer is the back-end connection's local end, and the other way round.
    const ConnectionEnds as_sent{accepted.peer_address, accepted.peer_port, accepted.local_address,
                                 accepted.local_port};
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return std::find(r.connections.begin(), r.connections.end(), as_sent) != r.connections.end();
}

}  // namespace quorvell::net
