// An auto-reset wake-up for one waiting coroutine, safe to raise from any thread. Several raises
// before the wait collapse into one; a raise before the wait is not lost. Built on a one-slot
// concurrent channel so that waits take part in Asio's per-operation cancellation.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <tuple>

namespace tamsor::dispatcher::detail {

class Signal {
  public:
    explicit Signal(const boost::asio::any_io_executor& executor) : channel_(executor, 1) {}

    // Never call while holding a lock the waiter takes: the waiter may resume inline.
    void raise() { channel_.try_send(boost::system::error_code{}); }

    // True when raised; false when the wait was cancelled.
    boost::asio::awaitable<bool> wait() {
        auto got =
            co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return !std::get<0>(got);
    }

  private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace tamsor::dispatcher::detail
