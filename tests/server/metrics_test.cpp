#include "server/metrics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"

namespace quorvell {
namespace {

Config report_config() {
    Config config;
    config.image_pipeline.enabled = false;
    config.tool_execution.enabled = true;
    config.llm.endpoint = "http://127.0.0.1:8081/v1/chat/completions";
    config.server.upstream_url = "https://api.example.invalid/v1";
    return config;
}

class MetricsReportTest : public ::testing::Test {
protected:
    std::string report() const { return metrics_report(counter, metrics, config); }

    Config config = report_config();
    RequestCounter counter;
    Metrics metrics;
};

TEST_F(MetricsReportTest, FreshStoreReportsZerosAndConfiguration) {
    EXPECT_EQ(report(),
              R"({"image_pipeline_enabled":false,)"
              R"("llm":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,)"
              R"("stream_output_tokens":0,"stream_requests":0,"total_tokens":0},)"
              R"("local":{"input_tokens_estimated":0,"requests":0},)"
              R"("local_llm":"http://127.0.0.1:8081/v1/chat/completions",)"
              R"("per_model":{},)"
              R"("remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,)"
              R"("stream_input_tokens":0,"stream_mid_errors":0,"stream_output_tokens":0,"stream_requests":0,)"
              R"("total_input_tokens":0,"total_output_tokens":0,"total_tokens":0},)"
              R"("requests_processed":0,"tool_execution_enabled":true,)"
              R"("upstream":"https://api.example.invalid/v1"})");
}

// What the bypass road books for one request with usage 10/5.
TEST_F(MetricsReportTest, BypassRequestCountsTokensOnRemoteAndModel) {
    counter.count();
    metrics.record_bypass("m", 10, 5);

    const std::string r = report();
    EXPECT_NE(r.find(R"("remote":{"bypass_requests":1,"input_tokens":10,"output_tokens":5,"requests":0,)"
                     R"("stream_input_tokens":0,"stream_mid_errors":0,"stream_output_tokens":0,"stream_requests":0,)"
                     R"("total_input_tokens":10,"total_output_tokens":5,"total_tokens":15})"),
              std::string::npos)
        << r;
    EXPECT_NE(r.find(R"("per_model":{"m":{"input_tokens":10,"output_tokens":5,"requests":1,"stream_requests":0,)"
                     R"("total_tokens":15}})"),
              std::string::npos)
        << r;
    EXPECT_NE(r.find(R"("requests_processed":1,)"), std::string::npos) << r;
}

// What the stream relay books for one remote stream whose usage reports 7/3.
TEST_F(MetricsReportTest, RemoteStreamTotalsIncludeStreamTokens) {
    metrics.record_remote_stream("m");
    metrics.record_remote_stream_usage("m", 7, 3);

    const std::string r = report();
    EXPECT_NE(r.find(R"("remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,)"
                     R"("stream_input_tokens":7,"stream_mid_errors":0,"stream_output_tokens":3,"stream_requests":1,)"
                     R"("total_input_tokens":7,"total_output_tokens":3,"total_tokens":10})"),
              std::string::npos)
        << r;
    EXPECT_NE(r.find(R"("m":{"input_tokens":7,"output_tokens":3,"requests":0,"stream_requests":1,"total_tokens":10})"),
              std::string::npos)
        << r;
}

TEST_F(MetricsReportTest, RecordersChangeTheirCountersOnly) {
    metrics.record_llm("local", 100, 20);
    metrics.record_llm("local", 1, 2);
    metrics.record_remote("gpt", 30, 4);
    metrics.record_llm_stream("local");
    metrics.record_llm_stream_usage("local", 5, 6);
    metrics.record_local_answer(70);
    metrics.record_local_answer(7);
    for (int i = 0; i < 3; ++i) metrics.record_stream_mid_error();

    const std::string r = report();
    EXPECT_NE(r.find(R"("llm":{"input_tokens":101,"output_tokens":22,"requests":2,"stream_input_tokens":5,)"
                     R"("stream_output_tokens":6,"stream_requests":1,"total_tokens":134})"),
              std::string::npos)
        << r;
    EXPECT_NE(r.find(R"("local":{"input_tokens_estimated":77,"requests":2})"), std::string::npos) << r;
    EXPECT_NE(r.find(R"("remote":{"bypass_requests":0,"input_tokens":30,"output_tokens":4,"requests":1,)"
                     R"("stream_input_tokens":0,"stream_mid_errors":3,"stream_output_tokens":0,"stream_requests":0,)"
                     R"("total_input_tokens":30,"total_output_tokens":4,"total_tokens":34})"),
              std::string::npos)
        << r;
    EXPECT_NE(r.find(R"("per_model":{"gpt":{"input_tokens":30,"output_tokens":4,"requests":1,"stream_requests":0,)"
                     R"("total_tokens":34},"local":{"input_tokens":106,"output_tokens":28,"requests":2,)"
                     R"("stream_requests":1,"total_tokens":134}})"),
              std::string::npos)
        << r;
}

// Names differing in case are distinct entries; the empty name is a key like any other; members
// come out in byte order (upper case before lower case, shorter prefix first).
TEST_F(MetricsReportTest, PerModelKeysAreDistinctAndByteOrdered) {
    for (const char* name : {"model", "Model", "", "mod", "MODEL", "z\"q"}) metrics.record_bypass(name, 0, 0);
    const std::string r = report();
    const std::string entry = R"({"input_tokens":0,"output_tokens":0,"requests":1,"stream_requests":0,"total_tokens":0})";
    EXPECT_NE(r.find(R"("per_model":{"":)" + entry + R"(,"MODEL":)" + entry + R"(,"Model":)" + entry + R"(,"mod":)" +
                     entry + R"(,"model":)" + entry + R"(,"z\"q":)" + entry + "}"),
              std::string::npos)
        << r;
}

TEST_F(MetricsReportTest, CountsAreWrittenAsFullUnsignedIntegers) {
    const RequestCounter many(18446744073709551615ull);
    metrics.record_llm("m", 18446744073709551615ull, 0);
    const std::string r = metrics_report(many, metrics, config);
    EXPECT_NE(r.find(R"("requests_processed":18446744073709551615,)"), std::string::npos) << r;
    EXPECT_NE(r.find(R"("llm":{"input_tokens":18446744073709551615,)"), std::string::npos) << r;
}

TEST_F(MetricsReportTest, UserInformationInConfiguredUrlsIsMasked) {
    config.llm.endpoint = "http://admin:pw@127.0.0.1:8081/v1/chat/completions";
    config.server.upstream_url = "https://key:secret@api.example.invalid/v1";
    const std::string r = report();
    EXPECT_EQ(r.find("secret"), std::string::npos) << r;
    EXPECT_NE(r.find(R"("local_llm":"http://***@127.0.0.1:8081/v1/chat/completions")"), std::string::npos) << r;
    EXPECT_NE(r.find(R"("upstream":"https://***@api.example.invalid/v1")"), std::string::npos) << r;
}

// Every total the report shows must still add up when names spill into the overflow entry.
void expect_per_model_sums_match(const nlohmann::json& r) {
    std::uint64_t requests = 0, input = 0, output = 0, streams = 0;
    for (const auto& [name, entry] : r["per_model"].items()) {
        requests += entry["requests"].get<std::uint64_t>();
        input += entry["input_tokens"].get<std::uint64_t>();
        output += entry["output_tokens"].get<std::uint64_t>();
        streams += entry["stream_requests"].get<std::uint64_t>();
    }
    const auto& llm = r["llm"];
    const auto& remote = r["remote"];
    EXPECT_EQ(requests, llm["requests"].get<std::uint64_t>() + remote["requests"].get<std::uint64_t>() +
                            remote["bypass_requests"].get<std::uint64_t>());
    EXPECT_EQ(input, llm["input_tokens"].get<std::uint64_t>() + llm["stream_input_tokens"].get<std::uint64_t>() +
                         remote["total_input_tokens"].get<std::uint64_t>());
    EXPECT_EQ(output, llm["output_tokens"].get<std::uint64_t>() + llm["stream_output_tokens"].get<std::uint64_t>() +
                          remote["total_output_tokens"].get<std::uint64_t>());
    EXPECT_EQ(streams, llm["stream_requests"].get<std::uint64_t>() + remote["stream_requests"].get<std::uint64_t>());
}

TEST_F(MetricsReportTest, OverlongModelNamesShareTheOverflowEntry) {
    const std::string longest(Metrics::kMaxModelNameBytes, 'k');
    const std::string one_over(Metrics::kMaxModelNameBytes + 1, 'o');
    const std::string megabyte(1 << 20, 'x');
    metrics.record_llm(longest, 1, 1);
    metrics.record_llm(one_over, 2, 2);
    for (int i = 0; i < 20; ++i) metrics.record_bypass(megabyte + std::to_string(i), 3, 0);
    // A client that names the overflow entry itself is booked there as well.
    metrics.record_remote_stream(std::string(Metrics::kOtherModels));

    const std::string text = report();
    EXPECT_LT(text.size(), 2'000u);
    const auto r = nlohmann::json::parse(text);
    ASSERT_EQ(r["per_model"].size(), 2u) << text;
    EXPECT_EQ(r["per_model"][longest]["requests"], 1u);
    EXPECT_EQ(r["per_model"]["(other models)"],
              nlohmann::json::parse(R"({"input_tokens":62,"output_tokens":2,"requests":21,"stream_requests":1,)"
                                    R"("total_tokens":64})"));
    expect_per_model_sums_match(r);
}

TEST_F(MetricsReportTest, ModelsBeyondTheEntryLimitShareTheOverflowEntry) {
    const std::size_t names = Metrics::kMaxModelEntries + 50;
    for (std::size_t i = 0; i < names; ++i) metrics.record_llm("model-" + std::to_string(i), 1, 2);
    // Names already kept still get their own entry once the store is full.
    metrics.record_llm("model-0", 10, 0);
    metrics.record_llm("model-9999", 0, 10);

    const auto r = nlohmann::json::parse(report());
    EXPECT_EQ(r["per_model"].size(), Metrics::kMaxModelEntries + 1);
    EXPECT_EQ(r["per_model"]["model-0"]["requests"], 2u);
    EXPECT_EQ(r["per_model"]["model-0"]["input_tokens"], 11u);
    EXPECT_EQ(r["per_model"]["model-1023"]["requests"], 1u);
    EXPECT_FALSE(r["per_model"].contains("model-1024"));
    EXPECT_EQ(r["per_model"]["(other models)"]["requests"], 51u);
    EXPECT_EQ(r["per_model"]["(other models)"]["output_tokens"], 110u);
    EXPECT_EQ(r["llm"]["requests"], names + 2);
    expect_per_model_sums_match(r);
}

// Writers book whole events while a reader takes reports: each report shows every event whole
// or not at all, so the per-event ratios and the per-model sums hold in every one of them.
TEST_F(MetricsReportTest, ReportTakenWhileOthersBookIsConsistent) {
    constexpr int kWriters = 4;
    constexpr int kEventsPerWriter = 4'000;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([this, w] {
            const std::string model = "m" + std::to_string(w);
            for (int i = 0; i < kEventsPerWriter; ++i) {
                metrics.record_llm(model, 1, 2);
                metrics.record_bypass(model, 3, 5);
                counter.count();
            }
        });
    }
    int reports = 0;
    for (bool writers_done = false; !writers_done; ++reports) {
        writers_done = counter.value() == kWriters * kEventsPerWriter;
        const auto r = nlohmann::json::parse(report());
        const std::uint64_t llm = r["llm"]["requests"];
        const std::uint64_t bypass = r["remote"]["bypass_requests"];
        EXPECT_EQ(r["llm"]["input_tokens"], llm);
        EXPECT_EQ(r["llm"]["output_tokens"], 2 * llm);
        EXPECT_EQ(r["remote"]["input_tokens"], 3 * bypass);
        EXPECT_EQ(r["remote"]["output_tokens"], 5 * bypass);
        expect_per_model_sums_match(r);
        if (HasFailure()) break;
    }
    for (auto& writer : writers) writer.join();
    EXPECT_GT(reports, 0);
    const MetricsSnapshot last = metrics.snapshot();
    EXPECT_EQ(last[Counter::llm_requests], std::uint64_t{kWriters * kEventsPerWriter});
    EXPECT_EQ(last.model("m0"), (ModelStats{2 * kEventsPerWriter, 4 * kEventsPerWriter, 7 * kEventsPerWriter, 0}));
}

}  // namespace
}  // namespace quorvell
