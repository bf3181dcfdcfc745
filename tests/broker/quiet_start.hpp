// The dispatcher announces the module as soon as it starts, racing the broker side's
// subscription to its events: in the service the announcement is normally gone before anyone
// listens, in a test it would now and then land in the middle of what the test reads back.
// Starting the broker side only once it has been made keeps it out of every test.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "dispatcher/handle.hpp"
#include "transport/broker.hpp"

namespace tamsor::testing {

inline boost::asio::awaitable<std::expected<void, transport::BrokerError>> run_broker_after_start(
    dispatcher::EventReceiver announcements, transport::BrokerConfig config,
    dispatcher::DispatcherHandle handle, transport::SessionTimings timings = {}) {
    {
        // Dropped once read: a receiver nobody reads would only fill up.
        auto receiver = std::move(announcements);
        auto announced = co_await receiver.recv();
        (void)announced;
    }
    auto result = co_await transport::run_broker(std::move(config), std::move(handle), timings);
    co_return result;
}

}  // namespace tamsor::testing
