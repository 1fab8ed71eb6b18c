// The in-process gateway that the end-to-end tests use, over real loopback connections.
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "net/http_client.hpp"
#include "support/builders.hpp"
#include "support/run.hpp"

namespace quorvell::test {
namespace {

// The /health body is compared byte for byte, key order and version included.
constexpr const char* kHealthBody = R"({"service":"quorvell","status":"healthy","version":"0.1.0"})";

// The router on loopback: the answers of three routes, and the state that the router books into.
TEST(TestServerTest, ServesTheRouterOnLoopback) {
    auto server = start_test_server(loopback_config());
    ASSERT_TRUE(server.has_value()) << server.error().debug();
    // Zero would mean the ephemeral port was never read back after binding.
    ASSERT_NE((*server)->port(), 0);

    auto client = net::HttpClient::create({});
    ASSERT_TRUE(client.has_value());
    const std::string base = "http://127.0.0.1:" + std::to_string((*server)->port());

    // Each call runs one request to its end on a loop of its own. A failed send gives -1 with the
    // error's text, and a failed body read gives "<body error>", so a mismatch shows which step
    // failed.
    auto fetch = [&](std::string method, std::string path) {
        return run_to_end([&]() -> boost::asio::awaitable<std::pair<int, std::string>> {
            net::ClientRequest request{.method = method, .url = base + path, .headers = {}, .body = {}};
            auto response = co_await (*client)->send(std::move(request));
            if (!response) co_return std::pair{-1, response.error().display()};
            auto body = co_await response->bytes();
            co_return std::pair{response->status(), body.value_or("<body error>")};
        }());
    };

    EXPECT_EQ(fetch("GET", "/health"), (std::pair<int, std::string>{200, kHealthBody}));
    EXPECT_EQ(fetch("OPTIONS", "/stats"), (std::pair<int, std::string>{200, ""}));
    EXPECT_EQ(fetch("GET", "/missing"), (std::pair<int, std::string>{404, ""}));
    // None of the three answers above moves the requests_processed counter of the state the router
    // shares.
    EXPECT_EQ((*server)->state()->requests_processed->value(), 0u);
}

}  // namespace
}  // namespace quorvell::test
