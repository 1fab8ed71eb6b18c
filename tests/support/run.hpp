// Running one coroutine of a unit test to its end.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace quorvell::test {

// Runs `task` on a loop of its own, which the calling thread runs until nothing is left to do,
// and gives its result; an exception that ends the task is thrown again here.
template <typename T>
T run_to_end(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return result.get();
}

}  // namespace quorvell::test
