#include "net/descriptor_budget.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <limits>
#include <thread>

namespace quorvell::net {
namespace {

constexpr std::uint64_t kMinimumReserve = 64;
constexpr std::uint64_t kReservePercent = 5;
constexpr std::uint64_t kPooledShare = 8;  // one eighth of what the reserve leaves
// Per event loop: its epoll, wake-up and timer descriptors, and the wake-up pair of the curl
// handle of each of the few clients that call from it, with one to spare.
constexpr std::uint64_t kPerLoop = 10;
// Keeps the arithmetic far from overflow; no process gets this many descriptors.
constexpr std::uint64_t kLargest = std::numeric_limits<std::uint32_t>::max();

std::uint64_t current_soft_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur == RLIM_INFINITY) return kLargest;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace

DescriptorBudget descriptor_budget_for(std::uint64_t descriptors, unsigned workers) {
    descriptors = std::min(descriptors, kLargest);
    DescriptorBudget budget;
    budget.descriptors = descriptors;
    std::uint64_t reserve = std::max(kMinimumReserve, descriptors * kReservePercent / 100) +
                            kPerLoop * std::max(1u, workers);
    // A limit too small for the reserve still serves with half of it.
    if (descriptors < 2 * reserve) reserve = descriptors / 2;
    const std::uint64_t usable = descriptors - reserve;
    const std::uint64_t pooled = usable / kPooledShare;
    const std::uint64_t share = std::max<std::uint64_t>(1, (usable - pooled) / 3);
    budget.reserve = static_cast<std::size_t>(reserve);
    budget.pooled_connections = static_cast<std::size_t>(pooled);
    budget.client_connections = static_cast<std::size_t>(share);
    budget.backend_calls = static_cast<std::size_t>(share);
    return budget;
}

const DescriptorBudget& process_descriptor_budget() {
    static const DescriptorBudget budget =
        descriptor_budget_for(current_soft_limit(), std::max(1u, std::thread::hardware_concurrency()));
    return budget;
}

std::size_t pooled_connections_per_pool(const DescriptorBudget& budget, std::size_t pools) {
    const std::size_t share = budget.pooled_connections / std::max<std::size_t>(1, pools);
    return std::clamp<std::size_t>(share, 1, kMaxPooledPerEngine);
}

}  // namespace quorvell::net
