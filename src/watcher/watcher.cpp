#include "watcher/watcher.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <map>
#include <random>
#include <utility>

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
constexpr std::string_view kDesignPrefix = "_design/";

// Wake-ups from the poll loops to the applier: one pending wake-up is enough, since the applier
// takes whatever has gathered by the time it runs.
using Notifications = asio::experimental::channel<void(boost::system::error_code)>;

// What the feeds have brought and the applier has not yet handed on, shared by the loops of
// the one event loop (each change made whole between two suspension points).
struct Shared {
    std::vector<std::string> databases;
    std::map<UserId, dispatcher::PersonChange> people;
    std::vector<json::Json> received;  // per feed: every change up to it is in `people` or applied
    // The whole store is to be read: a feed lost its place, or the periodic pass is due.
    enum class Pass : std::uint8_t { None, Lost, Periodic } full_pass = Pass::None;
    std::shared_ptr<Notifications> wake;
};

}  // namespace

std::string since_text(const json::Json& seq) {
    if (seq.is_string()) return seq.get<std::string>();
    return json::dump(seq);
}

json::Result<FeedPage> parse_feed_page(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed) return std::unexpected(parsed.error());
    auto obj = json::as_object(*parsed);
    if (!obj) return std::unexpected(obj.error());
    const json::Json* results = json::member(**obj, "results");
    if (!results) return json::data_error("missing field `results`");
    if (!results->is_array())
        return json::data_error(fmt::format("invalid type: {}, expected a sequence", json::describe(*results)));
    const json::Json* seq = json::member(**obj, "last_seq");
    if (!seq) return json::data_error("missing field `last_seq`");
    if (!seq->is_string() && !seq->is_number_integer())
        return json::data_error(fmt::format("invalid type: {}, expected a string", json::describe(*seq)));
    FeedPage page;
    page.last_seq = *seq;
    page.results = results->size();
    for (const auto& row : *results) {
        if (!row.is_object()) continue;
        auto id = row.find("id");
        if (id == row.end() || !id->is_string()) continue;
        std::string text = id->get<std::string>();
        if (text.starts_with(kDesignPrefix)) continue;  // views, not people
        FeedChange change{std::move(text), std::nullopt};
        auto deleted = row.find("deleted");
        if (deleted != row.end() && deleted->is_boolean() && deleted->get<bool>())
            change.doc = json::Json();
        else if (auto doc = row.find("doc"); doc != row.end() && doc->is_object())
            change.doc = *doc;
        page.changes.push_back(std::move(change));
    }
    return page;
}

namespace {

// The database's `update_seq`; "now" when it cannot be had.
asio::awaitable<json::Json> current_sequence(couchdb::CouchClient& client, const std::string& db_path) {
    auto response = co_await client.request(http::verb::get, db_path);
    if (response && response->success() && !response->body_error) {
        auto info = json::parse(response->body);
        if (info && info->is_object())
            if (auto it = info->find("update_seq"); it != info->end())
                if (it->is_string() || it->is_number_integer()) co_return *it;
    }
    TLOG_DEBUG(kTarget, "template watcher: no update_seq, polling from now");
    co_return json::Json("now");
}

// Waits the current delay, then doubles it up to the limit.
asio::awaitable<void> back_off(std::chrono::milliseconds& delay, std::chrono::milliseconds max) {
    co_await sleep_for(delay);
    delay = std::min(delay * 2, max);
}

// Closes the notification queue when a poll loop ends, so that the applier ends too.
struct CloseOnExit {
    std::shared_ptr<Notifications> notifications;
    ~CloseOnExit() { notifications->close(); }
};

// Follows feed `index` from the sequence in `shared.received` and gathers what it names.
asio::awaitable<void> poll_changes(couchdb::CouchClient& client, Shared& shared, std::size_t index,
                                   WatcherTimings timings) {
    CloseOnExit closer{shared.wake};
    const std::string db_path = couchdb::database_path(shared.databases[index]);
    const bool templates = index == 0;
    auto delay = timings.backoff_start;
    bool first = true;
    for (;;) {
        const std::string target = fmt::format(
            "{}/_changes?feed=longpoll&include_docs=true&since={}&limit={}&seq_interval={}&timeout={}",
            db_path, couchdb::percent_encode(since_text(shared.received[index])), timings.batch_limit,
            timings.batch_limit, timings.poll_timeout_ms);
        TLOG_DEBUG(kTarget, "polling _changes", log::kv("url", client.display_url(target)));
        auto response = co_await client.request(http::verb::get, target);
        if (!response) {
            TLOG_WARN(kTarget, "template watcher: _changes request error", log::kv("error", response.error()));
            co_await back_off(delay, timings.backoff_max);
            continue;
        }
        if (response->status == 400) {
            // A sequence this server does not know (a checkpoint from another server, a database
            // made anew): the place is lost. Start from now; at start the start-up audit covers
            // the gap, later a pass over the whole store does.
            TLOG_WARN(kTarget, "template watcher: the server refused the feed's sequence, following it from now",
                      log::kv("db", shared.databases[index]), log::kv("body", response->text()));
            shared.received[index] = co_await current_sequence(client, db_path);
            if (!first) {
                shared.full_pass = Shared::Pass::Lost;
                shared.wake->try_send(boost::system::error_code{});
            }
            first = false;
            continue;
        }
        if (!response->success()) {
            TLOG_WARN(kTarget, "template watcher: _changes request failed",
                      log::kv("status", couchdb::status_text(response->status)),
                      log::kv("body", response->text()));
            co_await back_off(delay, timings.backoff_max);
            continue;
        }
        first = false;
        delay = timings.backoff_start;
        if (response->body_error) {
            TLOG_WARN(kTarget, "template watcher: failed to parse _changes response",
                      log::kv("error", couchdb::body_read_error(*response->body_error)));
            co_await back_off(delay, timings.backoff_max);
            continue;
        }
        auto page = parse_feed_page(response->body);
        if (!page) {
            TLOG_WARN(kTarget, "template watcher: failed to parse _changes response",
                      log::kv("error", couchdb::decoding_error(page.error())));
            co_await back_off(delay, timings.backoff_max);
            continue;
        }
        // The latest document of a person wins: an earlier one still waiting is replaced.
        for (auto& change : page->changes) {
            auto& person = shared.people[change.id];
            person.user_id = change.id;
            auto& doc = templates ? person.template_doc : person.person_doc;
            doc = std::move(change.doc);
        }
        shared.received[index] = std::move(page->last_seq);
        if (page->results > 0) {
            TLOG_DEBUG(kTarget, fmt::format("template watcher: {} change(s) detected", page->results),
                       log::kv("count", page->results));
            shared.wake->try_send(boost::system::error_code{});
        }
    }
}

// Every feed side by side: the first of them to end (an exception; the loops themselves never
// end) ends them all.
asio::awaitable<void> poll_feeds(couchdb::CouchClient& client, Shared& shared, std::size_t from,
                                 WatcherTimings timings) {
    using namespace asio::experimental::awaitable_operators;
    if (from + 1 == shared.databases.size()) {
        co_await poll_changes(client, shared, from, timings);
        co_return;
    }
    co_await (poll_changes(client, shared, from, timings) && poll_feeds(client, shared, from + 1, timings));
}

// Until the running upload has ended, or the dispatcher.
asio::awaitable<void> upload_end(dispatcher::EventReceiver& events) {
    for (;;) {
        auto event = co_await events.recv();
        if (!event) {
            if (event.error().kind == dispatcher::RecvError::Kind::Lagged) continue;
            co_return;
        }
        if (std::holds_alternative<dispatcher::ev::UploadEnded>(*event)) co_return;
    }
}

// Sends `request` until the dispatcher takes it: an upload that refuses it is waited for, any
// other failure is asked again after a growing delay. False when the dispatcher has gone.
asio::awaitable<bool> deliver(dispatcher::DispatcherHandle& handle, dispatcher::Request request,
                              WatcherTimings timings) {
    auto retry = timings.backoff_start;
    for (;;) {
        // Subscribed before asking, so that the end of an upload that refuses us is seen.
        auto events = handle.subscribe();
        dispatcher::Request attempt = request;
        auto result = co_await handle.request(std::move(attempt));
        if (result) {
            TLOG_INFO(kTarget, "template watcher: sync complete",
                      log::kv("resp", dispatcher::to_string(*result)));
            co_return true;
        }
        if (result.error().is<dispatcher::err::AlreadySyncing>()) {
            TLOG_INFO(kTarget, "template watcher: upload in progress, syncing again when it ends");
            co_await upload_end(events);
            continue;
        }
        TLOG_WARN(kTarget, "template watcher: sync failed", log::kv("error", result.error().message()));
        if (result.error().is<dispatcher::err::DispatcherShutdown>()) co_return false;
        co_await back_off(retry, timings.backoff_max);
    }
}

// Writes the sequences handed on; a failed write is tried again at the next due time (a restart
// from an older place only replays changes that are already applied).
asio::awaitable<void> write_checkpoint(couchdb::LocalDocument& checkpoint, const Shared& shared,
                                       const std::vector<json::Json>& applied,
                                       std::vector<json::Json>& written) {
    json::Json body = json::Json::object();
    json::Json& feeds = body["feeds"] = json::Json::object();
    for (std::size_t i = 0; i < shared.databases.size(); ++i) feeds[shared.databases[i]] = applied[i];
    auto done = co_await checkpoint.write(std::move(body));
    if (!done) {
        TLOG_WARN(kTarget, "template watcher: could not write the feeds' checkpoint",
                  log::kv("error", done.error().message()));
        co_return;
    }
    written = applied;
}

enum class Wake : std::uint8_t { Changes, Due, Closed };

asio::awaitable<Wake> changes_brought(Shared& shared) {
    auto got = co_await shared.wake->async_receive(asio::as_tuple(asio::use_awaitable));
    co_return std::get<0>(got) ? Wake::Closed : Wake::Changes;  // closed: the poll loops have gone
}

// Until the feeds bring something, or `due` (when given) comes first.
asio::awaitable<Wake> next_wake(Shared& shared, std::optional<std::chrono::steady_clock::time_point> due) {
    using namespace asio::experimental::awaitable_operators;
    if (!due) {
        const Wake wake = co_await changes_brought(shared);
        co_return wake;
    }
    auto first = co_await (changes_brought(shared) || sleep_for(*due - std::chrono::steady_clock::now()));
    const Wake wake = first.index() == 1 ? Wake::Due : std::get<0>(first);
    co_return wake;
}

// Hands each batch of named people to the dispatcher, then keeps the sequences they came up to.
// The checkpoint is written at most once per `checkpoint_interval`: the first batch after a quiet
// time at once, what follows within the interval at its end. A stream of changes then costs one
// write per interval instead of one per change, and a restart replays at most an interval's
// changes, each decided again and found applied.
asio::awaitable<void> apply_changes(Shared& shared, couchdb::LocalDocument* checkpoint,
                                    std::vector<json::Json> written, dispatcher::DispatcherHandle handle,
                                    WatcherTimings timings) {
    using Clock = std::chrono::steady_clock;
    // A feed without a place in the checkpoint starts from now, and its place is kept once the
    // start-up audit's upload has ended: an empty batch is taken only after it.
    bool settle = checkpoint && std::find(written.begin(), written.end(), json::Json()) != written.end();
    std::vector<json::Json> applied = written;
    std::optional<Clock::time_point> last_write;
    for (;;) {
        // Taken now, with the people they cover: what arrives while this batch is applied is
        // the next one's.
        std::vector<json::Json> taken = shared.received;
        if (shared.full_pass != Shared::Pass::None) {
            // What the feeds named meanwhile is read with everything else.
            if (std::exchange(shared.full_pass, Shared::Pass::None) == Shared::Pass::Periodic)
                TLOG_INFO(kTarget, "template watcher: periodic store pass");
            else
                TLOG_INFO(kTarget, "template watcher: changes detected, triggering sync");
            shared.people.clear();
            dispatcher::Request full = dispatcher::req::SyncFromStorage{};
            const bool delivered = co_await deliver(handle, std::move(full), timings);
            if (!delivered) co_return;
        } else if (!shared.people.empty() || std::exchange(settle, false)) {
            std::vector<dispatcher::PersonChange> batch;
            batch.reserve(shared.people.size());
            for (auto& [_, person] : shared.people) batch.push_back(std::move(person));
            shared.people.clear();
            TLOG_INFO(kTarget, "template watcher: changes detected, triggering sync",
                      log::kv("people", batch.size()));
            dispatcher::Request apply = dispatcher::req::ApplyChanges{std::move(batch)};
            const bool delivered = co_await deliver(handle, std::move(apply), timings);
            if (!delivered) co_return;
        }
        applied = std::move(taken);
        for (;;) {
            // Brought meanwhile: the wake-up for it may have gone to a wait that the
            // checkpoint's time ended first, and the feeds do not send another.
            if (shared.full_pass != Shared::Pass::None || !shared.people.empty()) break;
            std::optional<Clock::time_point> due;
            if (checkpoint && applied != written) {
                due = last_write ? *last_write + timings.checkpoint_interval : Clock::now();
                if (Clock::now() >= *due) {
                    last_write = Clock::now();
                    co_await write_checkpoint(*checkpoint, shared, applied, written);
                    continue;
                }
            }
            const Wake wake = co_await next_wake(shared, due);
            if (wake == Wake::Closed) co_return;
            if (wake == Wake::Changes) break;
        }
    }
}

// The sequences the checkpoint holds for these databases; nothing for a database it does not
// name, and nothing at all when it cannot be read.
asio::awaitable<std::vector<std::optional<json::Json>>> read_checkpoint(couchdb::LocalDocument* checkpoint,
                                                                       const std::vector<std::string>& databases) {
    std::vector<std::optional<json::Json>> out(databases.size());
    if (!checkpoint) co_return out;
    auto doc = co_await checkpoint->read();
    if (!doc) {
        TLOG_WARN(kTarget, "template watcher: could not read the feeds' checkpoint, starting from now",
                  log::kv("error", doc.error().message()));
        co_return out;
    }
    if (!*doc) co_return out;
    auto feeds = (*doc)->find("feeds");
    if (feeds == (*doc)->end() || !feeds->is_object()) co_return out;
    for (std::size_t i = 0; i < databases.size(); ++i)
        if (auto seq = feeds->find(databases[i]);
            seq != feeds->end() && (seq->is_string() || seq->is_number_integer()))
            out[i] = *seq;
    co_return out;
}

// Asks for a pass over the whole store every `audit_interval` (jittered), for what no feed can
// report: a purged document, a change the server lost.
asio::awaitable<void> periodic_passes(Shared& shared, WatcherTimings timings) {
    if (timings.audit_interval.count() <= 0) co_return;
    std::mt19937_64 random{std::random_device{}()};
    std::uniform_real_distribution<double> draw(0.0, 1.0);
    for (;;) {
        co_await sleep_for(jittered(timings.audit_interval, draw(random)));
        if (!shared.wake->is_open()) co_return;
        shared.full_pass = Shared::Pass::Periodic;
        shared.wake->try_send(boost::system::error_code{});
    }
}

}  // namespace

std::chrono::milliseconds jittered(std::chrono::milliseconds interval, double draw) {
    const double factor = 0.9 + 0.2 * std::clamp(draw, 0.0, 1.0);
    return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(interval.count()) * factor));
}

asio::awaitable<void> watcher_loop(std::string couchdb_url, std::vector<std::string> databases,
                                   std::optional<std::string> checkpoint_db,
                                   dispatcher::DispatcherHandle handle, WatcherTimings timings) {
    using namespace asio::experimental::awaitable_operators;
    if (databases.empty()) co_return;
    couchdb::CouchClient::Options options;
    options.timeout = timings.client_timeout;
    // Each feed keeps a long poll open: a connection each, kept between polls, and one for the
    // checkpoint.
    options.max_idle_connections = std::max(options.max_idle_connections, databases.size() + 1);
    auto created = couchdb::CouchClient::create(couchdb_url, options);
    if (!created) {
        TLOG_WARN(kTarget, "failed to build HTTP client — template watcher disabled",
                  log::kv("error", created.error()));
        co_return;
    }
    auto client = std::move(*created);
    auto executor = co_await asio::this_coro::executor;

    std::optional<couchdb::LocalDocument> checkpoint;
    if (checkpoint_db) checkpoint.emplace(*client, *checkpoint_db, std::string(CHECKPOINT_DOC));
    couchdb::LocalDocument* kept = checkpoint ? &*checkpoint : nullptr;
    auto resumed = co_await read_checkpoint(kept, databases);

    Shared shared;
    shared.wake = std::make_shared<Notifications>(executor, 1);
    // Without a checkpoint, from the database's current sequence: polling from "now" would lose
    // what changes while a failed poll is retried ("now" is then later than the change). The
    // start-up audit has read the whole store meanwhile; the checkpoint is written at these
    // sequences once its upload has ended.
    std::vector<json::Json> written;
    for (std::size_t i = 0; i < databases.size(); ++i) {
        std::string path = couchdb::database_path(databases[i]);
        if (resumed[i]) {
            shared.received.push_back(*resumed[i]);
            TLOG_INFO(kTarget, fmt::format("template watcher started (polling {}/_changes)",
                                           client->display_url(path)),
                      log::kv("since", since_text(*resumed[i])));
        } else {
            shared.received.push_back(co_await current_sequence(*client, path));
            TLOG_INFO(kTarget, fmt::format("template watcher started (polling {}/_changes)",
                                           client->display_url(path)));
        }
        written.push_back(resumed[i].value_or(json::Json()));
    }
    shared.databases = std::move(databases);

    // The poll loops and the applier are the halves of one task: whoever started the watcher
    // learns of an exception in any, and the others are stopped with it.
    co_await (poll_feeds(*client, shared, 0, timings) &&
              apply_changes(shared, kept, std::move(written), std::move(handle), timings) &&
              periodic_passes(shared, timings));
}

}  // namespace tamsor::watcher
