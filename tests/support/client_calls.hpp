// What the HTTP client's tests share: running a test coroutine on an event loop (its own, or one
// the test made for listeners of its own), making a client, a GET request, and a pause on the
// loop's own timer.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/http_client.hpp"

namespace quorvell::test {

// Runs one test coroutine to its end on the loop, which one thread (the caller) runs; an
// exception from the coroutine fails the test.
inline void run(boost::asio::io_context& io, const std::function<boost::asio::awaitable<void>()>& body) {
    std::exception_ptr failure;
    boost::asio::co_spawn(io, body(), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
}

inline void run(const std::function<boost::asio::awaitable<void>()>& body) {
    boost::asio::io_context io(1);
    run(io, body);
}

inline std::shared_ptr<net::HttpClient> make_client(net::ClientOptions options = {}) {
    auto client = net::HttpClient::create(options);
    if (!client) throw std::runtime_error(client.error().debug());
    return *client;
}

inline net::ClientRequest get(std::string url) { return net::ClientRequest{"GET", std::move(url), {}, ""}; }

inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace quorvell::test
