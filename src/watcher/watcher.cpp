#include "watcher/watcher.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/sleep.hpp"
#include "couchdb/client.hpp"

namespace tamsor::watcher {
namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// The log target predates the folder; operators filter on it (SPDLOG_LEVEL).
constexpr const char* kTarget = "tamsor::template_store::watcher";

// Notifications from the poll loop to the sync trigger: one pending wake-up is enough, since
// whatever arrives before the trigger acts is folded into the same sync.
using Notifications = asio::experimental::channel<void(boost::system::error_code)>;

// Until the running upload has ended: its last progress event, or the end of the dispatcher.
asio::awaitable<void> upload_end(dispatcher::EventReceiver& events) {
    for (;;) {
        auto event = co_await events.recv();
        if (!event) {
            if (event.error().kind == dispatcher::RecvError::Kind::Lagged) continue;
            co_return;
        }
        const auto* progress = std::get_if<dispatcher::ev::SyncProgress>(&*event);
        if (progress && progress->done == progress->total) co_return;
    }
}

asio::awaitable<void> sync_trigger(std::shared_ptr<Notifications> notifications,
                                   dispatcher::DispatcherHandle handle, WatcherTimings timings) {
    const auto delay = timings.trigger_delay;
    for (;;) {
        auto got = co_await notifications->async_receive(asio::as_tuple(asio::use_awaitable));
        if (std::get<0>(got)) co_return;  // closed: the poll loop has gone
        co_await sleep_for(delay);
        notifications->try_receive([](boost::system::error_code) {});
        TLOG_INFO(kTarget, "template watcher: changes detected, triggering sync");
        auto retry = timings.backoff_start;
        for (;;) {
            // Subscribed before asking, so that the end of an upload that refuses us is seen.
            auto events = handle.subscribe();
            dispatcher::req::SyncFromStorage sync;
            auto result = co_await handle.request(std::move(sync));
            if (result) {
                TLOG_INFO(kTarget, "template watcher: sync complete",
                          log::kv("resp", dispatcher::to_string(*result)));
                break;
            }
            // The change is not in the running upload: dropping it would leave its people off
            // the module until the next change or restart.
            if (result.error().is<dispatcher::err::AlreadySyncing>()) {
                TLOG_INFO(kTarget, "template watcher: upload in progress, syncing again when it ends");
                co_await upload_end(events);
                continue;
            }
            TLOG_WARN(kTarget, "template watcher: sync failed", log::kv("error", result.error().message()));
            if (result.error().is<dispatcher::err::DispatcherShutdown>()) co_return;
            // The changes are still not on the module (CouchDB away a moment, a write whose
            // connection closed under it): asked again, less and less often, until a sync
            // succeeds; changes arriving meanwhile are folded into it.
            co_await sleep_for(retry);
            retry = std::min(retry * 2, timings.backoff_max);
            notifications->try_receive([](boost::system::error_code) {});
        }
    }
}

struct ChangesResponse {
    std::size_t results;
    std::string last_seq;
};

// The sequence value of `update_seq` or `last_seq`: a string in current CouchDB, a number (as
// its decimal text) in older servers.
std::optional<std::string> sequence_text(const json::Json& seq) {
    if (seq.is_string()) return seq.get<std::string>();
    if (seq.is_number_integer()) return json::dump(seq);
    return std::nullopt;
}

// The database's `update_seq`; "now" when it cannot be had (the first poll then starts from
// whatever the server calls now, as before).
asio::awaitable<std::string> current_sequence(couchdb::CouchClient& client, const std::string& db_path) {
    auto response = co_await client.request(http::verb::get, db_path);
    if (response && response->success() && !response->body_error) {
        auto info = json::parse(response->body);
        if (info && info->is_object())
            if (auto it = info->find("update_seq"); it != info->end())
                if (auto seq = sequence_text(*it)) co_return *seq;
    }
    TLOG_DEBUG(kTarget, "template watcher: no update_seq, polling from now");
    co_return "now";
}

// `last_seq` is a string in current CouchDB and a number in older servers (and in the
// CouchDB-compatible server we test with); a number is used as its decimal text.
json::Result<ChangesResponse> parse_changes(std::string_view body) {
    auto doc = couchdb::parse_document(body, {"results", "last_seq"});
    if (!doc) return std::unexpected(doc.error());
    auto obj = json::as_object(*doc);
    if (!obj) return std::unexpected(obj.error());
    const json::Json* results = json::member(**obj, "results");
    if (!results) return json::data_error("missing field `results`");
    if (!results->is_array())
        return json::data_error(fmt::format("invalid type: {}, expected a sequence", json::describe(*results)));
    const json::Json* seq = json::member(**obj, "last_seq");
    if (!seq) return json::data_error("missing field `last_seq`");
    auto since = sequence_text(*seq);
    if (!since)
        return json::data_error(fmt::format("invalid type: {}, expected a string", json::describe(*seq)));
    return ChangesResponse{results->size(), std::move(*since)};
}

// Waits the current delay, then doubles it up to the limit.
asio::awaitable<void> back_off(std::chrono::milliseconds& delay, std::chrono::milliseconds max) {
    co_await sleep_for(delay);
    delay = std::min(delay * 2, max);
}

// Closes the notification queue when the poll loop ends, so that the trigger ends too.
struct CloseOnExit {
    std::shared_ptr<Notifications> notifications;
    ~CloseOnExit() { notifications->close(); }
};

// Follows the change feed from `since` and tells the trigger of every change.
asio::awaitable<void> poll_changes(couchdb::CouchClient& client, std::string db_path,
                                   std::string since, std::shared_ptr<Notifications> notifications,
                                   WatcherTimings timings) {
    CloseOnExit closer{notifications};
    auto delay = timings.backoff_start;
    for (;;) {
        std::string target = fmt::format("{}/_changes?feed=longpoll&since={}&timeout={}", db_path,
                                         couchdb::percent_encode(since), timings.poll_timeout_ms);
        TLOG_DEBUG(kTarget, "polling _changes", log::kv("url", client.display_url(target)));
        auto response = co_await client.request(http::verb::get, target);
        if (!response) {
            TLOG_WARN(kTarget, "template watcher: _changes request error", log::kv("error", response.error()));
            co_await back_off(delay, timings.backoff_max);
            continue;
        }
        if (!response->success()) {
            TLOG_WARN(kTarget, "template watcher: _changes request failed",
                      log::kv("status", couchdb::status_text(response->status)),
                      log::kv("body", response->text()));
            co_await back_off(delay, timings.backoff_max);
            continue;
        }
        delay = timings.backoff_start;
        if (response->body_error) {
            TLOG_WARN(kTarget, "template watcher: failed to parse _changes response",
                      log::kv("error", couchdb::body_read_error(*response->body_error)));
            co_await back_off(delay, timings.backoff_max);
            continue;
        }
        auto changes = parse_changes(response->body);
        if (!changes) {
            TLOG_WARN(kTarget, "template watcher: failed to parse _changes response",
                      log::kv("error", couchdb::decoding_error(changes.error())));
            co_await back_off(delay, timings.backoff_max);
            continue;
        }
        since = std::move(changes->last_seq);
        if (changes->results > 0) {
            TLOG_DEBUG(kTarget, fmt::format("template watcher: {} change(s) detected", changes->results),
                       log::kv("count", changes->results));
            notifications->try_send(boost::system::error_code{});
        }
    }
}

}  // namespace

namespace {

// Every feed from its database's current sequence, side by side: the first of them to end (an
// exception; the loops themselves never end) ends them all.
asio::awaitable<void> poll_feeds(couchdb::CouchClient& client, std::vector<std::string> db_paths,
                                 std::vector<std::string> sinces, std::size_t from,
                                 std::shared_ptr<Notifications> notifications,
                                 WatcherTimings timings) {
    using namespace asio::experimental::awaitable_operators;
    if (from + 1 == db_paths.size()) {
        co_await poll_changes(client, db_paths[from], sinces[from], notifications, timings);
        co_return;
    }
    std::string path = db_paths[from];
    std::string since = sinces[from];
    co_await (poll_changes(client, std::move(path), std::move(since), notifications, timings) &&
              poll_feeds(client, std::move(db_paths), std::move(sinces), from + 1, notifications,
                         timings));
}

}  // namespace

asio::awaitable<void> watcher_loop(std::string couchdb_url, std::vector<std::string> databases,
                                   dispatcher::DispatcherHandle handle, WatcherTimings timings) {
    using namespace asio::experimental::awaitable_operators;
    if (databases.empty()) co_return;
    couchdb::CouchClient::Options options;
    options.timeout = timings.client_timeout;
    // Each feed keeps a long poll open: a connection each, kept between polls.
    options.max_idle_connections = std::max(options.max_idle_connections, databases.size());
    auto created = couchdb::CouchClient::create(couchdb_url, options);
    if (!created) {
        TLOG_WARN(kTarget, "failed to build HTTP client — template watcher disabled",
                  log::kv("error", created.error()));
        co_return;
    }
    auto client = std::move(*created);
    auto executor = co_await asio::this_coro::executor;

    // Polling from "now" would lose what changes while a failed poll is retried ("now" is
    // then later than the change): start from the database's current sequence instead. (The
    // CouchDB-compatible test server answers its long polls only when something changes, so
    // each quiet poll ends with the client's time-out and a retry.)
    std::vector<std::string> db_paths;
    std::vector<std::string> sinces;
    for (const auto& db : databases) {
        std::string path = couchdb::database_path(db);
        std::string since = co_await current_sequence(*client, path);
        TLOG_INFO(kTarget, fmt::format("template watcher started (polling {}/_changes)",
                                       client->display_url(path)));
        db_paths.push_back(std::move(path));
        sinces.push_back(std::move(since));
    }
    auto notifications = std::make_shared<Notifications>(executor, 1);

    // The poll loops and the sync trigger are the halves of one task: whoever started the
    // watcher learns of an exception in any, and the others are stopped with it.
    co_await (poll_feeds(*client, std::move(db_paths), std::move(sinces), 0, notifications,
                         timings) &&
              sync_trigger(notifications, std::move(handle), timings));
}

}  // namespace tamsor::watcher
