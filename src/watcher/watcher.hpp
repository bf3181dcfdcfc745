// Follows the change feeds of the templates database and of the database the resolver reads
// (users, or credentials in badge mode), and asks the dispatcher to bring the module in step
// whenever anything changed in either: a new or withdrawn template, and a person disabled or
// enabled again. It never touches the module or the stores itself.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "dispatcher/handle.hpp"

namespace tamsor::watcher {

struct WatcherTimings {
    WatcherTimings() = default;  // not an aggregate (DEVELOPERS.md, compiler pitfalls)
    std::chrono::milliseconds backoff_start{2000};  // after a failed poll, doubled each time
    std::chrono::milliseconds backoff_max{60000};
    std::chrono::milliseconds trigger_delay{3000};   // a burst of changes yields one sync
    std::chrono::milliseconds client_timeout{35000};  // per request
    unsigned poll_timeout_ms = 30000;                // asked of the server
};

// Runs until the process ends (or at once, when its HTTP client cannot be built). `databases`
// are the feeds followed, the templates database first.
boost::asio::awaitable<void> watcher_loop(std::string couchdb_url,
                                          std::vector<std::string> databases,
                                          dispatcher::DispatcherHandle handle,
                                          WatcherTimings timings = WatcherTimings());

}  // namespace tamsor::watcher
