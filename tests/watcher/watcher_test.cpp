// The change watcher against a scripted CouchDB stand-in, with a dispatcher stand-in that
// records the sync requests it receives.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "common/log.hpp"
#include "support/eventually.hpp"
#include "support/scripted_http_server.hpp"
#include "watcher/watcher.hpp"

using namespace tamsor;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using tamsor::test::eventually;
using test::ScriptedResponse;

namespace {

// Runs the watcher on its own thread with short timings; counts the sync requests that reach
// the dispatcher side and answers them with `answer`.
class WatcherRun {
public:
    explicit WatcherRun(std::string url, dispatcher::DispatchResult answer = dispatcher::resp::SyncComplete{0, {}})
        : WatcherRun(std::move(url), std::vector<dispatcher::DispatchResult>{std::move(answer)}) {}
    // The syncs are answered in this order, the last answer from then on; `databases` are the
    // feeds followed.
    WatcherRun(std::string url, std::vector<dispatcher::DispatchResult> answers,
               std::vector<std::string> databases = {"user_templates"},
               std::chrono::milliseconds audit_interval = 0ms,
               std::optional<std::string> checkpoint_db = std::nullopt)
        : answers_(std::move(answers)) {
        {  // set up before the loop runs: the channels belong to the loop's thread
            auto channels = dispatcher::make_dispatcher_channels(io_.get_executor());
            watcher::WatcherTimings timings;
            timings.backoff_start = 100ms;
            timings.backoff_max = 2000ms;
            timings.client_timeout = 5000ms;
            timings.audit_interval = audit_interval;
            timings.checkpoint_interval = 600ms;
            asio::co_spawn(io_, watcher::watcher_loop(url, std::move(databases), std::move(checkpoint_db),
                                                      channels.handle, timings),
                           asio::bind_cancellation_slot(stop_.slot(), asio::detached));
            asio::co_spawn(io_, serve(std::move(channels.requests)), asio::detached);
        }
        thread_ = std::thread([this] { io_.run(); });
    }
    // Stops the watcher and lets every task end on its own (the watcher's end closes the
    // trigger's queue, the last handle going closes the request queue) before the run time
    // stops: no task is destroyed while another waits on it.
    ~WatcherRun() {
        asio::post(io_, [this] { stop_.emit(asio::cancellation_type::terminal); });
        for (int i = 0; i < 500 && !served_; ++i) std::this_thread::sleep_for(10ms);
        io_.stop();
        thread_.join();
    }
    int syncs() const { return syncs_; }
    int full_passes() const { return full_passes_; }
    // The people of each batch handed on, in order.
    std::vector<std::vector<UserId>> batches() const {
        std::lock_guard lock(mutex_);
        return batches_;
    }
    // How long the dispatcher stand-in takes over each request.
    void set_reply_delay(std::chrono::milliseconds delay) { reply_delay_ = delay; }

private:
    asio::awaitable<void> serve(dispatcher::RequestReceiver requests) {
        for (;;) {
            auto envelope = co_await requests.receive();
            if (!envelope) {
                served_ = true;
                co_return;
            }
            if (const auto* apply = std::get_if<dispatcher::req::ApplyChanges>(&envelope->request)) {
                std::vector<UserId> people;
                for (const auto& person : apply->people) people.push_back(person.user_id);
                std::lock_guard lock(mutex_);
                batches_.push_back(std::move(people));
            }
            if (std::holds_alternative<dispatcher::req::SyncFromStorage>(envelope->request)) ++full_passes_;
            ++syncs_;
            if (reply_delay_.load() > 0ms) {
                asio::steady_timer timer(io_, reply_delay_.load());
                co_await timer.async_wait(asio::use_awaitable);
            }
            envelope->reply.send(answers_[std::min<std::size_t>(syncs_, answers_.size()) - 1]);
        }
    }

    asio::io_context io_;
    asio::cancellation_signal stop_;
    std::vector<dispatcher::DispatchResult> answers_;
    std::atomic<int> syncs_{0};
    std::atomic<int> full_passes_{0};
    std::atomic<std::chrono::milliseconds> reply_delay_{0ms};
    mutable std::mutex mutex_;
    std::vector<std::vector<UserId>> batches_;
    std::atomic<bool> served_{false};
    std::thread thread_;
};

ScriptedResponse changes(std::string body) {
    ScriptedResponse r;
    r.body = std::move(body);
    return r;
}

// The database's information, asked once before the first poll.
ScriptedResponse db_info(std::string_view seq_json) {
    return changes(fmt::format(R"({{"db_name":"user_templates","update_seq":{}}})", seq_json));
}
bool is_db_info(const test::RecordedRequest& r) { return r.target == "/user_templates"; }

// A long poll of `db`'s feed from `since`.
std::string poll(std::string_view db, std::string_view since) {
    return fmt::format(
        "/{}/_changes?feed=longpoll&include_docs=true&since={}&limit=200&seq_interval=200&timeout=30000",
        db, since);
}

// Once the scripted answers are used up: `body` for every poll, after 100 ms (a quiet feed).
auto quiet_feed(std::string body) {
    return [body = std::move(body)](const test::RecordedRequest&) {
        ScriptedResponse r = changes(body);
        r.delay = 100ms;
        return r;
    };
}

}  // namespace

// Polls from the database's current sequence, then from each answer's; when the sequence
// cannot be had, from "now".
TEST(Watcher, PollsFromTheCurrentSequenceAndNeverShowsCredentials) {
    struct Case {
        ScriptedResponse info;
        const char* first_since;
    };
    const Case cases[] = {
        {db_info(R"("5-g1AAAA")"), "5-g1AAAA"},
        {db_info("12"), "12"},  // older servers count
        {[] { ScriptedResponse r; r.status = 500; r.body = "{}"; return r; }(), "now"},
        {changes(R"({"db_name":"user_templates"})"), "now"},
    };
    for (const auto& c : cases) {
        test::ScriptedHttpServer server;
        server.push(c.info);
        server.set_handler([](const test::RecordedRequest&) {
            ScriptedResponse r = changes(R"({"results":[],"last_seq":"7-abc"})");
            r.delay = 50ms;
            return r;
        });
        WatcherRun run(server.base_url("admin:secret") + "/");
        ASSERT_TRUE(eventually([&] { return server.requests().size() >= 3; }));
        auto requests = server.requests();
        EXPECT_EQ(requests[0].target, "/user_templates");
        EXPECT_EQ(requests[1].target, poll("user_templates", c.first_since));
        EXPECT_EQ(requests[2].target, poll("user_templates", "7-abc"));
    }

    test::ScriptedHttpServer server;
    server.push(db_info(R"("1")"));
    server.set_handler([](const test::RecordedRequest&) {
        ScriptedResponse r = changes(R"({"results":[],"last_seq":"7-abc"})");
        r.delay = 50ms;
        return r;
    });
    log::Capture capture;
    WatcherRun run(server.base_url("admin:secret") + "/");
    ASSERT_TRUE(eventually([&] { return server.requests().size() >= 2; }));
    auto requests = server.requests();
    EXPECT_TRUE(requests[0].authorization.starts_with("Basic "));
    auto started = capture.find(fmt::format(
        "template watcher started (polling http://127.0.0.1:{}/user_templates/_changes)", server.port()));
    EXPECT_EQ(started.size(), 1u);
    for (auto& r : capture.records()) {
        EXPECT_EQ(r.message.find("secret"), std::string::npos) << r.message;
        for (auto& [name, value] : r.fields) EXPECT_EQ(value.find("secret"), std::string::npos) << value;
    }
    EXPECT_EQ(run.syncs(), 0);
    EXPECT_FALSE(capture.contains("template watcher: changes detected, triggering sync"));
}

// The people's database is followed beside the templates: a person disabled there changes no
// template, and must still leave the module. Each feed goes on from its own sequence.
TEST(Watcher, AChangeOfEitherFeedTriggersASync) {
    test::ScriptedHttpServer server;
    std::atomic<bool> person_changed{false};
    server.set_handler([&](const test::RecordedRequest& request) {
        if (request.target == "/user_templates") return db_info(R"("t-1")");
        if (request.target == "/users") return changes(R"({"db_name":"users","update_seq":"u-1"})");
        ScriptedResponse r;
        r.delay = 50ms;
        if (request.target.starts_with("/users/_changes") && !person_changed.exchange(true)) {
            r.body = R"({"results":[{"id":"ada","changes":[{"rev":"2-b"}]}],"last_seq":"u-2"})";
            r.delay = 0ms;
        } else if (request.target.starts_with("/users/")) {
            r.body = R"({"results":[],"last_seq":"u-2"})";
        } else {
            r.body = R"({"results":[],"last_seq":"t-1"})";
        }
        return r;
    });
    log::Capture capture;
    WatcherRun run(server.base_url(), {dispatcher::resp::SyncComplete{0, {}}},
                   {"user_templates", "users"});
    ASSERT_TRUE(eventually([&] { return run.syncs() == 1; }));
    std::set<std::string> polled;
    for (const auto& r : server.requests()) polled.insert(r.target);
    for (const auto& target : {poll("user_templates", "t-1"), poll("users", "u-1"), poll("users", "u-2")})
        EXPECT_TRUE(polled.contains(target)) << target;
    EXPECT_EQ(capture.find(fmt::format("template watcher started (polling http://127.0.0.1:{}/users/_changes)",
                                       server.port()))
                  .size(),
              1u);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(run.syncs(), 1);
    EXPECT_EQ(run.batches(), (std::vector<std::vector<UserId>>{{"ada"}}));
}

// The first change is handed on at once; what arrives while it is applied forms the next batch,
// each person once.
TEST(Watcher, ChangesArrivingDuringABatchFormTheNextOne) {
    test::ScriptedHttpServer server;
    server.push(db_info("0"));
    server.push(changes(R"({"results":[{"id":"ada"}],"last_seq":1})"));
    server.push(changes(R"({"results":[{"id":"bob"},{"id":"_design/views"}],"last_seq":2})"));
    server.push(changes(R"({"results":[{"id":"ada"}],"last_seq":3})"));
    server.set_handler(quiet_feed(R"({"results":[],"last_seq":3})"));
    log::Capture capture;
    WatcherRun run(server.base_url());
    run.set_reply_delay(400ms);
    ASSERT_TRUE(eventually([&] { return run.syncs() == 2; }));
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(run.batches(), (std::vector<std::vector<UserId>>{{"ada"}, {"ada", "bob"}}));
    // Numeric sequence values (older servers) are followed as their decimal text.
    auto requests = server.requests();
    ASSERT_GE(requests.size(), 5u);
    EXPECT_EQ(requests[4].target, poll("user_templates", "3"));
    EXPECT_EQ(capture.find("template watcher: sync complete").size(), 2u);
}

// A pass over the whole store comes round by itself, each wait drawn within ±10 % of the interval.
TEST(Watcher, PeriodicPassesComeRoundWithinTheirJitter) {
    EXPECT_EQ(watcher::jittered(1000ms, 0.0), 900ms);
    EXPECT_EQ(watcher::jittered(1000ms, 0.5), 1000ms);
    EXPECT_EQ(watcher::jittered(1000ms, 0.999), 1099ms);
    EXPECT_EQ(watcher::jittered(86'400'000ms, 1.0), 95'040'000ms);

    test::ScriptedHttpServer server;
    server.push(db_info("0"));
    server.set_handler(quiet_feed(R"({"results":[],"last_seq":"0"})"));
    log::Capture capture;
    WatcherRun run(server.base_url(), {dispatcher::resp::SyncComplete{0, {}}}, {"user_templates"}, 200ms);
    ASSERT_TRUE(eventually([&] { return run.full_passes() >= 2; }));
    EXPECT_EQ(run.full_passes(), run.syncs());  // nothing else was asked
    EXPECT_GE(capture.find("template watcher: periodic store pass").size(), 2u);
}

TEST(Watcher, FeedPagesNameThePeopleWithTheirDocuments) {
    auto page = watcher::parse_feed_page(
        R"({"results":[{"id":"ada","seq":"1-a","doc":{"_id":"ada","template":"x"}},)"
        R"({"id":"bob","seq":"2-b","deleted":true,"doc":{"_id":"bob","_deleted":true}},)"
        R"({"id":"_design/views"},{"id":"cy"},{"seq":"x"}],"last_seq":"9-z"})");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->last_seq, json::Json("9-z"));
    EXPECT_EQ(page->results, 5u);
    const std::vector<watcher::FeedChange> expected = {
        {"ada", json::Json{{"_id", "ada"}, {"template", "x"}}},
        {"bob", json::Json()},    // deleted: a null document
        {"cy", std::nullopt},     // none included: read when applied
    };
    EXPECT_EQ(page->changes, expected);
    // Sequences go back as they came: a string as it is, a number as its text.
    EXPECT_EQ(watcher::since_text(json::Json("12-g1A")), "12-g1A");
    EXPECT_EQ(watcher::since_text(json::Json(12)), "12");
}

TEST(Watcher, FailuresBackOffAndASuccessResetsTheDelay) {
    test::ScriptedHttpServer server;
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> times;
    int calls = 0;
    server.set_handler([&](const test::RecordedRequest& request) {
        if (is_db_info(request)) return db_info(R"("0")");
        std::lock_guard lock(mutex);
        times.push_back(std::chrono::steady_clock::now());
        ++calls;
        ScriptedResponse r;
        if (calls <= 4 || calls == 6) {
            r.status = 500;
            r.body = R"({"error":"boom"})";
        } else {
            r.body = R"({"results":[],"last_seq":"1"})";
        }
        return r;
    });
    log::Capture capture;
    WatcherRun run(server.base_url());
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return times.size() >= 7;
    }));
    std::lock_guard lock(mutex);
    auto gap = [&](int i) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - times[i - 1]).count();
    };
    // 100, 200, 400, 800 ms after the four failures; the success resets the delay; no pause
    // after a good answer; 100 ms after the next failure. (Upper bounds leave room for a
    // loaded machine while still telling one step of the doubling from the next.)
    const int expected[] = {100, 200, 400, 800};
    for (int i = 0; i < 4; ++i) {
        EXPECT_GE(gap(i + 1), expected[i]) << i;
        EXPECT_LT(gap(i + 1), expected[i] * 2) << i;
    }
    EXPECT_LT(gap(5), 100);
    EXPECT_GE(gap(6), 100);
    EXPECT_LT(gap(6), 200);
    auto failed = capture.find("template watcher: _changes request failed");
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed[0].field("status"), "500 Internal Server Error");
    EXPECT_EQ(failed[0].field("body"), R"({"error":"boom"})");
}

TEST(Watcher, UnreadableAnswersKeepTheSequence) {
    test::ScriptedHttpServer server;
    server.push(db_info(R"("4-x")"));
    server.push(changes(R"({"results":[{}]})"));                 // no last_seq
    server.push(changes(R"({"results":{},"last_seq":"2"})"));    // results not an array
    server.push(changes(R"({"results":[],"last_seq":true})"));   // neither string nor number
    server.set_handler(quiet_feed(R"({"results":[],"last_seq":"9"})"));
    log::Capture capture;
    WatcherRun run(server.base_url());
    ASSERT_TRUE(eventually([&] { return server.requests().size() >= 6; }));
    auto requests = server.requests();
    for (int i = 1; i < 5; ++i)
        EXPECT_NE(requests[i].target.find("since=4-x&"), std::string::npos) << i << requests[i].target;
    EXPECT_NE(requests[5].target.find("since=9&"), std::string::npos);
    EXPECT_EQ(capture.find("template watcher: failed to parse _changes response").size(), 3u);
    EXPECT_EQ(run.syncs(), 0);
}

// A sync that fails is asked again after a back-off until one succeeds: the change it was for
// would otherwise stay off the module until the next change.
TEST(Watcher, AFailedSyncIsAskedAgain) {
    test::ScriptedHttpServer server;
    server.push(db_info("0"));
    server.push(changes(R"({"results":[{"id":"ada"}],"last_seq":"1"})"));
    server.set_handler(quiet_feed(R"({"results":[],"last_seq":"1"})"));
    auto failure = [](const char* text) {
        return dispatcher::DispatchResult(std::unexpected(dispatcher::DispatcherError(
            dispatcher::err::TemplateStoreError{template_store::TemplateBackendError{text}})));
    };
    log::Capture capture;
    WatcherRun run(server.base_url(), {failure("end of stream"), failure("end of stream"),
                                       dispatcher::resp::SyncComplete{1, {}}});
    ASSERT_TRUE(eventually([&] { return run.syncs() == 3; }));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(run.syncs(), 3);  // none after the success
    EXPECT_EQ(capture.find("template watcher: sync failed").size(), 2u);
    EXPECT_EQ(capture.find("template watcher: sync complete").size(), 1u);
}

TEST(Watcher, TriggerEndsWhenTheDispatcherHasShutDown) {
    test::ScriptedHttpServer server;
    server.push(db_info("0"));
    server.push(changes(R"({"results":[{"id":"ada"}],"last_seq":"1"})"));
    server.set_handler(quiet_feed(R"({"results":[{"id":"ada"}],"last_seq":"2"})"));
    log::Capture capture;
    WatcherRun run(server.base_url(), std::unexpected(dispatcher::DispatcherError(dispatcher::err::DispatcherShutdown{})));
    ASSERT_TRUE(eventually([&] { return run.syncs() == 1; }));
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(run.syncs(), 1);  // no further sync attempts
    EXPECT_GE(server.requests().size(), 5u);  // polling goes on
    auto failed = capture.find("template watcher: sync failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("error"), "dispatcher shut down");
}

// The checkpoint resumed from, then written once the first batch is applied; the batches that
// follow within the interval are kept by one write at its end, at the last sequence.
TEST(Watcher, TheCheckpointIsWrittenAtOnceThenOncePerInterval) {
    test::ScriptedHttpServer server;
    const std::string local = "/tamsors/_local/zelvo-tamsor-feeds";
    server.set_handler([&](const test::RecordedRequest& request) {
        ScriptedResponse r;
        if (request.target == local && request.method == "GET") {
            r.body = R"({"_id":"_local/zelvo-tamsor-feeds","_rev":"0-1","feeds":{"user_templates":"t-0"}})";
        } else if (request.target == local) {
            r.status = 201;
            r.body = R"({"ok":true,"id":"_local/zelvo-tamsor-feeds","rev":"0-2"})";
        } else if (request.target == poll("user_templates", "t-0")) {
            r.body = R"({"results":[{"id":"ada"}],"last_seq":"t-1"})";
        } else if (request.target == poll("user_templates", "t-1")) {
            r.body = R"({"results":[{"id":"bob"}],"last_seq":"t-2"})";
            r.delay = 50ms;
        } else if (request.target == poll("user_templates", "t-2")) {
            r.body = R"({"results":[{"id":"cy"}],"last_seq":"t-3"})";
            r.delay = 50ms;
        } else {
            r.body = R"({"results":[],"last_seq":"t-3"})";
            r.delay = 100ms;
        }
        return r;
    });
    auto writes = [&] {
        std::vector<std::string> out;
        for (const auto& r : server.requests())
            if (r.method == "PUT") out.push_back(json::Json::parse(r.body).at("feeds").at("user_templates"));
        return out;
    };
    WatcherRun run(server.base_url(), {dispatcher::resp::SyncComplete{0, {}}}, {"user_templates"}, 0ms, "tamsors");
    ASSERT_TRUE(eventually([&] { return !run.batches().empty() && run.batches().back().back() == "cy"; }));
    EXPECT_EQ(writes(), std::vector<std::string>{"t-1"});
    ASSERT_TRUE(eventually([&] { return writes().size() == 2; }));
    EXPECT_EQ(writes(), (std::vector<std::string>{"t-1", "t-3"}));
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(writes().size(), 2u);  // nothing new, nothing written
}
