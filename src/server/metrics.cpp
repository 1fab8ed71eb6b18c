#include "server/metrics.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "json/value.hpp"
#include "util/text.hpp"

namespace quorvell {
namespace {

using Json = nlohmann::json;

Json llm_section(const Metrics& m) {
    return Json{
        {"input_tokens", m.llm_input_tokens},
        {"output_tokens", m.llm_output_tokens},
        {"requests", m.llm_requests},
        {"stream_input_tokens", m.llm_stream_input_tokens},
        {"stream_output_tokens", m.llm_stream_output_tokens},
        {"stream_requests", m.llm_stream_requests},
        {"total_tokens", m.llm_input_tokens + m.llm_output_tokens + m.llm_stream_input_tokens +
                             m.llm_stream_output_tokens},
    };
}

Json local_section(const Metrics& m) {
    return Json{
        {"input_tokens_estimated", m.local_input_tokens_estimated},
        {"requests", m.local_requests},
    };
}

Json remote_section(const Metrics& m) {
    const std::uint64_t total_input = m.remote_input_tokens + m.remote_stream_input_tokens;
    const std::uint64_t total_output = m.remote_output_tokens + m.remote_stream_output_tokens;
    return Json{
        {"bypass_requests", m.remote_bypass_requests},
        {"input_tokens", m.remote_input_tokens},
        {"output_tokens", m.remote_output_tokens},
        {"requests", m.remote_requests},
        {"stream_input_tokens", m.remote_stream_input_tokens},
        {"stream_mid_errors", m.remote_stream_mid_errors},
        {"stream_output_tokens", m.remote_stream_output_tokens},
        {"stream_requests", m.remote_stream_requests},
        {"total_input_tokens", total_input},
        {"total_output_tokens", total_output},
        {"total_tokens", total_input + total_output},
    };
}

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
// ascending byte order whatever the hash map's order was.
Json per_model_section(const Metrics& m) {
    Json out = Json::object();
    for (const auto& [model, entry] : m.per_model) out[model] = model_entry(entry);
    return out;
}

}  // namespace

ModelStats& Metrics::entry(std::string_view model) {
    auto found = per_model.find(std::string(model));
    if (found != per_model.end()) return found->second;
    return per_model.emplace(std::string(model), ModelStats{}).first->second;
}

void Metrics::record_llm(std::string_view model, std::uint64_t prompt, std::uint64_t completion) {
    ++llm_requests;
    llm_input_tokens += prompt;
    llm_output_tokens += completion;
    ModelStats& e = entry(model);
    ++e.requests;
    e.input_tokens += prompt;
    e.output_tokens += completion;
}

void Metrics::record_remote(std::string_view model, std::uint64_t prompt, std::uint64_t completion) {
    ++remote_requests;
    remote_input_tokens += prompt;
    remote_output_tokens += completion;
    ModelStats& e = entry(model);
    ++e.requests;
    e.input_tokens += prompt;
    e.output_tokens += completion;
}

void Metrics::record_bypass(std::string_view model) {
    ++remote_bypass_requests;
    ++entry(model).requests;
}

void Metrics::record_remote_stream(std::string_view model) {
    ++remote_stream_requests;
    ++entry(model).stream_requests;
}

void Metrics::record_llm_stream(std::string_view model) {
    ++llm_stream_requests;
    ++entry(model).stream_requests;
}

std::string metrics_report(const RequestCounter& requests, const SharedMetrics& metrics, const Config& config) {
    std::uint64_t requests_processed = 0;
    {
        std::shared_lock lock(requests.mutex);
        requests_processed = requests.value;
    }

    Json report = Json::object();
    {
        std::shared_lock lock(metrics.mutex);
        const Metrics& m = metrics.value;
        report["llm"] = llm_section(m);
        report["local"] = local_section(m);
        report["per_model"] = per_model_section(m);
        report["remote"] = remote_section(m);
    }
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
