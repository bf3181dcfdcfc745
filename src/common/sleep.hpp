// A timer wait for coroutines.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace tamsor {

// Waits `delay` on the calling coroutine's executor. A cancelled wait throws, like any other
// awaited operation, so that a task being stopped ends here instead of going on a step.
inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration delay) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace tamsor
