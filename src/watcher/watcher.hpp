// Follows the change feeds of the templates database and of the database the resolver reads
// (users, or credentials in badge mode), documents included, and hands the dispatcher the
// people they name: each change is applied for those people alone, at once, and what arrives
// meanwhile forms the next batch. The sequences applied are kept in a `_local` document of the
// board's enrollment database, so that a restart resumes where the board left off. It never
// touches the module or the stores itself.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "dispatcher/handle.hpp"

namespace tamsor::watcher {

struct WatcherTimings {
    WatcherTimings() = default;  // not an aggregate (DEVELOPERS.md, compiler pitfalls)
    std::chrono::milliseconds backoff_start{2000};  // after a failed poll, doubled each time
    std::chrono::milliseconds backoff_max{60000};
    std::chrono::milliseconds client_timeout{35000};  // per request
    unsigned poll_timeout_ms = 30000;                // asked of the server
    std::size_t batch_limit = 200;                   // changes per answer of a feed
    // Between two writes of the checkpoint.
    std::chrono::milliseconds checkpoint_interval{5000};
    // Between two passes over the whole store, each drawn ±10 % around it so that the boards
    // of a site do not meet; 0: none.
    std::chrono::milliseconds audit_interval{0};
};

// The wait before the next periodic pass: `interval` scaled by `draw` in [0, 1) to ±10 %.
std::chrono::milliseconds jittered(std::chrono::milliseconds interval, double draw);

// The name of the `_local` document that keeps the feeds' sequences.
inline constexpr std::string_view CHECKPOINT_DOC = "zelvo-tamsor-feeds";

// What one answer of a feed says: the people it names (with their documents, null for a
// deleted one) and the sequence to poll from next, as the server wrote it.
struct FeedChange {
    std::string id;
    // Null when deleted; nothing when the row came without it (then it is read when applied).
    std::optional<json::Json> doc;
    bool operator==(const FeedChange&) const = default;
};
struct FeedPage {
    std::vector<FeedChange> changes;
    json::Json last_seq;
    std::size_t results = 0;  // rows in the answer, design documents included
};
json::Result<FeedPage> parse_feed_page(std::string_view body);
// The `since` parameter's value: a string sent back as it came, a number as its decimal text.
std::string since_text(const json::Json& seq);

// Runs until the process ends (or at once, when its HTTP client cannot be built).
// `databases` are the feeds followed: the templates database first, then the people's.
// `checkpoint_db` holds the checkpoint (none: every start begins from the current sequences).
boost::asio::awaitable<void> watcher_loop(std::string couchdb_url,
                                          std::vector<std::string> databases,
                                          std::optional<std::string> checkpoint_db,
                                          dispatcher::DispatcherHandle handle,
                                          WatcherTimings timings = WatcherTimings());

}  // namespace tamsor::watcher
