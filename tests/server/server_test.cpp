#include "server/app_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "log/log.hpp"

namespace quorvell {
namespace {

struct ValidAddress {
    const char* text;
    const char* shown;  // the address as the start-up line writes it
};

TEST(BindAddressTest, AcceptsSocketAddressLiterals) {
    const std::vector<ValidAddress> cases = {
        {"127.0.0.1:8080", "127.0.0.1:8080"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"255.255.255.255:65535", "255.255.255.255:65535"},
        {"127.0.0.1:08080", "127.0.0.1:8080"},
        {"10.0.0.0:1", "10.0.0.0:1"},
        {"[::1]:8080", "[::1]:8080"},
        {"[::]:0", "[::]:0"},
        {"[0:0:0:0:0:0:0:1]:80", "[::1]:80"},
        {"[2001:DB8::1]:443", "[2001:db8::1]:443"},
        {"[1:0:0:1:0:0:0:1]:1", "[1:0:0:1::1]:1"},
        {"[1:0:1:0:1:0:1:0]:1", "[1:0:1:0:1:0:1:0]:1"},
        {"[1:2:3:4:5:6:7::]:2", "[1:2:3:4:5:6:7:0]:2"},
        {"[::ffff:192.168.0.1]:80", "[::ffff:192.168.0.1]:80"},
        {"[64:ff9b::10.0.0.1]:9", "[64:ff9b::a00:1]:9"},
        {"[1:2:3:4:5:6:1.2.3.4]:7", "[1:2:3:4:5:6:102:304]:7"},
        {"[fe80::1%2]:80", "[fe80::1%2]:80"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_socket_addr(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(format_socket_addr(*parsed), c.shown) << c.text;
    }
}

TEST(BindAddressTest, RefusesEverythingElse) {
    const std::vector<const char*> cases = {
        "",
        "localhost:8080",
        "example.com:80",
        "127.0.0.1",
        "127.0.0.1:",
        ":8080",
        " 127.0.0.1:8080",
        "127.0.0.1:8080 ",
        "127.0.0.1 :8080",
        "127.0.0.1: 8080",
        "127.0.0.1:+80",
        "127.0.0.1:-1",
        "127.0.0.1:65536",
        "127.0.0.1:80:80",
        "256.0.0.1:80",
        "01.2.3.4:80",
        "1.2.3:80",
        "1.2.3.4.5:80",
        "0x7f.0.0.1:80",
        "+1.2.3.4:80",
        "::1:8080",
        "[::1]",
        "[::1]:",
        "[::1]8080",
        "[::1:8080",
        "::1]:8080",
        "[127.0.0.1]:80",
        "[::1%]:80",
        "[1:2:3:4:5:6:7:8:9]:80",
        "[::1::2]:80",
        "[12345::]:80",
        "[1:2:3:4:5:6:7:1.2.3.4]:80",
        "[ ::1]:80",
        "http://127.0.0.1:80",
        "127.0.0.1:8080\n",
    };
    for (const char* text : cases) {
        auto parsed = parse_socket_addr(text);
        ASSERT_FALSE(parsed.has_value()) << '"' << text << '"' << " parsed as " << format_socket_addr(*parsed);
        EXPECT_EQ(parsed.error(), "invalid socket address syntax");
    }
}

Config loopback_config() {
    Config config;
    config.server.bind = "127.0.0.1:0";
    config.server.upstream_url = "http://127.0.0.1:9/v1";
    config.llm.endpoint = "http://127.0.0.1:9/v1/chat/completions";
    return config;
}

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
    EXPECT_EQ(format_socket_addr(server->bind_addr), "127.0.0.1:0");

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
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = taken.local_endpoint().port();

    Config config = loopback_config();
    config.server.bind = "127.0.0.1:" + std::to_string(port);
    auto server = Server::create(std::move(config));
    ASSERT_TRUE(server.has_value()) << server.error().debug();

    log::Capture capture;
    auto result = boost::asio::co_spawn(io, server->run({io.get_executor()}), boost::asio::use_future);
    io.run();
    auto ran = result.get();
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().kind(), AppError::Kind::Io);
    EXPECT_EQ(ran.error().debug(), R"(Io(Os { code: 98, kind: AddrInUse, message: "Address already in use" }))");
    EXPECT_EQ(capture.messages("quorvell::server"),
              std::vector<std::string>{"Starting QUORVELL proxy server on 127.0.0.1:" + std::to_string(port)});
}

}  // namespace
}  // namespace quorvell
