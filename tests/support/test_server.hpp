// The real gateway server started in-process on 127.0.0.1 with an ephemeral port, served by event
// loops of its own, one thread each, as the product runs them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "config/config.hpp"
#include "error/app_error.hpp"
#include "net/http_server.hpp"
#include "net/runtime.hpp"
#include "server/server.hpp"

namespace quorvell::test {

class TestServer {
public:
    // Builds the server as Server::create does (server.bind is replaced by 127.0.0.1:0), binds,
    // and serves on `workers` loops of its own (the first also listens). Returns the error of
    // Server::create or of the bind.
    static std::expected<std::unique_ptr<TestServer>, AppError> start(Config config, unsigned workers = 2);

    // Stops serving, joins the threads and drops every connection.
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const { return port_; }
    // The state the router hands to every handler (counter and statistics included).
    const std::shared_ptr<AppState>& state() const { return state_; }

private:
    TestServer() = default;
    std::unique_ptr<net::Runtime> runtime_;
    std::shared_ptr<AppState> state_;
    std::uint16_t port_ = 0;
};

// Shorthand for TestServer::start.
inline std::expected<std::unique_ptr<TestServer>, AppError> start_test_server(Config config, unsigned workers = 2) {
    return TestServer::start(std::move(config), workers);
}

}  // namespace quorvell::test
