#include "server/metrics.hpp"

#include <gtest/gtest.h>

#include <string>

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
    std::string report() const { return metrics_report(counter, store, config); }
    Metrics& m() { return store.value; }

    Config config = report_config();
    RequestCounter counter;
    SharedMetrics store;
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
    counter.value = 1;
    m().record_bypass("m");
    m().remote_input_tokens += 10;
    m().remote_output_tokens += 5;
    m().entry("m").input_tokens += 10;
    m().entry("m").output_tokens += 5;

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
    m().record_remote_stream("m");
    m().remote_stream_input_tokens += 7;
    m().remote_stream_output_tokens += 3;
    m().entry("m").input_tokens += 7;
    m().entry("m").output_tokens += 3;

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
    m().record_llm("local", 100, 20);
    m().record_llm("local", 1, 2);
    m().record_remote("gpt", 30, 4);
    m().record_llm_stream("local");
    m().llm_stream_input_tokens += 5;
    m().llm_stream_output_tokens += 6;
    m().local_requests = 2;
    m().local_input_tokens_estimated = 77;
    m().remote_stream_mid_errors = 3;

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
                     R"("total_tokens":34},"local":{"input_tokens":101,"output_tokens":22,"requests":2,)"
                     R"("stream_requests":1,"total_tokens":123}})"),
              std::string::npos)
        << r;
}

// Names differing in case are distinct entries; the empty name is a key like any other; members
// come out in byte order (upper case before lower case, shorter prefix first).
TEST_F(MetricsReportTest, PerModelKeysAreDistinctAndByteOrdered) {
    for (const char* name : {"model", "Model", "", "mod", "MODEL", "z\"q"}) m().record_bypass(name);
    const std::string r = report();
    const std::string entry = R"({"input_tokens":0,"output_tokens":0,"requests":1,"stream_requests":0,"total_tokens":0})";
    EXPECT_NE(r.find(R"("per_model":{"":)" + entry + R"(,"MODEL":)" + entry + R"(,"Model":)" + entry + R"(,"mod":)" +
                     entry + R"(,"model":)" + entry + R"(,"z\"q":)" + entry + "}"),
              std::string::npos)
        << r;
}

TEST_F(MetricsReportTest, CountsAreWrittenAsFullUnsignedIntegers) {
    counter.value = 18446744073709551615ull;
    m().record_llm("m", 18446744073709551615ull, 0);
    const std::string r = report();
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

}  // namespace
}  // namespace quorvell
