// The statistics of the gateway: the chat request counter, an atomic, and the store of counters
// per back end, per kind of call and per model name, which owns its reader-writer lock, held for
// one event (or one copy) and never across a wait; callers use the operations, never the lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvell {

struct Config;

// Every counter of the store, declared once: the counter's name, then the section and the key
// under which the /stats report writes it. The store, its snapshot and the report all walk this
// list, so a new counter is one line here plus the event that moves it.
#define QUORVELL_METRICS_COUNTERS(COUNTER)                                   \
    COUNTER(local_requests, "local", "requests")                             \
    COUNTER(local_input_tokens_estimated, "local", "input_tokens_estimated") \
    COUNTER(remote_requests, "remote", "requests")                           \
    COUNTER(remote_input_tokens, "remote", "input_tokens")                   \
    COUNTER(remote_output_tokens, "remote", "output_tokens")                 \
    COUNTER(remote_stream_requests, "remote", "stream_requests")             \
    COUNTER(remote_stream_input_tokens, "remote", "stream_input_tokens")     \
    COUNTER(remote_stream_output_tokens, "remote", "stream_output_tokens")   \
    COUNTER(remote_bypass_requests, "remote", "bypass_requests")             \
    COUNTER(remote_stream_mid_errors, "remote", "stream_mid_errors")         \
    COUNTER(llm_stream_requests, "llm", "stream_requests")                   \
    COUNTER(llm_stream_input_tokens, "llm", "stream_input_tokens")           \
    COUNTER(llm_stream_output_tokens, "llm", "stream_output_tokens")         \
    COUNTER(llm_requests, "llm", "requests")                                 \
    COUNTER(llm_input_tokens, "llm", "input_tokens")                         \
    COUNTER(llm_output_tokens, "llm", "output_tokens")

enum class Counter : std::size_t {
#define QUORVELL_COUNTER_ENUMERATOR(name, section, key) name,
    QUORVELL_METRICS_COUNTERS(QUORVELL_COUNTER_ENUMERATOR)
#undef QUORVELL_COUNTER_ENUMERATOR
};

struct CounterInfo {
    Counter counter;
    std::string_view section;  // the report's object that holds it
    std::string_view key;      // its key in that object
};

inline constexpr CounterInfo kCounterInfo[] = {
#define QUORVELL_COUNTER_INFO(name, section, key) {Counter::name, section, key},
    QUORVELL_METRICS_COUNTERS(QUORVELL_COUNTER_INFO)
#undef QUORVELL_COUNTER_INFO
};

inline constexpr std::size_t kCounterCount = std::size(kCounterInfo);

struct ModelStats {
    std::uint64_t requests = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t stream_requests = 0;
    bool operator==(const ModelStats&) const = default;
};

// A copy of the store taken at one moment: every event in it is whole or absent.
struct MetricsSnapshot {
    std::array<std::uint64_t, kCounterCount> counters{};
    // In no particular order; the report sorts.
    std::vector<std::pair<std::string, ModelStats>> per_model;

    std::uint64_t operator[](Counter counter) const { return counters[static_cast<std::size_t>(counter)]; }
    std::optional<ModelStats> model(std::string_view name) const;
};

class Metrics {
public:
    // Model names come from clients. The store keeps at most this many of them, each at most
    // this long; any other name is booked under one overflow entry, so every total stays exact
    // while the memory and the report stay small.
    static constexpr std::size_t kMaxModelEntries = 1'024;
    static constexpr std::size_t kMaxModelNameBytes = 256;
    static constexpr std::string_view kOtherModels = "(other models)";

    // One whole answer of the local model.
    void record_llm(std::string_view model, std::uint64_t prompt, std::uint64_t completion);
    // One whole answer of the remote endpoint on the pipeline road.
    void record_remote(std::string_view model, std::uint64_t prompt, std::uint64_t completion);
    // One request of the bypass road with its answer's usage (zero when it had none).
    void record_bypass(std::string_view model, std::uint64_t prompt, std::uint64_t completion);
    // One stream started towards the local model / the remote endpoint.
    void record_llm_stream(std::string_view model);
    void record_remote_stream(std::string_view model);
    // Usage reported by one event line of a local / remote stream.
    void record_llm_stream_usage(std::string_view model, std::uint64_t prompt, std::uint64_t completion);
    void record_remote_stream_usage(std::string_view model, std::uint64_t prompt, std::uint64_t completion);
    // A stream, local or remote, broken off by its back end.
    void record_stream_mid_error();
    // One answer the gateway gave itself, with its estimated prompt tokens.
    void record_local_answer(std::uint64_t estimated_prompt_tokens);

    MetricsSnapshot snapshot() const;

private:
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };

    // The caller holds the write lock.
    void add(Counter counter, std::uint64_t amount) { counters_[static_cast<std::size_t>(counter)] += amount; }
    ModelStats& add_tokens(Counter input, Counter output, std::string_view model, std::uint64_t prompt,
                           std::uint64_t completion);
    ModelStats& entry(std::string_view model);
    ModelStats& entry_named(std::string_view name);

    mutable std::shared_mutex mutex_;
    std::array<std::uint64_t, kCounterCount> counters_{};
    std::unordered_map<std::string, ModelStats, NameHash, std::equal_to<>> per_model_;
    std::size_t named_models_ = 0;  // entries of per_model_ other than the overflow entry
};

// The number of chat requests the handler has read.
class RequestCounter {
public:
    RequestCounter() = default;
    // Tests start from a given count.
    explicit RequestCounter(std::uint64_t start) : value_(start) {}

    // Every chat request counts once and nothing else is ordered by it: a plain atomic add.
    void count() { value_.fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value_{0};
};

// The /stats report: compact JSON, keys in ascending byte order at every level. Built from copies
// taken under each lock in turn (never both), and written with no lock held.
std::string metrics_report(const RequestCounter& requests, const Metrics& metrics, const Config& config);

}  // namespace quorvell
