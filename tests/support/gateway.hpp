// The fixture of the end-to-end tests: the real gateway in-process on 127.0.0.1, between a
// scripted local model and a scripted remote endpoint, with its log captured.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "log/log.hpp"
#include "support/log_lines.hpp"
#include "support/mock_backend.hpp"
#include "support/raw_http.hpp"
#include "support/test_server.hpp"

namespace quorvell::test {

inline constexpr std::string_view kLocalModel = "local-q4";
inline constexpr std::string_view kServer = "quorvell::server";

class GatewayTest : public ::testing::Test {
protected:
    GatewayTest();
    ~GatewayTest() override;

    // Starts the gateway with `config` (changed by the test beforehand); a second call restarts it.
    void start();
    std::uint16_t port();

    RawResponse chat(std::string_view body, std::vector<net::Header> headers = {});
    nlohmann::json stats();

    // The messages of quorvell::server at the level, in order.
    std::vector<std::string> lines(log::Level level) const;
    bool logged(log::Level level, std::string_view message) const;
    // Lines of quorvell::server that begin with the prefix.
    std::vector<std::string> lines_starting(std::string_view prefix) const;
    // Lines of quorvell::server that match the regular expression as a whole.
    std::vector<std::string> lines_matching(const std::string& pattern) const;

    MockBackend local;
    MockBackend remote;
    // The gateway's event loops, each on a thread of its own.
    unsigned workers = 2;
    log::Capture capture;
    Config config;
    std::unique_ptr<TestServer> gateway;
};

// A chat body: model, user messages with the given texts, and optional extra top-level members.
std::string chat_body(std::string_view model, const std::vector<std::string>& user_texts, std::string_view extra = {});

// A whole completion as a back end answers it, with usage.
std::string completion_json(std::string_view content, std::uint64_t prompt, std::uint64_t completion);

}  // namespace quorvell::test
