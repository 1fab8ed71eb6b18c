/*
 * Sets up each end-to-end test by pointing the gateway's config at two scripted back ends, one as
 * the local model and one as the upstream. The gateway starts lazily, the first time a test asks
 * for its port. Requests then go through the raw HTTP helpers to that port. Log assertions filter
 * the captured events down to the server's target. The free helpers build request and completion
 * bodies as JSON text.
 */
#include "support/gateway.hpp"

#include <regex>

#include <fmt/format.h>

#include "json/value.hpp"

namespace quorvell::test {

GatewayTest::GatewayTest() {
    config.llm.endpoint = local.url("/v1/chat/completions");
    config.llm.model = std::string(kLocalModel);
    config.llm.timeout_secs = 10;
    config.server.upstream_url = remote.url("/v1");
    config.server.upstream_timeout_secs = 20;
}

// Stops the gateway in the destructor body, while the mock back ends and the log capture it talks
// to still exist.
GatewayTest::~GatewayTest() { gateway.reset(); }

void GatewayTest::start() {
    // Drops any running gateway first, so a second call restarts it with whatever the test has
    // since changed in config.
    gateway.reset();
    auto started = start_test_server(config.clone(), workers);
    // A fatal assertion in a void function only returns from start(), leaving gateway null.
    ASSERT_TRUE(started.has_value()) << started.error().debug();
    gateway = std::move(*started);
}

std::uint16_t GatewayTest::port() {
    // When start() failed, gateway stays null and 0 is returned, so the request that follows fails
    // instead of crashing.
    if (!gateway) start();
    return gateway ? gateway->port() : 0;
}

RawResponse GatewayTest::chat(std::string_view body, std::vector<net::Header> headers) {
    // The JSON content type goes in front, so any content-type header the caller passes comes
    // after it.
    headers.insert(headers.begin(), net::Header{"content-type", "application/json"});
    return raw_post(port(), "/v1/chat/completions", body, headers);
}

nlohmann::json GatewayTest::stats() {
    RawResponse answer = raw_get(port(), "/stats");
    // EXPECT is non-fatal, so a non-200 body is still parsed and may throw.
    EXPECT_EQ(answer.status, 200);
    return nlohmann::json::parse(answer.body);
}

std::vector<std::string> GatewayTest::lines(log::Level level) const {
    std::vector<std::string> out;
    for (const auto& event : capture.events()) {
        if (event.level == level && event.target == kServer) out.push_back(event.message);
    }
    return out;
}

bool GatewayTest::logged(log::Level level, std::string_view message) const {
    return capture.contains(level, kServer, message);
}

std::vector<std::string> GatewayTest::lines_starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& message : capture.messages(kServer)) {
        if (std::string_view(message).starts_with(prefix)) out.push_back(message);
    }
    return out;
}

std::vector<std::string> GatewayTest::lines_matching(const std::string& pattern) const {
    // The pattern is compiled once per call; regex_match needs the whole message to match, not a
    // part of it.
    const std::regex expression(pattern);
    std::vector<std::string> out;
    for (const auto& message : capture.messages(kServer)) {
        if (std::regex_match(message, expression)) out.push_back(message);
    }
    return out;
}

std::string chat_body(std::string_view model, const std::vector<std::string>& user_texts, std::string_view extra) {
    nlohmann::json messages = nlohmann::json::array();
    for (const auto& text : user_texts) messages.push_back({{"role", "user"}, {"content", text}});
    // Doubled braces are fmt's escape for literal braces. The closing brace is left off so that
    // `extra` can be spliced in as raw members after a comma.
    std::string body = fmt::format(R"({{"model":{},"messages":{})", json::to_string(std::string(model)),
                                   json::to_string(messages));
    if (!extra.empty()) body += fmt::format(",{}", extra);
    body += "}";
    return body;
}

std::string completion_json(std::string_view content, std::uint64_t prompt, std::uint64_t completion) {
    // total_tokens is the sum of the two counts; for example, prompt 3 and completion 5 give 8.
    // The id, created and model fields are fixed.
    return fmt::format(
        R"({{"id":"cmpl-1","object":"chat.completion","created":1,"model":"m","choices":[{{"index":0,"message":{{"role":"assistant","content":{}}},"finish_reason":"stop"}}],"usage":{{"prompt_tokens":{},"completion_tokens":{},"total_tokens":{}}}}})",
        json::to_string(std::string(content)), prompt, completion, prompt + completion);
}

}  // namespace quorvell::test
