// Whether the awaiting coroutine has been asked to stop. The server cancels a request's handler
// when its client goes away (an HTTP/1.1 end of file, an HTTP/2 reset); a failure that follows is
// the client's leaving, not a fault of a back end, and earns no failure line.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

namespace quorvell::net {

inline boost::asio::awaitable<bool> cancellation_requested() {
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace quorvell::net
