#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <vector>

#include "app/outcome.hpp"
#include "common/task_group.hpp"

namespace tamsor::app {

// The service body: reads the configuration, builds everything and waits for the end.
// The error text is what the entry point logs as the fatal error.
boost::asio::awaitable<std::expected<void, std::string>> service_main();

// Follows the ends `tasks` reports, after those already in `ended`, until they decide the
// service's end (`decide_outcome`).
boost::asio::awaitable<Outcome> await_outcome(TaskGroup tasks, std::vector<Ended> ended = {});

}  // namespace tamsor::app
