// How the process's descriptors are shared out, so that accepting a client and connecting to a
// back end never fail for want of one. A relayed request holds two: its client connection and
// the back-end connection of its call; pooled idle back-end connections and the process's own
// (event loops, the log file, the listener, curl's internals, probes) take the rest.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvell::net {

struct DescriptorBudget {
    std::uint64_t descriptors = 0;  // the soft limit the budget was made for
    // Kept back for the process's own descriptors: 5 %, at least 64, and what each event loop
    // holds (its reactor, its wake-up and timer descriptors, each client's curl handle there).
    std::size_t reserve = 0;
    // Idle back-end connections that all pools together may keep for reuse: an eighth of the rest.
    std::size_t pooled_connections = 0;
    // Client connections served at once (the server's connection cap) and back-end calls running
    // at once, as many of each, so that every client connection can relay a request. A call holds
    // two descriptors while it connects (curl's socket and the loop's duplicate of it), one after:
    // the two shares take a third and two thirds of what is left.
    std::size_t client_connections = 0;
    std::size_t backend_calls = 0;
};

DescriptorBudget descriptor_budget_for(std::uint64_t descriptors, unsigned workers);

// The budget for the process's soft descriptor limit as it is at the first call (start-up raises
// the limit before anything asks), with an event loop per processor.
const DescriptorBudget& process_descriptor_budget();

// The most idle connections one pool keeps, whatever the budget allows it.
inline constexpr std::size_t kMaxPooledPerEngine = 64;

// Idle connections each of `pools` pools may keep within the budget: at least one, so that
// sequential calls still reuse their connection.
std::size_t pooled_connections_per_pool(const DescriptorBudget& budget, std::size_t pools);

}  // namespace quorvell::net
