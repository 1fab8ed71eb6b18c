#include "server/server.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "log/log.hpp"
#include "net/socket_address.hpp"
#include "support/builders.hpp"
#include "support/raw_client.hpp"

namespace quorvell {
namespace {

using test::loopback_config;

TEST(ServerCreateTest, HostNameIsNotResolved) {
    for (const char* bind : {"localhost:8080", "127.0.0.1", ""}) {
        Config config = loopback_config();
        config.server.bind = bind;
        auto server = Server::create(std::move(config));
        ASSERT_FALSE(server.has_value()) << bind;
        EXPECT_EQ(server.error().debug(), R"(Config(Validation("Invalid bind address: invalid socket address syntax")))");
    }
}

TEST(ServerCreateTest, StateStartsEmptyAndClonesShareCountersAndClient) {
    auto server = Server::create(loopback_config());
    ASSERT_TRUE(server.has_value()) << server.error().debug();
    const AppState& state = server->state;
    ASSERT_TRUE(state.http_client && state.requests_processed && state.metrics);
    EXPECT_EQ(state.requests_processed->value(), 0u);
    EXPECT_TRUE(state.metrics->snapshot().per_model.empty());
    EXPECT_EQ(net::format_socket_addr(server->bind_addr), "127.0.0.1:0");

    AppState copy = state.clone();
    EXPECT_EQ(copy.http_client, state.http_client);
    EXPECT_EQ(copy.requests_processed, state.requests_processed);
    EXPECT_EQ(copy.metrics, state.metrics);
    EXPECT_EQ(copy.config, state.config);
    EXPECT_EQ(copy.pipeline.config(), state.config);
}

// A listening address that is taken: the address line is logged first, then the bind fails with
// the operating system's error.
TEST(ServerRunTest, AddressInUseIsAnIoErrorAfterTheAddressLine) {
    test::TakenPort taken;
    const auto port = taken.port();

    Config config = loopback_config();
    config.server.bind = "127.0.0.1:" + std::to_string(port);
    auto server = Server::create(std::move(config));
    ASSERT_TRUE(server.has_value()) << server.error().debug();

    log::Capture capture;
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(io, server->run({io.get_executor()}), boost::asio::use_future);
    io.run();
    auto ran = result.get();
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().kind(), AppError::Kind::Io);
    EXPECT_EQ(ran.error().debug(), R"(Io(Os { code: 98, kind: AddrInUse, message: "Address already in use" }))");
    EXPECT_EQ(capture.messages("quorvell::server"),
              std::vector<std::string>{"Starting QUORVELL proxy server on 127.0.0.1:" + std::to_string(port)});
}

// Start-up warns of a back end that names the gateway's own address.
TEST(OwnAddress, ABackEndOnTheSamePortAndAnAddressOfTheGatewayIsItself) {
    using boost::asio::ip::make_address;
    using boost::asio::ip::tcp;
    const tcp::endpoint loopback(make_address("127.0.0.1"), 8080);
    const tcp::endpoint any(make_address("0.0.0.0"), 8080);
    const tcp::endpoint lan(make_address("192.0.2.7"), 443);
    struct Case {
        std::string_view url;
        const tcp::endpoint& bind;
        bool own;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080/v1", loopback, true},
        {"http://localhost:8080/v1", loopback, true},
        {"http://user:pw@LOCALHOST:8080", loopback, true},
        {"http://[::1]:8080/v1", loopback, true},
        {"http://127.0.0.2:8080/v1", any, true},
        {"http://127.0.0.1:8081/v1", loopback, false},
        {"http://127.0.0.1/v1", loopback, false},  // port 80
        {"https://192.0.2.7/v1", lan, true},       // port 443
        {"https://127.0.0.1/v1", lan, false},
        {"http://api.example.test:8080/v1", loopback, false},
        {"not a url", loopback, false},
    };
    for (const auto& c : cases) EXPECT_EQ(names_own_address(c.url, c.bind), c.own) << c.url;
}

}  // namespace
}  // namespace quorvell
