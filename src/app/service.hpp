#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace tamsor::app {

// The service body: reads the configuration, builds everything and waits for the end.
// The error text is what the entry point logs as the fatal error.
boost::asio::awaitable<std::expected<void, std::string>> service_main();

}  // namespace tamsor::app
