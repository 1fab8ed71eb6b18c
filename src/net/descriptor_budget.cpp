#include "net/descriptor_budget.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace quorvell::net {
namespace {

constexpr std::uint64_t kMinimumReserve = 64;
constexpr std::uint64_t kReservePercent = 5;
constexpr std::uint64_t kPooledShare = 8;  // one eighth of what the reserve leaves
// Keeps the arithmetic far from overflow; no process gets this many descriptors.
constexpr std::uint64_t kLargest = std::numeric_limits<std::uint32_t>::max();

std::uint64_t current_soft_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur == RLIM_INFINITY) return kLargest;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace

DescriptorBudget descriptor_budget_for(std::uint64_t descriptors) {
    descriptors = std::min(descriptors, kLargest);
    DescriptorBudget budget;
    budget.descriptors = descriptors;
    std::uint64_t reserve = std::max(kMinimumReserve, descriptors * kReservePercent / 100);
    // A limit too small for the reserve still serves with half of it.
    if (descriptors < 2 * reserve) reserve = descriptors / 2;
    const std::uint64_t usable = descriptors - reserve;
    const std::uint64_t pooled = usable / kPooledShare;
    const std::uint64_t clients = std::max<std::uint64_t>(1, (usable - pooled) / 2);
    budget.reserve = static_cast<std::size_t>(reserve);
    budget.pooled_connections = static_cast<std::size_t>(pooled);
    budget.client_connections = static_cast<std::size_t>(clients);
    budget.backend_calls = static_cast<std::size_t>(std::max<std::uint64_t>(1, usable - pooled - clients));
    return budget;
}

const DescriptorBudget& process_descriptor_budget() {
    static const DescriptorBudget budget = descriptor_budget_for(current_soft_limit());
    return budget;
}

std::size_t pooled_connections_per_pool(const DescriptorBudget& budget, std::size_t pools) {
    const std::size_t share = budget.pooled_connections / std::max<std::size_t>(1, pools);
    return std::clamp<std::size_t>(share, 1, kMaxPooledPerEngine);
}

}  // namespace quorvell::net
