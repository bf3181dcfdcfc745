// The whole service as a process, against mosquitto, the CouchDB-compatible server and the
// module simulator, all started here on 127.0.0.1.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <map>
#include <iostream>
#include <set>
#include <random>
#include <mutex>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <regex>

#include "common/base64.hpp"

#include "service/service_fixture.hpp"

using namespace tamsor;
using namespace tamsor::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using protocol::Command;

namespace {

// Starts the service with the fixture's environment, checks the order of its start-up lines, then
// interrupts it after the start-up audit and expects exit status 0 with no traffic to the module
// simulator on the way out.
TEST_F(ServiceTest, StartsInOrderAndStopsCleanlyOnCtrlC) {
    ServiceProcess service(env_);
    ASSERT_TRUE(service.wait_line("subscribed to legacy + v2 topics")) << service.output();
    // Each entry must be found at a higher index than the entry before it, so moving a start-up
    // step ahead of an earlier one fails the test.
    std::vector<std::string> order = {"starting zelvo-tamsor", "CouchDB storage connected",
                                      "using env-pinned serial config, skipping detection",
                                      "serial device", "silent read-retry budget",
                                      "dispatcher started", "subscribed to legacy + v2 topics"};
    // Starting at -1 means the first entry only has to be present at index 0 or later. A missing
    // line gives -1 from index_of, which then fails the greater-than check against the previous
    // index.
    int previous = -1;
    for (auto& line : order) {
        int at = service.index_of(line);
        EXPECT_GT(at, previous) << line << "\n" << service.output();
        previous = at;
    }
    // No enrollment documents are written before this start, and the service must report that
    // count in some line.
    EXPECT_NE(service.index_of("enrolled=0"), -1);
    // Credentials never reach the log.
    EXPECT_EQ(service.output().find(test::PouchDbServer::PASSWORD), std::string::npos);

    // The start-up audit talks to the module; once it is done the module hears nothing more.
    ASSERT_TRUE(service.wait_line("startup reconcile: audit complete")) << service.output();
    // Snapshot of how many frames the simulator has received once the audit is done. It is
    // compared after the exit to show the shutdown path sends the module nothing.
    auto sent_before = module_.received().size();
    settle();
    service.interrupt();
    // Exit status 0 after an interrupt is what separates a clean shutdown from the fatal path,
    // which ends with 1.
    EXPECT_EQ(service.wait_exit(), 0);
    EXPECT_NE(service.index_of("ctrl-c received, shutting down"), -1) << service.output();
    EXPECT_NE(service.index_of("INFO zelvo_tamsor: shutdown clean"), -1);
    EXPECT_EQ(module_.received().size(), sent_before);  // nothing is sent on the way out
}

// Each case overrides some environment variables and expects status 1. It also expects one fatal
// line carrying the case's error text, certain lines logged before that fatal line, certain lines
// never logged, and no clean shutdown.
TEST_F(ServiceTest, StartupFailuresEndWithStatusOne) {
    // changes are merged over a copy of the fixture environment. error is a substring looked for
    // in the fatal line, not the whole line.
    struct Case {
        std::map<std::string, std::string> changes;
        std::string error;
        std::vector<std::string> before;      // logged before the fatal error
        std::vector<std::string> never;       // never logged
    };
    // The cases fail at three different start-up stages. A wrongly capitalised mode fails after
    // storage connects but before serial setup. A CouchDB URL on port 1 fails before storage
    // connects. A pinned serial device that does not exist fails after the serial config line but
    // before the dispatcher starts.
    std::vector<Case> cases = {
        {{{"TAMSOR_MODE", "Normal"}},
         "unknown TAMSOR_MODE: Normal (expected 'normal' or 'vamo')",
         {"starting zelvo-tamsor", "CouchDB storage connected"},
         {"serial device"}},
        {{{"TAMSOR_COUCHDB_URL", "http://admin:pw@127.0.0.1:1"}},
         "HTTP error: ",
         {"starting zelvo-tamsor"},
         {"CouchDB storage connected", "serial device", "probing serial devices",
          "subscribed to legacy + v2 topics"}},
        {{{"TAMSOR_SERIAL_PORT", "/dev/tamsor-does-not-exist"}, {"TAMSOR_SERIAL_BAUD", "9600"}},
         "No such file or directory",
         {"using env-pinned serial config, skipping detection", "serial device"},
         {"dispatcher started"}},
    };
    for (auto& c : cases) {
        // Copying keeps env_ unchanged, so one case's overrides never leak into the next case.
        auto env = env_;
        for (auto& [k, v] : c.changes) env[k] = v;
        ServiceProcess service(env);
        // The 30 s bound keeps a process that fails to exit from hanging the whole test.
        EXPECT_EQ(service.wait_exit(30s), 1) << service.output();
        // The fatal line may reach the captured output slightly after the exit. The result is
        // ignored here because index_of below is what is asserted.
        service.wait_line("fatal error", 2s);
        auto fatal = service.index_of("ERROR zelvo_tamsor: fatal error error=");
        ASSERT_NE(fatal, -1) << service.output();
        // Only a prefix like "HTTP error: " is required for the unreachable port, because the rest
        // of that message comes from the system's connection error.
        EXPECT_NE(service.lines()[fatal].find(c.error), std::string::npos) << service.lines()[fatal];
        for (auto& line : c.before) {
            int at = service.index_of(line);
            EXPECT_NE(at, -1) << line << "\n" << service.output();
            EXPECT_LT(at, fatal) << line;
        }
        for (auto& line : c.never) EXPECT_EQ(service.index_of(line), -1) << line << "\n" << service.output();
        // A clean-shutdown line on any of these paths would mean the service treated a fatal
        // start-up error as a normal exit.
        EXPECT_EQ(service.index_of("shutdown clean"), -1);
    }
}

// Stopping the broker after the service has subscribed must end the process with status 1. The
// fatal reason must be an MQTT connection error.
TEST_F(ServiceTest, LosingTheBrokerEndsWithStatusOne) {
    ServiceProcess service(env_);
    ASSERT_TRUE(service.wait_line("subscribed to legacy + v2 topics")) << service.output();
    std::this_thread::sleep_for(300ms);
    broker_.stop();
    EXPECT_EQ(service.wait_exit(30s), 1) << service.output();
    service.wait_line("fatal error", 2s);
    EXPECT_NE(service.index_of("fatal error error=\"MQTT connection error: "), -1) << service.output();
}

// The watcher subscribes before the service starts, so it cannot miss the last-will message. Under
// MQTT the broker publishes that message when a client's connection drops without a DISCONNECT.
TEST_F(ServiceTest, LastWillIsPublishedWhenTheProcessDies) {
    TestClient watcher(broker_.port(), "watcher");
    watcher.subscribe("/tamsor/disconnected");
    ServiceProcess service(env_);
    ASSERT_TRUE(service.wait_line("subscribed to legacy + v2 topics")) << service.output();
    std::this_thread::sleep_for(300ms);
    service.kill_hard();
    // The exit status is not checked; this call only reaps the process. The will publication is
    // what the test asserts.
    service.wait_exit();
    EXPECT_TRUE(watcher.wait_for_topic("/tamsor/disconnected", 10s));
}

// On the first run the service fetches container C12's contract from CouchDB and writes it to the
// cache file. The second run, with the same environment, must read the file instead and must not
// fetch.
TEST_F(ServiceTest, VamoModeCachesTheContract) {
    auto containers = couch().unique_db("containers");
    couch().create_db(containers);
    // The containers database holds one document, C12, whose contract is K3. The service is
    // pointed at it through TAMSOR_CONTAINERS_DB and TAMSOR_CONTAINER_ID.
    couch().put_doc(containers, "C12", json::Json{{"contract", "K3"}});
    auto env = env_;
    env["TAMSOR_MODE"] = "vamo";
    env["TAMSOR_CONTAINER_ID"] = "C12";
    env["TAMSOR_CONTAINERS_DB"] = containers;
    env["TAMSOR_CREDENTIALS_DB"] = couch().unique_db("credentials");
    {
        // The block scope destroys this process object before the cache file is read and before
        // the second run starts.
        ServiceProcess service(env);
        ASSERT_TRUE(service.wait_line("subscribed to legacy + v2 topics")) << service.output();
        auto line = service.wait_line("VAMO mode: resolver + template store");
        ASSERT_TRUE(line);
        EXPECT_NE(line->find("contract=K3"), std::string::npos) << *line;
        EXPECT_NE(service.index_of("fetching contract from CouchDB"), -1);
        EXPECT_NE(service.index_of("contract cached"), -1);
        settle();
        settle();
    service.interrupt();
        EXPECT_EQ(service.wait_exit(), 0);
    }
    // The cache path comes from the fixture environment. The expected text is two-space indented
    // JSON, container_id before contract, with no trailing newline, so any change of format fails
    // here.
    std::ifstream in(env["TAMSOR_CONTRACT_CACHE"]);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "{\n  \"container_id\": \"C12\",\n  \"contract\": \"K3\"\n}");
    {
        // Same environment as the first run, so the only difference is the cache file now on disk.
        ServiceProcess service(env);
        ASSERT_TRUE(service.wait_line("subscribed to legacy + v2 topics")) << service.output();
        EXPECT_NE(service.index_of("contract loaded from cache"), -1) << service.output();
        EXPECT_EQ(service.index_of("fetching contract from CouchDB"), -1);
        settle();
        settle();
    service.interrupt();
        EXPECT_EQ(service.wait_exit(), 0);
    }
}

// A CouchDB that stops answering (a frozen process, a half-open connection) costs the request
// that needed it an error after the client's time-out, never the lock: the next request is
// served once the server answers again, and the process stays up throughout.
TEST_F(ServiceTest, FrozenCouchDbFailsTheRequestAndTheNextIsServed) {
    // Setup: the template sits in slot 4 and a mapping links ada to n 4, with a user document
    // alongside. Start-up reconcile is off, so the only CouchDB traffic comes from the requests
    // below.
    auto tpl = sim::ModuleSim::template_for("ada-right-index");
    module_.set_slot(4, tpl);
    couch().create_db(env_["TAMSOR_COUCHDB_DB"]);
    couch().put_doc(env_["TAMSOR_COUCHDB_DB"], "ada",
                    json::Json{{"_id", "ada"}, {"rut", "ada"}, {"n", 4}, {"type", "enrollment"}});
    couch().create_db(env_["TAMSOR_USERS_DB"]);
    couch().put_doc(env_["TAMSOR_USERS_DB"], "ada", json::Json{{"name", "Ada"}});
    auto env = env_;
    env["TAMSOR_RECONCILE_ON_STARTUP"] = "false";
    ServiceProcess service(env);
    ASSERT_TRUE(service.wait_line("subscribed to legacy + v2 topics")) << service.output();
    TestClient controller(broker_.port());
    controller.subscribe("/tamsor/v2/reply/#");
    module_.press("ada-right-index");

    // The guard sends SIGCONT to the server's process when the scope ends. An ASSERT that returns
    // early therefore never leaves the server stopped for later tests.
    struct Thaw {
        pid_t pid;
        ~Thaw() { ::kill(pid, SIGCONT); }
    } thaw{couch().pid()};
    // SIGSTOP freezes the server process. Its sockets stay open but nothing answers, which is the
    // half-open case this test is about.
    ASSERT_EQ(::kill(thaw.pid, SIGSTOP), 0);
    auto frozen_at = std::chrono::steady_clock::now();
    controller.publish("/tamsor/v2/request/frozen", R"({"command":"verify_user","user_id":"ada"})");
    // The 40 s bound sits above the 29 s minimum checked next, leaving room for the client's
    // time-out to fire.
    ASSERT_TRUE(controller.wait_for_topic("/tamsor/v2/reply/frozen", 40s)) << service.output();
    // A reply at 29 s or later shows the error came from the client's time-out. A refused or reset
    // connection would have answered much sooner.
    EXPECT_GE(std::chrono::steady_clock::now() - frozen_at, 29s);
    ::kill(thaw.pid, SIGCONT);
    // Every reply on the frozen request's topic must be an error mentioning the time-out, never a
    // success.
    for (auto& m : controller.messages()) {
        if (m.topic != "/tamsor/v2/reply/frozen") continue;
        EXPECT_TRUE(m.payload.starts_with(R"({"ok":false,)")) << m.payload;
        EXPECT_NE(m.payload.find("operation timed out"), std::string::npos) << m.payload;
    }

    // The same request after the thaw must succeed within 10 s. That shows the failed request left
    // nothing held that blocks the next one.
    controller.publish("/tamsor/v2/request/thawed", R"({"command":"verify_user","user_id":"ada"})");
    ASSERT_TRUE(controller.wait_for_topic("/tamsor/v2/reply/thawed", 10s)) << service.output();
    for (auto& m : controller.messages()) {
        if (m.topic == "/tamsor/v2/reply/thawed") {
            EXPECT_EQ(m.payload, R"({"ok":true,"result":{"kind":"verified"}})");
        }
    }
    // A zero wait yields no exit status while the process is still running, so this asserts the
    // service stayed up.
    EXPECT_FALSE(service.wait_exit(0ms)) << service.output();
    settle();
    service.interrupt();
    EXPECT_EQ(service.wait_exit(), 0);
}

// Many requests in flight: every one is answered exactly once, on its own reply topic, with the
// answer of its own kind.
TEST_F(ServiceTest, TenThousandMixedRequestsAreEachAnsweredOnce) {
    // Request i uses kind i % 4. For example, request 6 is find_free_slot, and its reply must
    // start with the free_slot prefix. At most 64 requests are unanswered at any moment.
    constexpr int kRequests = 10'000;
    constexpr int kInFlight = 64;
    // Slot 0 holds a template, so get_template at position 0 has something to return.
    module_.set_slot(0, sim::ModuleSim::template_for("held"));
    auto env = env_;
    env["TAMSOR_RECONCILE_ON_STARTUP"] = "false";
    ServiceProcess service(env);
    ASSERT_TRUE(service.wait_line("subscribed to legacy + v2 topics")) << service.output();

    struct Kind {
        const char* request;
        const char* reply_start;
    };
    // The reply is matched by prefix only, since enroll_count, free_slot and template replies
    // carry further fields after the kind.
    static constexpr Kind kKinds[] = {
        {R"({"command":"ping"})", R"({"ok":true,"result":{"kind":"pong"})"},
        {R"({"command":"enroll_count"})", R"({"ok":true,"result":{"kind":"enroll_count",)"},
        {R"({"command":"find_free_slot"})", R"({"ok":true,"result":{"kind":"free_slot",)"},
        {R"({"command":"get_template","position":0})", R"({"ok":true,"result":{"kind":"template",)"},
    };
    // Shared between this thread and mosquitto's network thread, with every field guarded by the
    // mutex. answers[i] counts the replies seen for request i.
    struct Load {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<int> answers = std::vector<int>(kRequests, 0);
        int in_flight = 0;
        int answered = 0;
        int wrong = 0;
    } load;
    // clean_session is true, and &load is handed back to the callback as its obj argument.
    mosquitto* mosq = mosquitto_new("tamsor-load", true, &load);
    ASSERT_NE(mosq, nullptr);
    // TCP_NODELAY sends each small packet at once instead of batching it.
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    // Zero lifts the client's own limit on QoS 1 messages in flight, so only the 64-request window
    // below throttles sending.
    mosquitto_max_inflight_messages_set(mosq, 0);
    // Runs on the loop thread. The index is parsed from the part of the topic after the L. For
    // example, "/tamsor/v2/reply/L6" gives 6, whose payload must then start with the free_slot
    // prefix. Topics without the prefix count as wrong.
    mosquitto_message_callback_set(mosq, [](mosquitto*, void* obj, const mosquitto_message* m) {
        auto& l = *static_cast<Load*>(obj);
        std::string_view topic = m->topic;
        std::string_view payload(static_cast<const char*>(m->payload), m->payloadlen);
        constexpr std::string_view prefix = "/tamsor/v2/reply/L";
        std::lock_guard lock(l.mutex);
        int i = -1;
        if (topic.starts_with(prefix)) i = std::atoi(std::string(topic.substr(prefix.size())).c_str());
        if (i < 0 || i >= kRequests || !payload.starts_with(kKinds[i % 4].reply_start)) {
            ++l.wrong;
        } else if (++l.answers[i] == 1) {
            --l.in_flight;
            ++l.answered;
        }
        // Wakes both the sender waiting for room in the window and the final wait for all answers.
        l.cv.notify_all();
    });
    ASSERT_EQ(mosquitto_connect(mosq, "127.0.0.1", broker_.port(), 30), MOSQ_ERR_SUCCESS);
    // Starts mosquitto's own network thread; the message callback runs there.
    ASSERT_EQ(mosquitto_loop_start(mosq), MOSQ_ERR_SUCCESS);
    // Subscribing is asynchronous, so the pause gives the broker time to register the subscription
    // before any reply is published.
    mosquitto_subscribe(mosq, nullptr, "/tamsor/v2/reply/#", 1);
    std::this_thread::sleep_for(300ms);

    for (int i = 0; i < kRequests; ++i) {
        {
            // in_flight is raised before publishing. The callback's decrement for this request can
            // therefore never arrive first and drive the count below the number actually
            // outstanding.
            std::unique_lock lock(load.mutex);
            ASSERT_TRUE(load.cv.wait_for(lock, 30s, [&] { return load.in_flight < kInFlight; }))
                << "stalled at request " << i;
            ++load.in_flight;
        }
        std::string topic = "/tamsor/v2/request/L" + std::to_string(i);
        std::string_view body = kKinds[i % 4].request;
        // QoS 1 and not retained: each request is delivered to the service at least once and is
        // not kept on the topic.
        mosquitto_publish(mosq, nullptr, topic.c_str(), static_cast<int>(body.size()), body.data(), 1,
                          false);
    }
    {
        std::unique_lock lock(load.mutex);
        EXPECT_TRUE(load.cv.wait_for(lock, 60s, [&] { return load.answered == kRequests; }))
            << load.answered << " answered";
    }
    std::this_thread::sleep_for(500ms);  // room for a late duplicate
    // The loop thread is stopped with force before the client is destroyed. After that the
    // callback cannot run, so the final reads of load take the lock without racing it.
    mosquitto_disconnect(mosq);
    mosquitto_loop_stop(mosq, true);
    mosquitto_destroy(mosq);
    std::lock_guard lock(load.mutex);
    EXPECT_EQ(load.wrong, 0);
    // Exactly one reply per request: a missing reply leaves a 0 and a duplicate leaves a 2, and
    // either lowers this count.
    EXPECT_EQ(std::count(load.answers.begin(), load.answers.end(), 1), kRequests);
    EXPECT_FALSE(service.wait_exit(0ms)) << service.output();
    settle();
    service.interrupt();
    EXPECT_EQ(service.wait_exit(), 0);
}

namespace {

// Resident memory of a process, from /proc.
std::size_t resident_kib(pid_t pid) {
    // Reads the VmRSS line of /proc/<pid>/status. For a line like "VmRSS:   12345 kB", stoul skips
    // the spaces and stops at the unit, giving 12345. If the file has no such line, for example
    // because the process is gone, the result is 0.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
    return 0;
}

// Payloads nobody should send: noise, nesting, broken text, numbers out of every range, sizes
// over the limit, members of the wrong type.
std::string hostile_payload(std::mt19937& rng, int i) {
    // pick(n) returns a value in [0, n) taken from the generator modulo n.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // The kind is chosen by i % 8, and the sizes come from rng. The same seed and the same
    // sequence of i therefore reproduce the same payloads.
    switch (i % 8) {
        case 0: {
            // Between 0 and 299 random bytes, so an empty payload is possible.
            std::string bytes(static_cast<std::size_t>(pick(300)), '\0');
            for (auto& b : bytes) b = static_cast<char>(rng());
            return bytes;
        }
        case 1: {
            // Depth 1 to 5000 of nested empty arrays. For example, depth 3 gives "[[[]]]".
            int depth = 1 + pick(5000);
            return std::string(static_cast<std::size_t>(depth), '[') +
                   std::string(static_cast<std::size_t>(depth), ']');
        }
        case 2:
            // A ping command whose strings contain raw bytes that are not valid UTF-8.
            return "{\"command\":\"ping\x80\xff\",\"x\":\"\xc3\x28\"}";
        case 3:
            // A position of 1 to 400 nines, larger than any integer type can hold.
            return R"({"command":"get_template","position":)" +
                   std::string(1 + static_cast<std::size_t>(pick(400)), '9') + "}";
        case 4:
            // 1e999 overflows a double.
            return R"({"command":"set_security_level","level":1e999})";
        case 5:
            // A non-JSON body of 12 000 to 15 999 bytes.
            return std::string(12'000 + static_cast<std::size_t>(pick(4000)), 'A');
        case 6:
            // user_id is sent as a number where a string is expected.
            return R"({"command":"verify_user","user_id":)" + std::to_string(pick(1000)) + "}";
        default:
            // A sync entry whose template is 0 to 599 Q characters followed by an escaped control
            // character.
            return R"({"command":"sync_templates","entries":[{"position":1,"template":")" +
                   std::string(static_cast<std::size_t>(pick(600)), 'Q') + R"(\u0001"}]})";
    }
}

}  // namespace

// Whatever arrives on the topics it listens to, the service stays up, answers each v2 request
// once, leaves the module alone and gives its memory back.
TEST_F(ServiceTest, HostileInputLeavesTheServiceUpAndTheModuleAlone) {
    // Slot 2 is the only occupied slot. The final check requires it still to be the only one, so
    // no hostile payload may write or delete a slot.
    module_.set_slot(2, sim::ModuleSim::template_for("keep"));
    auto env = env_;
    env["TAMSOR_RECONCILE_ON_STARTUP"] = "false";
    env["SPDLOG_LEVEL"] = "zelvo_tamsor=info,tamsor=info";
    ServiceProcess service(env);
    ASSERT_TRUE(service.wait_line("subscribed to legacy + v2 topics")) << service.output();
    TestClient controller(broker_.port());
    controller.subscribe("/tamsor/v2/reply/#");
    // Waits up to 60 s until the set of reply ids seen covers every id asked for. The id is the
    // topic suffix after "/tamsor/v2/reply/". std::includes needs both ranges sorted, which
    // std::set guarantees.
    auto replies_for = [&](const std::set<std::string>& ids) {
        return controller.wait_for(
            [&](const auto& ms) {
                std::set<std::string> seen;
                for (auto& m : ms) seen.insert(m.topic.substr(std::string("/tamsor/v2/reply/").size()));
                return std::includes(seen.begin(), seen.end(), ids.begin(), ids.end());
            },
            60s);
    };

    // A warm-up of the same kinds, so that what is measured is what stays, not first use.
    std::mt19937 rng(20261213);
    std::set<std::string> warm;
    // The 400 warm-up requests cover each of the eight kinds 50 times before the baseline is
    // taken.
    for (int i = 0; i < 400; ++i) {
        warm.insert("w" + std::to_string(i));
        controller.publish("/tamsor/v2/request/w" + std::to_string(i), hostile_payload(rng, i));
    }
    ASSERT_TRUE(replies_for(warm));
    std::this_thread::sleep_for(500ms);
    // The baseline resident size is taken after the warm-up replies and a pause.
    const std::size_t before = resident_kib(service.pid());
    // Cleared so that the counts below cover only the storm.
    controller.clear();

    // No reply is expected for anything sent on these topics. The last one is the v2 prefix
    // without a request id.
    const std::vector<std::string> legacy = {"/tamsor/ping", "/tamsor/disable", "/tamsor/verify_user",
                                             "/tamsor/v2/request"};
    std::set<std::string> ids;
    // Odd request ids, including an empty one, a space, a non-ASCII one, a 200-character one and
    // one with an inner space. Each must still be answered once on its own reply topic.
    for (std::string odd : {std::string(), std::string(" "), std::string("\xc3\xa9"),
                            std::string(200, 'x'), std::string("a b")}) {
        ids.insert(odd);
        controller.publish("/tamsor/v2/request/" + odd, R"({"command":"ping"})");
    }
    // In batches: the broker keeps at most 1000 messages queued for one client and drops the
    // rest, which would say nothing about the service.
    for (int batch = 0; batch < 15; ++batch) {
        // Batch b covers i from 200b up to 200b+199. When i % 4 is 3 the payload goes to legacy
        // topic (i/4) % 4. For example, i=3 goes to /tamsor/ping and i=7 to /tamsor/disable. The
        // other 150 in each batch are v2 requests with id h<i>.
        for (int i = batch * 200; i < (batch + 1) * 200; ++i) {
            if (i % 4 == 3) {
                controller.publish(legacy[static_cast<std::size_t>(i / 4) % legacy.size()],
                                   hostile_payload(rng, i));
            } else {
                ids.insert("h" + std::to_string(i));
                controller.publish("/tamsor/v2/request/h" + std::to_string(i),
                                   hostile_payload(rng, i));
            }
        }
        // ids grows across batches, so each wait also rechecks every earlier id.
        ASSERT_TRUE(replies_for(ids)) << "batch " << batch;
    }
    std::this_thread::sleep_for(1s);  // room for a late duplicate
    std::map<std::string, int> counts;
    for (auto& m : controller.messages()) ++counts[m.topic.substr(std::string("/tamsor/v2/reply/").size())];
    // operator[] gives 0 for an id that never got a reply, so a missing reply fails here as a
    // count of 0.
    for (const auto& id : ids) EXPECT_EQ(counts[id], 1) << "request id '" << id << "'";
    // More keys than ids means replies arrived on ids that were never sent, such as an answer to a
    // legacy topic.
    EXPECT_EQ(counts.size(), ids.size());

    const std::size_t after = resident_kib(service.pid());
    std::cout << "resident memory before the storm " << before << " KiB, after " << after
              << " KiB" << std::endl;
    // Only a native, uninstrumented process says something by its resident memory: under
    // AddressSanitizer freed memory waits in a quarantine of up to 256 MB, and under qemu-user
    // the figure is the emulator's, translation cache included.
#ifndef __SANITIZE_ADDRESS__
    if (std::filesystem::read_symlink("/proc/" + std::to_string(service.pid()) + "/exe")
            .string()
            .find("qemu") == std::string::npos) {
        // Allows 2048 KiB of growth over the post-warm-up baseline.
        EXPECT_LE(after, before + 2048);
    }
#endif
    // The occupied slots must still be exactly slot 2.
    EXPECT_EQ(module_.occupied(), std::vector<std::uint16_t>{2});
    EXPECT_FALSE(service.wait_exit(0ms)) << service.output();
    settle();
    service.interrupt();
    EXPECT_EQ(service.wait_exit(), 0);
}

namespace {

// The CouchDB-compatible server behind a real TLS front (stunnel), with a certificate authority
// made for the test and a server certificate for `subject_alt_name`.
class TlsFront {
public:
    // Builds a CA and a P-256 server certificate signed by it, valid for two days, with
    // subjectAltName taken from the ext file. It then writes the stunnel config, forks stunnel4 in
    // front of the backend port, and waits until the front accepts connections.
    TlsFront(const std::filesystem::path& dir, std::uint16_t backend, const std::string& subject_alt_name)
        : dir_(dir) {
        std::filesystem::create_directories(dir_);
        const std::string d = dir_.string();
        const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        std::ofstream(dir_ / "ext") << "subjectAltName=" << subject_alt_name << "\n";
        std::string script =
            "cd '" + d + "' && openssl req -x509" + key + " -keyout ca.key -out ca.pem -days 2 " +
            "-subj /CN=tamsor-test-ca && openssl req" + key + " -keyout server.key -out server.csr " +
            "-subj /CN=tamsor-test-server && openssl x509 -req -in server.csr -CA ca.pem -CAkey " +
            "ca.key -CAcreateserial -out server.pem -days 2 -extfile ext";
        // openssl's output goes to openssl.log; any nonzero status throws with that file's path.
        if (std::system((script + " >openssl.log 2>&1").c_str()) != 0)
            throw std::runtime_error("openssl failed, see " + d + "/openssl.log");
        port_ = free_tcp_port();
        // foreground = yes keeps stunnel as the forked child instead of daemonising. pid_ is then
        // the process the destructor signals and reaps.
        std::ofstream(dir_ / "stunnel.conf")
            << "foreground = yes\npid =\n[couch]\naccept = 127.0.0.1:" << port_
            << "\nconnect = 127.0.0.1:" << backend << "\ncert = " << d << "/server.pem\nkey = " << d
            << "/server.key\n";
        pid_ = ::fork();
        // The child sends stdout and stderr to stunnel.log before exec. _exit(127) runs only if
        // exec fails, and it skips the parent's destructors and atexit handlers.
        if (pid_ == 0) {
            int log = ::open((d + "/stunnel.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(log, 1);
            ::dup2(log, 2);
            ::execlp("stunnel4", "stunnel4", (d + "/stunnel.conf").c_str(), nullptr);
            ::_exit(127);
        }
        // Polls for up to 10 s until the front's port accepts a connection; otherwise it throws.
        if (!eventually([&] { return port_open(port_); }, 10s))
            throw std::runtime_error("stunnel did not start, see " + d + "/stunnel.log");
    }
    // SIGTERM, then waitpid, so the stunnel process is reaped before the next case builds its own
    // front.
    ~TlsFront() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::uint16_t port() const { return port_; }
    std::string ca_file() const { return (dir_ / "ca.pem").string(); }

private:
    // Directory holding the keys, certificates, config and logs for this front.
    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace

// CouchDB over HTTPS: the server's certificate is checked against the authorities OpenSSL is
// told to trust (SSL_CERT_FILE) and against the host name of the URL.
TEST_F(ServiceTest, CouchDbOverTlsChecksTheCertificate) {
    // serves selects the outcome. A matching certificate must let the service start; a mismatching
    // one must end it with status 1 and "certificate verify failed".
    struct Case {
        const char* name;
        const char* subject_alt_name;
        bool serves;
    };
    for (auto c : {Case{"certificate for this host", "IP:127.0.0.1", true},
                   Case{"certificate for another host", "DNS:other.example", false}}) {
        SCOPED_TRACE(c.name);
        // Separate directories keep the two cases' keys and logs apart.
        TlsFront tls(dir_ / (c.serves ? "good" : "bad"), couch().port(), c.subject_alt_name);
        auto env = env_;
        std::string url = couch().base_url();
        url.replace(0, std::string("http://").size(), "https://");
        url.replace(url.rfind(':') + 1, std::string::npos, std::to_string(tls.port()));
        env["TAMSOR_COUCHDB_URL"] = url;
        // SSL_CERT_FILE replaces OpenSSL's default trust store with the test CA.
        env["SSL_CERT_FILE"] = tls.ca_file();
        ServiceProcess service(env);
        if (c.serves) {
            ASSERT_TRUE(service.wait_line("subscribed to legacy + v2 topics")) << service.output();
            EXPECT_TRUE(service.wait_line("CouchDB storage connected"));
            settle();
            service.interrupt();
            EXPECT_EQ(service.wait_exit(), 0) << service.output();
        } else {
            EXPECT_EQ(service.wait_exit(), 1) << service.output();
            auto fatal = service.wait_line("fatal error");
            ASSERT_TRUE(fatal) << service.output();
            EXPECT_NE(fatal->find("certificate verify failed"), std::string::npos) << *fatal;
            // The password must stay out of the output on the failure path as well.
            EXPECT_EQ(service.output().find(std::string(test::PouchDbServer::PASSWORD)),
                      std::string::npos);
        }
    }
}

// A broker that wants a user name and a password, over TLS: the right ones serve, a wrong
// password ends the service with the broker's reason and without the password in any line.
TEST_F(ServiceTest, BrokerCredentialsOverTls) {
    // A broker requiring a user name and a password over TLS. The wrong password is tried first,
    // then the right one.
    MosquittoBroker secure(BrokerOptions{.users = {{"tamsor", "s3cret pass"}}, .tls = true});
    struct Case {
        const char* password;
        bool serves;
    };
    // The password is also the trace label, so a failure names which case it was.
    for (auto c : {Case{"wr0ng pass", false}, Case{"s3cret pass", true}}) {
        SCOPED_TRACE(c.password);
        auto env = env_;
        env["TAMSOR_MQTT_PORT"] = std::to_string(secure.port());
        // The CA that signed the broker's certificate, so the service can verify it.
        env["TAMSOR_MQTT_CA_FILE"] = secure.pki().ca_cert.string();
        env["TAMSOR_MQTT_USERNAME"] = "tamsor";
        env["TAMSOR_MQTT_PASSWORD"] = c.password;
        env["TAMSOR_RECONCILE_ON_STARTUP"] = "false";
        ServiceProcess service(env);
        if (c.serves) {
            ASSERT_TRUE(service.wait_line("subscribed to legacy + v2 topics")) << service.output();
            settle();
            service.interrupt();
            EXPECT_EQ(service.wait_exit(), 0) << service.output();
        } else {
            EXPECT_EQ(service.wait_exit(30s), 1) << service.output();
            auto fatal = service.wait_line("fatal error", 2s);
            ASSERT_TRUE(fatal) << service.output();
            // The whole fatal message is matched, including the broker's refusal reason.
            EXPECT_NE(fatal->find("ERROR zelvo_tamsor: fatal error error=\"MQTT connection "
                                  "error: connection refused: not authorised\""),
                      std::string::npos)
                << *fatal;
        }
        // Logged in both cases. It reports the access settings, with "password=set" standing for
        // the password's presence.
        auto access = service.wait_line("broker access", 1s);
        ASSERT_TRUE(access) << service.output();
        EXPECT_NE(access->find("tls=on client_certificate=no username=tamsor password=set"),
                  std::string::npos)
            << *access;
        // The case's password text must not appear anywhere in the output, whether the service ran
        // or failed.
        EXPECT_EQ(service.output().find(c.password), std::string::npos) << service.output();
    }
}

// Under systemd with the output going to journald: the syslog priority starts each line, and
// journald's own time stamp replaces ours.
TEST_F(ServiceTest, LinesForTheJournalStartWithThePriority) {
    // Reconcile is disabled, so start-up logs a WARN line to check and there is no audit to wait
    // for.
    auto env = env_;
    env["TAMSOR_RECONCILE_ON_STARTUP"] = "false";  // a warning, and no audit to wait for
    // true selects the journald output form that the lines below are checked against.
    ServiceProcess service(env, true);
    ASSERT_TRUE(service.wait_line("subscribed to legacy + v2 topics")) << service.output();
    settle();
    service.interrupt();
    EXPECT_EQ(service.wait_exit(), 0) << service.output();
    auto lines = service.lines();
    // Each expected line must start a captured line with its priority prefix: <6> for INFO and <4>
    // for WARN.
    for (std::string_view start : {"<6>INFO zelvo_tamsor: starting zelvo-tamsor mqtt=",
                                   "<4>WARN zelvo_tamsor: startup reconcile disabled via "
                                   "TAMSOR_RECONCILE_ON_STARTUP",
                                   "<6>INFO zelvo_tamsor: shutdown clean"})
        EXPECT_TRUE(std::ranges::any_of(lines, [&](auto& l) { return l.starts_with(start); }))
            << start << "\n"
            << service.output();
    // Every line must begin with a syslog priority of 3, 4, 6 or 7, then a level, a target of
    // lower-case letters, underscores and colons, and ": ". A line starting with a time stamp
    // would fail the match.
    const std::regex form(R"(<[3467]>(ERROR|WARN|INFO|DEBUG|TRACE) [a-z_:]+: .*)");
    for (auto& line : lines) EXPECT_TRUE(std::regex_match(line, form)) << line;
}

// Enabling through the legacy topic starts the identify loop. A finger press must then yield a
// touched event, the legacy identified message with the user document, and the v2 identified
// event.
TEST_F(ServiceTest, IdentificationRoadOverMqtt) {
    // Ada is enrolled in slot 4: her template on the module, her mapping and user document in
    // CouchDB.
    auto tpl = sim::ModuleSim::template_for("ada-right-index");
    module_.set_slot(4, tpl);
    couch().create_db(env_["TAMSOR_COUCHDB_DB"]);
    couch().put_doc(env_["TAMSOR_COUCHDB_DB"], "ada",
                    json::Json{{"_id", "ada"}, {"rut", "ada"}, {"n", 4}, {"template_b64", base64::encode(tpl)},
                               {"type", "enrollment"}});
    couch().create_db(env_["TAMSOR_USERS_DB"]);
    couch().put_doc(env_["TAMSOR_USERS_DB"], "ada", json::Json{{"name", "Ada"}, {"position", 1}});
    auto env = env_;
    env["TAMSOR_RECONCILE_ON_STARTUP"] = "false";
    ServiceProcess service(env);
    ASSERT_TRUE(service.wait_line("subscribed to legacy + v2 topics")) << service.output();
    TestClient controller(broker_.port());
    // "#" catches every topic, so both the legacy and the v2 publications are recorded.
    controller.subscribe("#");
    std::this_thread::sleep_for(200ms);
    // The legacy enable command carries an empty payload.
    controller.publish("/tamsor/enable", "");
    ASSERT_TRUE(service.wait_line("identify loop started")) << service.output();
    std::this_thread::sleep_for(300ms);
    module_.press("ada-right-index");
    ASSERT_TRUE(controller.wait_for_topic("/tamsor/identified", 10s)) << service.output();
    std::map<std::string, std::string> got;
    // Keeps the last payload per topic.
    for (auto& m : controller.messages()) got[m.topic] = m.payload;
    EXPECT_TRUE(got.contains("/tamsor/touched"));
    // The stored user document says position 1, but the published one must carry 4, the slot where
    // the finger matched. _rev is taken from the payload itself because the server generates it.
    EXPECT_EQ(got["/tamsor/identified"], R"({"user":{"_id":"ada","_rev":)" +
                                             json::Json::parse(got["/tamsor/identified"])["user"]["_rev"].dump() +
                                             R"(,"name":"Ada","position":4}})");
    // The v2 event carries only the slot position and the user id.
    ASSERT_TRUE(controller.wait_for_topic("/tamsor/v2/event/identified"));
    for (auto& m : controller.messages()) {
        if (m.topic == "/tamsor/v2/event/identified") {
            EXPECT_EQ(m.payload, R"({"position":4,"user_id":"ada"})");
        }
    }
    EXPECT_TRUE(service.wait_line("identify loop: identified"));
    settle();
    service.interrupt();
    EXPECT_EQ(service.wait_exit(), 0);
}

// The road of one enrollment over MQTT, on the legacy topic (an enroll session) and as a v2
// request (straight to the dispatcher): the captures with their step events and buzzer
// feedback, the answer, the slot written by the module, the mapping and the template it leaves
// in CouchDB.
struct EnrollCase {
    // Used as the test's name through PrintTo and the instantiation's name generator.
    std::string name;
    // The topic the request is published on, either the legacy enroll topic or a v2 request topic.
    std::string topic;
    std::string payload;
    bool ada_in_slot_0;  // a cabinet that already holds someone: the lowest free slot is 1
    // The slot the enrollment is expected to fill, checked on the module and in the mapping's n.
    std::uint16_t position;
    std::vector<Message> answer;  // the publications that answer the request, in order
};

// Lets gtest show the case by its name in failure output instead of dumping its bytes.
void PrintTo(const EnrollCase& c, std::ostream* os) { *os << c.name; }

class EnrollmentRoad : public ServiceTest, public ::testing::WithParamInterface<EnrollCase> {};

// Enrolls one finger through the case's topic. It checks the three step events and single buzzes,
// the answer publications in order, the slot on the module, the mapping without a template, and
// the template document in the shared store.
TEST_P(EnrollmentRoad, LeavesTheSlotTheMappingAndTheTemplate) {
    const auto& c = GetParam();
    const std::string finger = "grace-left-thumb";
    const auto tpl = sim::ModuleSim::template_for(finger);
    const auto tamsors = env_["TAMSOR_COUCHDB_DB"];
    const auto templates = env_["TAMSOR_TEMPLATES_DB"];
    couch().create_db(tamsors);
    couch().create_db(templates);
    couch().create_db(env_["TAMSOR_USERS_DB"]);
    couch().put_doc(env_["TAMSOR_USERS_DB"], "grace", json::Json{{"name", "Grace"}});
    // With the first user in slot 0, all four places agree: the module slot, the mapping with n 0,
    // the template store and the user document. That leaves slot 1 as the lowest free slot.
    if (c.ada_in_slot_0) {
        auto ada = sim::ModuleSim::template_for("ada-right-index");
        module_.set_slot(0, ada);
        couch().put_doc(tamsors, "ada",
                        json::Json{{"_id", "ada"}, {"rut", "ada"}, {"n", 0}, {"type", "enrollment"}});
        couch().put_doc(templates, "ada", json::Json{{"template", base64::encode(ada)}, {"format", "raw"}});
        couch().put_doc(env_["TAMSOR_USERS_DB"], "ada", json::Json{{"name", "Ada"}});
    }
    ServiceProcess service(env_);
    ASSERT_TRUE(service.wait_line("subscribed to legacy + v2 topics")) << service.output();
    // The start-up audit goes first: the enrollment must not race it for the module.
    ASSERT_TRUE(service.wait_line("startup reconcile: audit complete")) << service.output();
    TestClient controller(broker_.port());
    controller.subscribe("/tamsor/#");
    controller.subscribe("pcb-control");
    // Set for the enrollment and cleared with nullopt once the answer has arrived.
    module_.set_cooperative(finger);
    controller.publish(c.topic, c.payload);

    // The last expected publication marks the end of the enrollment; the wait is for that topic
    // and payload together.
    const auto& last = c.answer.back();
    ASSERT_TRUE(controller.wait_for(
        [&](const std::vector<Message>& ms) {
            return std::any_of(ms.begin(), ms.end(), [&](const Message& m) {
                return m.topic == last.topic && m.payload == last.payload;
            });
        },
        20s))
        << service.output();
    module_.set_cooperative(std::nullopt);
    // Event publications may still be on their way behind the answer.
    controller.wait_for(
        [](const std::vector<Message>& ms) {
            return std::count_if(ms.begin(), ms.end(), [](const Message& m) {
                       return m.topic == "/tamsor/v2/event/enroll_step_complete";
                   }) == 3;
        },
        5s);

    std::vector<std::string> steps, completed, answer_topics;
    int singles = 0;
    std::vector<Message> answer;
    for (auto& m : controller.messages()) {
        // "/tamsor/enroll/step/" is 20 characters, so "/tamsor/enroll/step/2" yields "2".
        if (m.topic.starts_with("/tamsor/enroll/step/")) steps.push_back(m.topic.substr(20));
        if (m.topic == "/tamsor/v2/event/enroll_step_complete") completed.push_back(m.payload);
        if (m.topic == "pcb-control" && m.payload == "buzzer/single") ++singles;
        // The answer is the enroll success message, any v2 reply, and pcb-control messages other
        // than a single buzz, such as buzzer/triple.
        if (m.topic == "/tamsor/enroll/success" || m.topic.starts_with("/tamsor/v2/reply/") ||
            (m.topic == "pcb-control" && m.payload != "buzzer/single"))
            answer.push_back(m);
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(completed, (std::vector<std::string>{R"({"step":1})", R"({"step":2})", R"({"step":3})"}));
    // One single buzz per capture, three captures in all.
    EXPECT_EQ(singles, 3);
    ASSERT_EQ(answer.size(), c.answer.size()) << service.output();
    for (std::size_t i = 0; i < answer.size(); ++i) {
        EXPECT_EQ(answer[i].topic, c.answer[i].topic);
        EXPECT_EQ(answer[i].payload, c.answer[i].payload);
    }

    // The module holds the finger in the slot; the mapping has no template of its own; the
    // shared store has the bytes read back from the module.
    EXPECT_EQ(module_.slot(c.position), tpl);
    auto mapping = couch().get_doc(tamsors, "grace");
    ASSERT_TRUE(mapping);
    EXPECT_TRUE(mapping->contains("_rev"));
    // _rev is generated by the server, so it is checked for presence and then dropped before the
    // exact comparison.
    mapping->erase("_rev");
    EXPECT_EQ(*mapping, (json::Json{{"_id", "grace"}, {"rut", "grace"}, {"n", c.position},
                                    {"type", "enrollment"}}));
    auto stored = couch().get_doc(templates, "grace");
    ASSERT_TRUE(stored);
    stored->erase("_rev");
    // The shared store holds the template bytes, their format and enabled true under the user's
    // id.
    EXPECT_EQ(*stored, (json::Json{{"_id", "grace"}, {"template", base64::encode(tpl)},
                                   {"format", "raw"}, {"enabled", true}}));
    auto saved = service.wait_line("template saved to shared store", 2s);
    ASSERT_TRUE(saved);
    EXPECT_NE(saved->find("position=" + std::to_string(c.position)), std::string::npos) << *saved;
    EXPECT_NE(saved->find("len=498"), std::string::npos) << *saved;
    if (c.ada_in_slot_0) {
        // The earlier user keeps slot 0 and their mapping, and the new enrollment lands in slot 1.
        EXPECT_EQ(module_.occupied(), (std::vector<std::uint16_t>{0, 1}));
        EXPECT_TRUE(couch().get_doc(tamsors, "ada"));
    }

    settle();
    service.interrupt();
    EXPECT_EQ(service.wait_exit(), 0);
}

// Legacy session: slot 0, answered by a success message and a triple buzz. V2 request with slot 0
// taken: position 1, answered by one reply on the request's own id.
INSTANTIATE_TEST_SUITE_P(
    Service, EnrollmentRoad,
    ::testing::Values(
        EnrollCase{"LegacySession", "/tamsor/enroll", R"({"user":"grace"})", false, 0,
                   {{"/tamsor/enroll/success", R"({"ok":true})"}, {"pcb-control", "buzzer/triple"}}},
        EnrollCase{"V2Request", "/tamsor/v2/request/e-1", R"({"command":"enroll_user","user_id":"grace"})",
                   true, 1,
                   {{"/tamsor/v2/reply/e-1", R"({"ok":true,"result":{"kind":"enrolled_at","position":1}})"}}}),
    [](const auto& info) { return info.param.name; });

// The watcher end to end: templates written to CouchDB by another tool for enabled people who
// have no slot reach the module through one sync, about 3 s after the first change.
// CouchDB stopped and started again while the watcher long-polls: the watcher backs off, polls
// again once the server is back, and a template written afterwards reaches the module.
TEST_F(ServiceTest, WatcherResumesAfterCouchDbRestarts) {
    // A server that can be restarted during the test. Each database variable gets its own unique
    // database on it.
    auto& server = test::PouchDbServer::persistent();
    ASSERT_TRUE(server.error().empty()) << server.error();
    auto env = env_;
    env["TAMSOR_COUCHDB_URL"] = server.base_url();
    for (auto key : {"TAMSOR_COUCHDB_DB", "TAMSOR_TEMPLATES_DB", "TAMSOR_USERS_DB"})
        env[key] = server.unique_db("restart");
    server.create_db(env["TAMSOR_USERS_DB"]);
    server.put_doc(env["TAMSOR_USERS_DB"], "zoe", json::Json{{"name", "Zoe"}});
    // Debug level for the watcher makes its "polling _changes" lines visible.
    env["SPDLOG_LEVEL"] = "zelvo_tamsor=info,tamsor=info,tamsor::template_store::watcher=debug";
    ServiceProcess service(env);
    ASSERT_TRUE(service.wait_line("subscribed to legacy + v2 topics")) << service.output();
    ASSERT_TRUE(service.wait_line("polling _changes")) << service.output();
    std::this_thread::sleep_for(300ms);

    // The restart happens while the watcher's poll is pending, so the poll must fail with a
    // request error.
    server.restart(3s);
    ASSERT_TRUE(service.wait_line("template watcher: _changes request error", 10s)) << service.output();
    // Back and polling again: the next change is seen.
    auto lines_before = service.lines().size();
    ASSERT_TRUE(eventually(
        [&] {
            auto ls = service.lines();
            return std::any_of(ls.begin() + static_cast<std::ptrdiff_t>(lines_before), ls.end(),
                               [](const std::string& l) { return l.find("polling _changes") != std::string::npos; });
        },
        15s))
        << service.output();
    std::this_thread::sleep_for(500ms);
    // The users database already holds this id, so a new template for an enabled person with no
    // slot must reach the module.
    server.put_doc(env["TAMSOR_TEMPLATES_DB"], "zoe",
                   json::Json{{"template", base64::encode(sim::ModuleSim::template_for("zoe"))},
                              {"format", "raw"}});
    ASSERT_TRUE(eventually([&] { return module_.occupied().size() == 1; }, 15s)) << service.output();
    // The one filled slot must hold exactly the written template.
    EXPECT_EQ(module_.slot(module_.occupied()[0]), sim::ModuleSim::template_for("zoe"));
    EXPECT_FALSE(service.wait_exit(0ms)) << service.output();
    settle();
    service.interrupt();
    EXPECT_EQ(service.wait_exit(), 0);
}

// A person disabled in the users database (a credential, in badge mode) changes no template:
// the watcher follows that database too, and the person leaves the module and the mapping
// within a few seconds.
TEST_F(ServiceTest, WatcherRemovesAPersonDisabledInTheResolversDatabase) {
    struct Case {
        const char* mode;
        // In normal mode the people are in the users database. In vamo mode they are in the
        // credentials database, under an id of the form contract::badge.
        const char* people_db;  // the variable naming the resolver's database
        std::string user;
        json::Json person;
    };
    const std::vector<Case> cases = {
        {"normal", "TAMSOR_USERS_DB", "ada", json::Json{{"name", "Ada"}}},
        {"vamo", "TAMSOR_CREDENTIALS_DB", "K3::B9", json::Json{{"badge", "B9"}, {"contract", "K3"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto tpl = sim::ModuleSim::template_for(c.user);
        module_.set_slot(4, tpl);
        auto env = env_;
        env["TAMSOR_MODE"] = c.mode;
        // Every case gets fresh databases, so the second case starts without the first case's
        // documents.
        for (const char* db : {"TAMSOR_COUCHDB_DB", "TAMSOR_TEMPLATES_DB", c.people_db}) {
            env[db] = couch().unique_db("disabled");
            couch().create_db(env[db]);
        }
        couch().put_doc(env["TAMSOR_COUCHDB_DB"], c.user,
                        json::Json{{"rut", c.user}, {"n", 4}, {"type", "enrollment"}});
        couch().put_doc(env["TAMSOR_TEMPLATES_DB"], c.user,
                        json::Json{{"template", base64::encode(tpl)}, {"format", "raw"}});
        // The revision is kept because a CouchDB update must carry the document's current _rev.
        const auto rev = couch().put_doc(env[c.people_db], c.user, c.person);
        ServiceProcess service(env);
        ASSERT_TRUE(service.wait_line("startup reconcile: audit complete")) << service.output();
        // A line naming the people database's _changes feed shows the watcher follows that
        // database as well.
        ASSERT_TRUE(service.wait_line("/" + env[c.people_db] + "/_changes)")) << service.output();
        std::this_thread::sleep_for(500ms);
        // Slot 4 survives the start-up audit while the person is still enabled.
        ASSERT_EQ(module_.occupied(), std::vector<std::uint16_t>{4}) << service.output();

        json::Json disabled = c.person;
        disabled["_rev"] = rev;
        disabled["enabled"] = false;
        // Only the person document changes; the template document is left as it was.
        couch().put_doc(env[c.people_db], c.user, disabled);
        ASSERT_TRUE(eventually([&] { return module_.occupied().empty(); }, 15s)) << service.output();
        // The mapping document must disappear as well as the slot.
        EXPECT_TRUE(eventually([&] { return !couch().get_doc(env["TAMSOR_COUCHDB_DB"], c.user); }, 5s));
        EXPECT_TRUE(service.wait_line("sync: user disabled — removing from device", 5s))
            << service.output();
        settle();
        service.interrupt();
        EXPECT_EQ(service.wait_exit(), 0);
    }
}

// Templates written by another tool for enabled users with no slot must reach the module quickly.
// Each user gets a mapping with its slot and template.
TEST_F(ServiceTest, WatcherBringsNewSharedTemplatesToTheModule) {
    const auto templates = env_["TAMSOR_TEMPLATES_DB"];
    couch().create_db(env_["TAMSOR_USERS_DB"]);
    std::vector<std::string> users = {"hedy", "ida"};
    for (auto& u : users) couch().put_doc(env_["TAMSOR_USERS_DB"], u, json::Json{{"name", u}});
    auto env = env_;
    env["SPDLOG_LEVEL"] = "zelvo_tamsor=info,tamsor=info,tamsor::template_store::watcher=debug";
    ServiceProcess service(env);
    ASSERT_TRUE(service.wait_line("subscribed to legacy + v2 topics")) << service.output();
    ASSERT_TRUE(service.wait_line("startup reconcile: audit complete")) << service.output();
    // The feed starts at "now": the first poll must be on its way before anything is written.
    ASSERT_TRUE(service.wait_line("polling _changes")) << service.output();
    std::this_thread::sleep_for(500ms);
    // Nothing may be on the module before the templates are written.
    ASSERT_TRUE(module_.occupied().empty());

    // Taken just before the writes, for the time bound checked below.
    auto written = std::chrono::steady_clock::now();
    for (auto& u : users)  // a burst of two changes
        couch().put_doc(templates, u,
                        json::Json{{"template", base64::encode(sim::ModuleSim::template_for(u))},
                                   {"format", "raw"}});
    ASSERT_TRUE(eventually([&] { return module_.occupied().size() == users.size(); }, 15s))
        << service.output();
    // Applied as they come, each person once: no pause folds the burst.
    EXPECT_LT(std::chrono::steady_clock::now() - written, 2s);
    ASSERT_TRUE(service.wait_line("template watcher: sync complete", 5s)) << service.output();
    // At least one trigger, and at most 1 + 2 = 3, since the two changes may be seen together or
    // apart.
    int triggers = 0;
    for (auto& l : service.lines())
        if (l.find("template watcher: changes detected, triggering sync") != std::string::npos) ++triggers;
    EXPECT_GE(triggers, 1) << service.output();
    EXPECT_LE(triggers, 1 + static_cast<int>(users.size())) << service.output();
    for (auto& u : users) {
        auto tpl = sim::ModuleSim::template_for(u);
        auto mapping = couch().get_doc(env_["TAMSOR_COUCHDB_DB"], u);
        ASSERT_TRUE(mapping) << u;
        // The slot is read from the mapping because the service chooses it.
        auto n = mapping->at("n").get<std::uint16_t>();
        EXPECT_EQ(module_.slot(n), tpl) << u;
        mapping->erase("_rev");
        // A mapping made by the watcher carries template_b64, unlike one made by an MQTT
        // enrollment.
        EXPECT_EQ(*mapping, (json::Json{{"_id", u}, {"rut", u}, {"n", n},
                                        {"template_b64", base64::encode(tpl)}, {"type", "enrollment"}}));
    }
    settle();
    service.interrupt();
    EXPECT_EQ(service.wait_exit(), 0);
}

}  // namespace
