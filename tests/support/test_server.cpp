/*
 * Starts the gateway in-process for tests. Server::create builds from the config with its bind
 * forced to loopback port 0, and a Runtime supplies the worker loops. An HttpServer is built on
 * loop 0 with the router over a shared clone of the server's state, then bound so the chosen port
 * can be read back. Serving is spawned detached on loop 0 before the threads start, so the
 * coroutine alone holds the HttpServer. Teardown stops and joins the loops and drops the runtime
 * before the state goes.
 */
#include "support/test_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "log/log.hpp"
#include "server/router.hpp"

namespace quorvell::test {
namespace {

// The frame owns the listener, so it goes with the loop's pending work when the test server is
// torn down.
boost::asio::awaitable<void> serve_until_stopped(std::shared_ptr<net::HttpServer> server) {
    auto served = co_await server->serve();
    if (!served) log::error("quorvell::server", "test server stopped serving: {}", served.error().display());
}

}  // namespace

std::expected<std::unique_ptr<TestServer>, AppError> TestServer::start(Config config, unsigned workers) {
    config.server.bind = "127.0.0.1:0";
    auto server = Server::create(std::move(config));
    if (!server) return std::unexpected(std::move(server.error()));

    auto runtime = net::Runtime::create(workers);
    if (!runtime) return std::unexpected(AppError::io(IoError::from_errno(runtime.error().value())));

    std::unique_ptr<TestServer> test_server(new TestServer());
    test_server->runtime_ = std::move(*runtime);
    test_server->state_ = std::make_shared<AppState>(server->state.clone());
    net::Runtime& loops = *test_server->runtime_;
    auto http =
        std::make_shared<net::HttpServer>(loops.executor(0), loops.executors(), make_router(test_server->state_));
    if (auto bound = http->bind(server->bind_addr); !bound) return std::unexpected(AppError::io(std::move(bound.error())));
    test_server->port_ = http->local_endpoint().port();

    boost::asio::co_spawn(loops.loop(0), serve_until_stopped(std::move(http)), boost::asio::detached);
    if (auto started = loops.start(); !started) {
        return std::unexpected(AppError::io(IoError::from_errno(started.error().value())));
    }
    return test_server;
}

// The loops stop, and their threads end, before the state goes.
TestServer::~TestServer() {
    runtime_->stop();
    runtime_->join();
    // Members are destroyed in reverse order of declaration, so without this reset state_ would go
    // before runtime_ and the frames still held by its loops.
    runtime_.reset();
}

}  // namespace quorvell::test
