/*
 * Keeps the gateway's counters and per-model statistics behind one reader-writer lock, and turns a
 * copy of them into the /stats JSON report. Each record_ method takes the write lock for one
 * event, bumps fixed counters and, through entry(), the model's ModelStats, with a cap on how many
 * distinct names are stored. snapshot() copies everything under the shared lock. metrics_report
 * builds JSON from that copy, then adds derived totals, the per-model section, configuration flags
 * and masked URLs.
 */
#include "server/metrics.hpp"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "json/value.hpp"
#include "util/text.hpp"

namespace quorvell {
namespace {

using Json = nlohmann::json;

// The sums the report shows beside the counters; plain unsigned additions like the counters'.
void add_totals(Json& report, const MetricsSnapshot& s) {
    // The llm section gets only a combined total, while remote also gets separate input and output
    // totals. For example, remote input 100 plus stream input 20, and output 40 plus stream output
    // 10, give 120, 50 and 170.
    report["llm"]["total_tokens"] = s[Counter::llm_input_tokens] + s[Counter::llm_output_tokens] +
                                    s[Counter::llm_stream_input_tokens] + s[Counter::llm_stream_output_tokens];
    const std::uint64_t total_input = s[Counter::remote_input_tokens] + s[Counter::remote_stream_input_tokens];
    const std::uint64_t total_output = s[Counter::remote_output_tokens] + s[Counter::remote_stream_output_tokens];
    report["remote"]["total_input_tokens"] = total_input;
    report["remote"]["total_output_tokens"] = total_output;
    report["remote"]["total_tokens"] = total_input + total_output;
}

// total_tokens here mixes whole-answer and stream tokens of the model, since add_tokens books both
// kinds into the same input_tokens and output_tokens.
Json model_entry(const ModelStats& s) {
    return Json{
        {"input_tokens", s.input_tokens},
        {"output_tokens", s.output_tokens},
        {"requests", s.requests},
        {"stream_requests", s.stream_requests},
        {"total_tokens", s.input_tokens + s.output_tokens},
    };
}

// nlohmann's object is a std::map<std::string, ...>: its keys, model names included, come out in
// ascending byte order whatever order the snapshot had.
Json per_model_section(const MetricsSnapshot& s) {
    Json out = Json::object();
    for (const auto& [model, entry] : s.per_model) out[model] = model_entry(entry);
    return out;
}

Json snapshot_sections(const MetricsSnapshot& s) {
    Json report = Json::object();
    for (const CounterInfo& info : kCounterInfo) {
        report[std::string(info.section)][std::string(info.key)] = s[info.counter];
    }
    add_totals(report, s);
    report["per_model"] = per_model_section(s);
    return report;
}

}  // namespace

// A linear search over the copied pairs. A name folded into the overflow entry is found only under
// kOtherModels, never under its own name.
std::optional<ModelStats> MetricsSnapshot::model(std::string_view name) const {
    auto found = std::find_if(per_model.begin(), per_model.end(), [&](const auto& entry) { return entry.first == name; });
    if (found == per_model.end()) return std::nullopt;
    return found->second;
}

// Finds or creates an entry without touching named_models_, so the overflow entry never uses up
// one of the kMaxModelEntries slots.
ModelStats& Metrics::entry_named(std::string_view name) {
    if (auto found = per_model_.find(name); found != per_model_.end()) return found->second;
    return per_model_.emplace(std::string(name), ModelStats{}).first->second;
}

// A known name keeps its own entry even after the cap is reached; only a new name with
// named_models_ at 1024 is redirected. For example, with 1024 names stored, a 1025th new name
// books under kOtherModels, while an existing name still gets its own entry.
ModelStats& Metrics::entry(std::string_view model) {
    // A client naming the overflow entry itself is booked there too: one key, one entry.
    if (model.size() > kMaxModelNameBytes || model == kOtherModels) return entry_named(kOtherModels);
    if (auto found = per_model_.find(model); found != per_model_.end()) return found->second;
    if (named_models_ == kMaxModelEntries) return entry_named(kOtherModels);
    ++named_models_;
    return per_model_.emplace(std::string(model), ModelStats{}).first->second;
}

// The caller holds the write lock. Returns the model's entry for the caller's own counter.
ModelStats& Metrics::add_tokens(Counter input, Counter output, std::string_view model, std::uint64_t prompt,
                                std::uint64_t completion) {
    add(input, prompt);
    add(output, completion);
    ModelStats& e = entry(model);
    e.input_tokens += prompt;
    e.output_tokens += completion;
    return e;
}

void Metrics::record_llm(std::string_view model, std::uint64_t prompt, std::uint64_t completion) {
    std::unique_lock lock(mutex_);
    add(Counter::llm_requests, 1);
    // requests counts whole answers per model; stream usage goes through add_tokens without
    // bumping it.
    ++add_tokens(Counter::llm_input_tokens, Counter::llm_output_tokens, model, prompt, completion).requests;
}

void Metrics::record_remote(std::string_view model, std::uint64_t prompt, std::uint64_t completion) {
    std::unique_lock lock(mutex_);
    add(Counter::remote_requests, 1);
    ++add_tokens(Counter::remote_input_tokens, Counter::remote_output_tokens, model, prompt, completion).requests;
}

// A bypass answer's tokens join the remote whole-answer token counters, not remote_requests.
void Metrics::record_bypass(std::string_view model, std::uint64_t prompt, std::uint64_t completion) {
    std::unique_lock lock(mutex_);
    add(Counter::remote_bypass_requests, 1);
    ++add_tokens(Counter::remote_input_tokens, Counter::remote_output_tokens, model, prompt, completion).requests;
}

void Metrics::record_llm_stream(std::string_view model) {
    std::unique_lock lock(mutex_);
    add(Counter::llm_stream_requests, 1);
    ++entry(model).stream_requests;
}

void Metrics::record_remote_stream(std::string_view model) {
    std::unique_lock lock(mutex_);
    add(Counter::remote_stream_requests, 1);
    ++entry(model).stream_requests;
}

void Metrics::record_llm_stream_usage(std::string_view model, std::uint64_t prompt, std::uint64_t completion) {
    std::unique_lock lock(mutex_);
    // Unlike the whole-answer records, the returned entry is left alone here: stream usage adds
    // tokens to the model but no request.
    add_tokens(Counter::llm_stream_input_tokens, Counter::llm_stream_output_tokens, model, prompt, completion);
}

void Metrics::record_remote_stream_usage(std::string_view model, std::uint64_t prompt, std::uint64_t completion) {
    std::unique_lock lock(mutex_);
    add_tokens(Counter::remote_stream_input_tokens, Counter::remote_stream_output_tokens, model, prompt, completion);
}

void Metrics::record_stream_mid_error() {
    std::unique_lock lock(mutex_);
    add(Counter::remote_stream_mid_errors, 1);
}

void Metrics::record_local_answer(std::uint64_t estimated_prompt_tokens) {
    std::unique_lock lock(mutex_);
    add(Counter::local_requests, 1);
    add(Counter::local_input_tokens_estimated, estimated_prompt_tokens);
}

// The copy is built before the lock is taken, and the lock is shared, so only writers wait on a
// snapshot, not other readers.
MetricsSnapshot Metrics::snapshot() const {
    MetricsSnapshot copy;
    std::shared_lock lock(mutex_);
    copy.counters = counters_;
    copy.per_model.assign(per_model_.begin(), per_model_.end());
    return copy;
}

// The request counter is read before the metrics snapshot, so the two values come from different
// moments and need not agree.
std::string metrics_report(const RequestCounter& requests, const Metrics& metrics, const Config& config) {
    const std::uint64_t requests_processed = requests.value();
    Json report = snapshot_sections(metrics.snapshot());
    report["image_pipeline_enabled"] = config.image_pipeline.enabled;
    report["tool_execution_enabled"] = config.tool_execution.enabled;
    report["requests_processed"] = requests_processed;
    // The report is served to anyone who can reach the port: credentials embedded in a
    // configured URL stay out of it.
    report["local_llm"] = mask_url(config.llm.endpoint);
    report["upstream"] = mask_url(config.server.upstream_url);

    std::string out;
    json::write_value(out, report);
    return out;
}

}  // namespace quorvell
