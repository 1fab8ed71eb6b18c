#include "server/router.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server/server.hpp"
#include "support/builders.hpp"
#include "support/run.hpp"

namespace quorvell {
namespace {

using test::loopback_config;

constexpr const char* kHealthBody = R"({"service":"quorvell","status":"healthy","version":"0.1.0"})";
constexpr const char* kVary = "origin, access-control-request-method, access-control-request-headers";

std::vector<std::string> header_values(const std::vector<net::Header>& headers, std::string_view name) {
    std::vector<std::string> values;
    for (const auto& h : headers) {
        if (h.name == name) values.push_back(h.value);
    }
    return values;
}

class RouterTest : public ::testing::Test {
protected:
    void SetUp() override { make_state(loopback_config()); }

    void make_state(Config config) {
        auto server = Server::create(std::move(config));
        ASSERT_TRUE(server.has_value()) << server.error().debug();
        state = std::make_shared<AppState>(std::move(server->state));
        router = make_router(state);
    }

    net::ServerResponse call(std::string method, std::string path, std::vector<net::Header> headers = {},
                             std::string body = {}) {
        net::ServerRequest request;
        request.method = std::move(method);
        request.target = path;
        request.path = std::move(path);
        request.headers = std::move(headers);
        request.body = std::move(body);
        return test::run_to_end(router(request));
    }

    std::uint64_t requests_processed() const { return state->requests_processed->value(); }

    std::shared_ptr<AppState> state;
    net::Handler router;
};

void expect_cors_on_answer(const net::ServerResponse& response, const std::string& what) {
    EXPECT_EQ(header_values(response.headers, "access-control-allow-origin"), std::vector<std::string>{"*"}) << what;
    EXPECT_EQ(header_values(response.headers, "vary"), std::vector<std::string>{kVary}) << what;
    EXPECT_TRUE(header_values(response.headers, "access-control-allow-methods").empty()) << what;
}

TEST_F(RouterTest, OptionsOnAnyPathIsAnsweredByThePolicy) {
    for (const char* path : {"/v1/chat/completions", "/v1/models", "/health", "/stats", "/", "/nowhere"}) {
        auto response = call("OPTIONS", path,
                             {{"origin", "http://127.0.0.1:3000"}, {"access-control-request-method", "POST"}});
        EXPECT_EQ(response.status, 200) << path;
        EXPECT_TRUE(response.body.empty()) << path;
        EXPECT_EQ(response.stream, nullptr) << path;
        ASSERT_EQ(response.headers.size(), 4u) << path;
        EXPECT_EQ(header_values(response.headers, "access-control-allow-origin"), std::vector<std::string>{"*"});
        EXPECT_EQ(header_values(response.headers, "vary"), std::vector<std::string>{kVary});
        EXPECT_EQ(header_values(response.headers, "access-control-allow-methods"),
                  std::vector<std::string>{"GET,POST,OPTIONS"});
        EXPECT_EQ(header_values(response.headers, "access-control-allow-headers"), std::vector<std::string>{"*"});
    }
    EXPECT_EQ(requests_processed(), 0u);
}

TEST_F(RouterTest, HealthAnswersEveryMethod) {
    for (const char* method : {"GET", "POST", "DELETE", "PUT", "PATCH"}) {
        auto response = call(method, "/health");
        EXPECT_EQ(response.status, 200) << method;
        EXPECT_EQ(response.body, kHealthBody) << method;
        EXPECT_EQ(header_values(response.headers, "content-type"), std::vector<std::string>{"application/json"});
        expect_cors_on_answer(response, method);
    }
}

TEST_F(RouterTest, UnknownPathsAre404WithEmptyBodyAndCors) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"GET", "/"},          {"GET", "/nowhere"},   {"GET", "/health/"},  {"GET", "/Health"},
        {"POST", "/v1/models/"}, {"DELETE", "/v1/chat"}, {"GET", "//health"}, {"GET", "/stats/x"},
        {"options", "/health"},  // methods are case-sensitive: this is not a preflight
    };
    for (const auto& [method, path] : cases) {
        auto response = call(method, path);
        const std::string what = std::string(method) + " " + path;
        expect_cors_on_answer(response, what);
        if (path == std::string("/health")) {
            EXPECT_EQ(response.status, 200) << what;
            continue;
        }
        EXPECT_EQ(response.status, 404) << what;
        EXPECT_TRUE(response.body.empty()) << what;
        EXPECT_TRUE(header_values(response.headers, "content-type").empty()) << what;
    }
}

TEST_F(RouterTest, ModelListNamesTheConfiguredModelEscaped) {
    Config config = loopback_config();
    config.llm.model = "local \"q\\4\"";
    make_state(std::move(config));
    for (const char* method : {"GET", "POST"}) {
        auto response = call(method, "/v1/models");
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, R"({"data":[{"created":1700000000,"id":"local \"q\\4\"","object":"model",)"
                                 R"("owned_by":"quorvell"}],"object":"list"})");
        EXPECT_EQ(header_values(response.headers, "content-type"), std::vector<std::string>{"application/json"});
        expect_cors_on_answer(response, method);
    }
}

TEST_F(RouterTest, StatsReportsTheSharedStore) {
    for (int i = 0; i < 3; ++i) state->requests_processed->count();
    state->metrics->record_bypass("m", 0, 0);
    auto response = call("GET", "/stats");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(header_values(response.headers, "content-type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(response.body, metrics_report(*state->requests_processed, *state->metrics, state->config));
    EXPECT_NE(response.body.find(R"("requests_processed":3,)"), std::string::npos);
    expect_cors_on_answer(response, "stats");
}

// The chat route's own rejections pass the policy like every other answer.
TEST_F(RouterTest, ChatRejectionCarriesCorsAndIsNotCounted) {
    auto response = call("POST", "/v1/chat/completions", {{"content-type", "text/plain"}}, "{}");
    EXPECT_EQ(response.status, 415);
    expect_cors_on_answer(response, "chat 415");
    EXPECT_EQ(requests_processed(), 0u);
}

}  // namespace
}  // namespace quorvell
