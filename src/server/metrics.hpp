// The statistics store: counters per back end, per kind of call and per model name.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvell {

struct Config;

struct ModelStats {
    std::uint64_t requests = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t stream_requests = 0;
};

// The recorders do not lock: the caller holds the write lock of the store for the whole call.
struct Metrics {
    std::unordered_map<std::string, ModelStats> per_model;
    std::uint64_t local_requests = 0;
    std::uint64_t local_input_tokens_estimated = 0;
    std::uint64_t remote_requests = 0;
    std::uint64_t remote_input_tokens = 0;
    std::uint64_t remote_output_tokens = 0;
    std::uint64_t remote_stream_requests = 0;
    std::uint64_t remote_stream_input_tokens = 0;
    std::uint64_t remote_stream_output_tokens = 0;
    std::uint64_t remote_bypass_requests = 0;
    std::uint64_t remote_stream_mid_errors = 0;
    std::uint64_t llm_stream_requests = 0;
    std::uint64_t llm_stream_input_tokens = 0;
    std::uint64_t llm_stream_output_tokens = 0;
    std::uint64_t llm_requests = 0;
    std::uint64_t llm_input_tokens = 0;
    std::uint64_t llm_output_tokens = 0;

    ModelStats& entry(std::string_view model);
    void record_llm(std::string_view model, std::uint64_t prompt, std::uint64_t completion);
    void record_remote(std::string_view model, std::uint64_t prompt, std::uint64_t completion);
    void record_bypass(std::string_view model);
    void record_remote_stream(std::string_view model);
    void record_llm_stream(std::string_view model);
};

// A value behind its own reader-writer lock.
template <class T>
struct Locked {
    mutable std::shared_mutex mutex;
    T value{};
};

using SharedMetrics = Locked<Metrics>;
using RequestCounter = Locked<std::uint64_t>;

// The /stats report: compact JSON, keys in ascending byte order at every level.
std::string metrics_report(const RequestCounter& requests, const SharedMetrics& metrics, const Config& config);

}  // namespace quorvell
