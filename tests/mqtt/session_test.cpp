// The identify and enroll sessions end to end: a real mosquitto broker, a controller stand-in
// client, and the dispatcher over the module simulator. The session commands come in on the
// controller's topics; what they lead to is read back from the publications, the log lines and
// the commands the module received (every light change is a CmosLed command).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "mqtt/mosquitto_fixture.hpp"
#include "mqtt/in_process_service.hpp"
#include "common/log.hpp"
#include "dispatcher/core_task.hpp"
#include "dispatcher/fakes.hpp"
#include "driver/serial_port.hpp"
#include "module_sim.hpp"
#include "support/eventually.hpp"
#include "mqtt/service_side.hpp"

using namespace tamsor;
using namespace tamsor::testing;
namespace asio = boost::asio;
using tamsor::test::eventually;
using namespace std::chrono_literals;
using protocol::Command;
using NackKind = protocol::NackError::Kind;

namespace {

// Short enough to keep the suite fast, long enough to stand out from the command round trips.
constexpr auto kEnrollRetryDelay = 250ms;
constexpr auto kIdentifyRetryDelay = 100ms;

// Every command the module received, with the time it arrived.
class CommandLog {
public:
    struct Entry {
        Command command;
        std::uint32_t parameter;
        std::chrono::steady_clock::time_point at;
    };

    explicit CommandLog(sim::ModuleSim& module) {
        module.on_command([this](sim::ModuleSim&, const sim::ReceivedCommand& c) {
            std::lock_guard lock(mutex_);
            entries_.push_back({static_cast<Command>(c.code), c.parameter,
                                std::chrono::steady_clock::now()});
        });
    }
    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // The light switched on (1) and off (0), in order.
    std::vector<int> leds() const {
        std::vector<int> out;
        for (const auto& e : entries())
            if (e.command == Command::CmosLed) out.push_back(e.parameter != 0 ? 1 : 0);
        return out;
    }
    std::size_t count(Command command) const {
        auto all = entries();
        return static_cast<std::size_t>(std::count_if(
            all.begin(), all.end(), [&](const Entry& e) { return e.command == command; }));
    }
    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

// The service side with short session pauses; finger waits longer than any test waits
// without a finger, so no capture time-out intervenes.
class Service : public InProcessService {
public:
    Service(sim::ModuleSim& module, std::uint16_t mqtt_port,
            std::shared_ptr<fakes::MemoryEnrollmentStore> store,
            std::shared_ptr<fakes::MemoryResolver> resolver)
        : InProcessService(module, mqtt_port,
                           {.store = std::move(store),
                            .resolver = std::move(resolver),
                            .press_timeout = 5s,
                            .enroll_finger_timeout = 5s,
                            .timings = mqtt::SessionTimings(kIdentifyRetryDelay,
                                                                 kEnrollRetryDelay)}) {}
};

using Publications = std::vector<std::pair<std::string, std::string>>;

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        resolver_->people["alice"] = {true, std::nullopt};
        resolver_->people["bob"] = {true, std::nullopt};
    }
    void TearDown() override {
        controller_.reset();
        broker_.stop();
        service_.reset();
    }

    void start() {
        service_ = std::make_unique<Service>(module_, broker_.port(), store_, resolver_);
        controller_ = std::make_unique<TestClient>(broker_.port());
        controller_->subscribe("#");
        ASSERT_TRUE(answering());
        controller_->clear();
        commands_.clear();
        logs_.clear();
    }
    // The service has subscribed once it answers a v2 ping.
    bool answering() {
        for (int i = 0; i < 50; ++i) {
            controller_->publish("/tamsor/v2/request/ready", "");
            if (controller_->wait_for_topic("/tamsor/v2/reply/ready", 200ms)) return true;
        }
        return false;
    }

    std::size_t lines(std::string_view message) const { return logs_.find(message).size(); }
    bool wait_lines(std::string_view message, std::size_t n, std::chrono::milliseconds timeout = 5s) {
        return eventually([&] { return lines(message) >= n; }, timeout);
    }
    std::vector<std::string> field_values(std::string_view message, std::string_view field) const {
        std::vector<std::string> out;
        for (const auto& r : logs_.find(message)) out.push_back(r.field(field).value_or("<none>"));
        return out;
    }
    // The service's publications on these topics, in arrival order.
    Publications published(const std::vector<std::string>& topics) {
        Publications out;
        for (auto& m : controller_->messages())
            if (std::find(topics.begin(), topics.end(), m.topic) != topics.end())
                out.emplace_back(m.topic, m.payload);
        return out;
    }

    log::Capture logs_;
    MosquittoBroker broker_;
    sim::ModuleSim module_;
    CommandLog commands_{module_};
    std::shared_ptr<fakes::MemoryEnrollmentStore> store_ =
        std::make_shared<fakes::MemoryEnrollmentStore>();
    std::shared_ptr<fakes::MemoryResolver> resolver_ = std::make_shared<fakes::MemoryResolver>();
    std::unique_ptr<Service> service_;
    std::unique_ptr<TestClient> controller_;
};

// ---- the session slot: which command stops what, and the light-off each one sends -------------

const std::string kEnable = "/tamsor/enable";
const std::string kDisable = "/tamsor/disable";
const std::string kCancelEnroll = "/tamsor/cancel_enroll";
const std::string kEnroll = "/tamsor/enroll";
const std::string kAlice = R"({"user":"alice"})";

// The line the session task logs for each command it takes.
const std::vector<std::string> kCommandLines = {
    "enable: starting identify session", "enable: identify session already active; ignored",
    "disable: stopping active session", "enroll: starting enrollment session with auto-retry"};

struct Step {
    std::string topic;
    std::string payload;
    std::vector<int> leds;  // every light change the module has seen once the step is done
};

struct SlotCase {
    const char* name;
    std::vector<Step> steps;  // no finger is ever presented
    std::size_t identify_workers;
    std::size_t enroll_workers;
    std::vector<std::string> cancelled;  // `kind` of each "cancelled active session"
    std::size_t ignored_enables;
};

void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.name; }

class SessionSlot : public SessionTest, public ::testing::WithParamInterface<SlotCase> {};

TEST_P(SessionSlot, CommandsMoveTheSlotAndSwitchTheLightOff) {
    const auto& c = GetParam();
    start();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const auto& step = c.steps[i];
        controller_->publish(step.topic, step.payload);
        ASSERT_TRUE(eventually([&] {
            std::size_t taken = 0;
            for (const auto& line : kCommandLines) taken += lines(line);
            return taken == i + 1;
        })) << "step " << i;
        EXPECT_TRUE(eventually([&] { return commands_.leds() == step.leds; }))
            << "step " << i << " (" << step.topic << "): "
            << ::testing::PrintToString(commands_.leds());
    }
    // Nothing else follows: no second worker, no further light change.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(commands_.leds(), c.steps.back().leds);
    EXPECT_EQ(lines("identify loop started"), c.identify_workers);
    EXPECT_EQ(lines("enroll session started"), c.enroll_workers);
    EXPECT_EQ(field_values("cancelled active session", "kind"), c.cancelled);
    EXPECT_EQ(lines("enable: identify session already active; ignored"), c.ignored_enables);
    // An aborted worker ends quietly: the dispatcher did not shut down, nothing was published.
    EXPECT_EQ(lines("identify loop: dispatcher shut down"), 0u);
    EXPECT_EQ(lines("enroll session: dispatcher shut down"), 0u);
    EXPECT_TRUE(published({"/tamsor/enroll/step/error", "/tamsor/enroll/success"}).empty());
    // Nor is its end a failure of its task: the MQTT side goes on.
    EXPECT_EQ(service_->broker_done().wait_for(0s), std::future_status::timeout);
}

// The light: the session's own light-off (0) precedes every start; an identify or enroll flow
// switches it on (1); a flow stopped by the abort switches it off itself, then the session's
// light-off follows.
INSTANTIATE_TEST_SUITE_P(
    States, SessionSlot,
    ::testing::Values(
        SlotCase{"EnableTwice",
                 {{kEnable, "", {0, 1}}, {kEnable, "", {0, 1}}},
                 1, 0, {}, 1},
        SlotCase{"DisableWithoutSession", {{kDisable, "", {0}}}, 0, 0, {}, 0},
        SlotCase{"CancelEnrollWithoutSession", {{kCancelEnroll, "", {0}}}, 0, 0, {}, 0},
        SlotCase{"DisableStopsIdentify",
                 {{kEnable, "", {0, 1}}, {kDisable, "", {0, 1, 0, 0}}},
                 1, 0, {"Identify"}, 0},
        SlotCase{"CancelEnrollStopsIdentify",
                 {{kEnable, "", {0, 1}}, {kCancelEnroll, "", {0, 1, 0, 0}}},
                 1, 0, {"Identify"}, 0},
        SlotCase{"EnrollReplacesIdentify",
                 {{kEnable, "", {0, 1}}, {kEnroll, kAlice, {0, 1, 0, 0, 1}}},
                 1, 1, {"Identify"}, 0},
        SlotCase{"EnableReplacesEnroll",
                 {{kEnroll, kAlice, {0, 1}}, {kEnable, "", {0, 1, 0, 0, 1}}},
                 1, 1, {"Enroll"}, 0},
        SlotCase{"EnrollReplacesEnroll",
                 {{kEnroll, kAlice, {0, 1}}, {kEnroll, kAlice, {0, 1, 0, 0, 1}}},
                 0, 2, {"Enroll"}, 0},
        SlotCase{"DisableStopsEnroll",
                 {{kEnroll, kAlice, {0, 1}}, {kCancelEnroll, "", {0, 1, 0, 0}}},
                 0, 1, {"Enroll"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, NewEnrollReplacesTheRunningOneAndStartsAfresh) {
    start();
    controller_->publish(kEnroll, R"({"user":"alice"})");
    ASSERT_TRUE(controller_->wait_for_topic("/tamsor/enroll/step/1"));
    controller_->publish(kEnroll, R"({"user":"bob"})");
    ASSERT_TRUE(wait_lines("cancelled active session", 1));
    module_.set_cooperative("bob");
    ASSERT_TRUE(controller_->wait_for_topic("/tamsor/enroll/success"));
    ASSERT_TRUE(wait_lines("enroll session: success", 1));

    EXPECT_EQ(field_values("cancelled active session", "kind"), std::vector<std::string>{"Enroll"});
    auto requests = field_values("enroll: starting enrollment session with auto-retry", "request");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].find("bob"), std::string::npos) << requests[1];
    // Bob's enrollment ran from its first attempt into the slot Alice's never filled; Alice's
    // aborted session published nothing.
    EXPECT_TRUE(eventually([&] { return module_.slot(0) == sim::ModuleSim::template_for("bob"); }));
    EXPECT_EQ(commands_.count(Command::EnrollStart), 2u);
    EXPECT_EQ(lines("enroll session: retryable error, restarting from step 1"), 0u);
    EXPECT_EQ(published({"/tamsor/enroll/step/error", "/tamsor/enroll/success"}),
              (Publications{{"/tamsor/enroll/success", R"({"ok":true})"}}));
}

// A second controller that only sends v2 pings, a fixed number in flight (one more for each
// pong), and counts the pongs.
class Pinger {
public:
    explicit Pinger(std::uint16_t port) {
        mosquitto_lib_init();
        mosq_ = mosquitto_new("tamsor-test-pinger", true, this);
        mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_int_option(mosq_, MOSQ_OPT_SEND_MAXIMUM, 100);
        mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
            std::string_view payload(static_cast<const char*>(m->payload),
                                     static_cast<std::size_t>(m->payloadlen));
            auto* pinger = static_cast<Pinger*>(self);
            if (payload != R"({"ok":true,"result":{"kind":"pong"}})") return;
            ++pinger->pongs_;
            pinger->send_next();
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
            static_cast<Pinger*>(self)->subscribed_ = true;
        });
        if (mosquitto_connect(mosq_, "127.0.0.1", port, 10) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("pinger could not connect");
        mosquitto_loop_start(mosq_);
        mosquitto_subscribe(mosq_, nullptr, "/tamsor/v2/reply/+", 1);
        eventually([&] { return subscribed_.load(); });
    }
    ~Pinger() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, true);
        mosquitto_destroy(mosq_);
    }
    // Sends `total` pings in all, `window` at a time.
    void run(int total, int window) {
        remaining_ = total;
        for (int i = 0; i < window; ++i) send_next();
    }
    int pongs() const { return pongs_; }

private:
    void send_next() {
        int n = remaining_.fetch_sub(1);
        if (n <= 0) return;
        const std::string ping = R"({"command":"ping"})";
        auto topic = "/tamsor/v2/request/p" + std::to_string(n);
        mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(ping.size()), ping.data(),
                          1, false);
    }

    mosquitto* mosq_;
    std::atomic<int> remaining_{0};
    std::atomic<int> pongs_{0};
    std::atomic<bool> subscribed_{false};
};

// Next to the sessions, the MQTT side under load: many requests and replies in flight keep both
// threads of the run time busy in the client's event wait at once, and every request is answered.
// (No session runs: the dispatcher would keep the requests waiting behind its finger wait.) No
// log capture and no per-request lines either: they would slow the service down too much to
// load it.
TEST(MqttSideUnderLoad, EveryRequestIsAnswered) {
    constexpr int kRequests = 2000;
    struct QuietLogs {
        QuietLogs() { log::init(*log::Filter::parse("warn"), false); }
        ~QuietLogs() { log::init(log::Filter::default_filter(), false); }
    } quiet;
    MosquittoBroker broker;
    sim::ModuleSim module;
    auto store = std::make_shared<fakes::MemoryEnrollmentStore>();
    auto resolver = std::make_shared<fakes::MemoryResolver>();
    auto service = std::make_unique<Service>(module, broker.port(), store, resolver);
    {
        Pinger pinger(broker.port());
        // Pings until the service answers: it has subscribed.
        ASSERT_TRUE(eventually([&] {
            pinger.run(1, 1);
            std::this_thread::sleep_for(50ms);
            return pinger.pongs() > 0;
        }));
        int before = pinger.pongs();
        pinger.run(kRequests, 32);
        EXPECT_TRUE(eventually([&] { return pinger.pongs() == before + kRequests; }, 30s))
            << pinger.pongs() - before << " of " << kRequests;
    }
    broker.stop();
    service.reset();
}

// ---- one enroll session to its end -----------------------------------------------------------

struct EnrollCase {
    const char* name;
    int bad_images;   // Enroll1 answered BadFinger this often (5 fail one attempt)
    bool store_full;  // all 3000 slots mapped
    std::vector<std::string> retried;          // `attempt` of each retryable-error line
    std::optional<std::string> gave_up;        // `attempt` of "enroll session: giving up"
    Publications outcome;                      // enroll answers and error/success buzzer
    std::size_t attempts;                      // EnrollStart commands
    std::vector<int> leds;
};

void PrintTo(const EnrollCase& c, std::ostream* os) { *os << c.name; }

class EnrollSession : public SessionTest, public ::testing::WithParamInterface<EnrollCase> {};

const std::string kBadFinger =
    R"({"attempts":5,"code":"bad-finger","message":"image quality too poor after 5 attempts"})";
const Publications kFailedAttempt = {{"/tamsor/enroll/step/error", kBadFinger},
                                     {"pcb-control", "buzzer/double"}};

TEST_P(EnrollSession, RunsToItsEnd) {
    const auto& c = GetParam();
    if (c.store_full)
        for (std::uint16_t slot = 0; slot < SLOT_COUNT; ++slot)
            store_->map("user-" + std::to_string(slot), slot);
    module_.set_cooperative("alice");
    if (c.bad_images > 0)
        module_.nack_next(Command::Enroll1, protocol::NackError{NackKind::BadFinger}.encode(),
                          c.bad_images);
    start();
    controller_->publish(kEnroll, R"({"user":"alice"})");
    ASSERT_TRUE(eventually(
        [&] { return lines("enroll session: success") + lines("enroll session: giving up") == 1; },
        10s));
    // The session's light-off is the last thing the module hears.
    ASSERT_TRUE(eventually([&] { return commands_.leds() == c.leds; }))
        << ::testing::PrintToString(commands_.leds());
    EXPECT_EQ(commands_.entries().back().command, Command::CmosLed);

    EXPECT_EQ(lines("enroll session started"), 1u);
    EXPECT_EQ(field_values("enroll session: retryable error, restarting from step 1", "attempt"),
              c.retried);
    if (c.gave_up) {
        EXPECT_EQ(field_values("enroll session: giving up", "attempt"),
                  std::vector<std::string>{*c.gave_up});
    } else {
        EXPECT_EQ(lines("enroll session: success"), 1u);
    }
    // Step completions beep too ("buzzer/single"); they are not the session's doing.
    auto outcome = [&] {
        auto got = published({"/tamsor/enroll/step/error", "/tamsor/enroll/success", "pcb-control"});
        std::erase(got, std::pair<std::string, std::string>{"pcb-control", "buzzer/single"});
        return got;
    };
    EXPECT_TRUE(eventually([&] { return outcome().size() >= c.outcome.size(); }));
    EXPECT_EQ(outcome(), c.outcome);
    // Only the final answer is logged per publication.
    std::vector<std::string> final_topics;
    for (auto it = c.outcome.end() - 2; it != c.outcome.end(); ++it) final_topics.push_back(it->first);
    EXPECT_EQ(field_values("mqtt enroll reply sent", "reply_topic"), final_topics);

    // Between two attempts the module hears nothing for the retry delay.
    auto entries = commands_.entries();
    std::size_t attempt = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].command != Command::EnrollStart) continue;
        if (++attempt == 1) continue;
        // An attempt opens by clearing its free slot on the module, then EnrollStart.
        std::size_t first = entries[i - 1].command == Command::DeleteId ? i - 1 : i;
        EXPECT_GE(entries[first].at - entries[first - 1].at, kEnrollRetryDelay)
            << "before attempt " << attempt;
    }
    EXPECT_EQ(attempt, c.attempts);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, EnrollSession,
    ::testing::Values(
        EnrollCase{"ThreeBadFingerAttemptsGiveUp", 15, false, {"1", "2"}, "3",
                   [] {
                       Publications p;
                       for (int i = 0; i < 3; ++i)
                           p.insert(p.end(), kFailedAttempt.begin(), kFailedAttempt.end());
                       return p;
                   }(),
                   3, {0, 1, 0, 1, 0, 1, 0, 0}},
        EnrollCase{"NoFreeSlotGivesUpAtOnce", 0, true, {}, "1",
                   {{"/tamsor/enroll/step/error",
                     R"j({"code":"no-free-slot","message":"device has no free slots (all 3000 occupied)"})j"},
                    {"pcb-control", "buzzer/double"}},
                   0, {0, 0}},
        EnrollCase{"BadFingerThenSuccess", 5, false, {"1"}, std::nullopt,
                   [] {
                       Publications p = kFailedAttempt;
                       p.emplace_back("/tamsor/enroll/success", R"({"ok":true})");
                       p.emplace_back("pcb-control", "buzzer/triple");
                       return p;
                   }(),
                   2, {0, 1, 0, 1, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the identify road -----------------------------------------------------------------------

struct IdentifyCase {
    const char* name;
    const char* finger;
    Publications publications;  // everything the service published, in order
    const char* result_line;
    std::optional<std::pair<std::string, std::string>> identified;  // user_id, position
};

void PrintTo(const IdentifyCase& c, std::ostream* os) { *os << c.name; }

class IdentifyRoad : public SessionTest, public ::testing::WithParamInterface<IdentifyCase> {};

const Publications kTouched = {{"/tamsor/touched", ""}, {"/tamsor/v2/event/finger_touched", "{}"}};
const Publications kUnidentified = {{"/tamsor/unidentified", ""},
                                    {"/tamsor/v2/event/unidentified", "{}"}};

Publications concat(std::vector<Publications> parts) {
    Publications out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_P(IdentifyRoad, EnableFingerResultThenTheNextEnableStartsAfresh) {
    const auto& c = GetParam();
    store_->map("alice", 5);
    store_->map("carol", 6);
    module_.set_slot(5, sim::ModuleSim::template_for("alice"));
    module_.set_slot(6, sim::ModuleSim::template_for("carol"));
    resolver_->people["alice"].doc = *json::parse(R"({"_id":"alice","name":"Alice","position":1})");
    resolver_->people["carol"] = {false, std::nullopt};
    start();

    controller_->publish(kEnable, "");
    ASSERT_TRUE(wait_lines("identify loop started", 1));
    ASSERT_TRUE(eventually([&] { return commands_.leds() == std::vector<int>{0, 1}; }));
    module_.press(c.finger);
    ASSERT_TRUE(wait_lines(c.result_line, 1));
    ASSERT_TRUE(controller_->wait_for([&](const auto& all) {
        return all.size() >= c.publications.size() + 1;  // the enable itself comes back too
    }));
    std::this_thread::sleep_for(100ms);
    Publications got;
    for (auto& m : controller_->messages())
        if (m.topic != kEnable) got.emplace_back(m.topic, m.payload);
    EXPECT_EQ(got, c.publications);
    if (c.identified) {
        auto line = logs_.find(c.result_line);
        ASSERT_EQ(line.size(), 1u);
        EXPECT_EQ(line[0].field("user_id"), c.identified->first);
        EXPECT_EQ(line[0].field("position"), c.identified->second);
    }
    // The session ended with its one result: the light is off and the module is left alone.
    EXPECT_FALSE(module_.led_on());
    EXPECT_EQ(commands_.entries().back().command, Command::CmosLed);

    // The finished session is cleared without a cancel line; light-off, then a new session.
    module_.lift();
    commands_.clear();
    controller_->publish(kEnable, "");
    ASSERT_TRUE(wait_lines("identify loop started", 2));
    EXPECT_TRUE(eventually([&] { return commands_.leds() == std::vector<int>{0, 1}; }))
        << ::testing::PrintToString(commands_.leds());
    EXPECT_EQ(lines("enable: starting identify session"), 2u);
    EXPECT_EQ(lines("enable: identify session already active; ignored"), 0u);
    EXPECT_EQ(lines("cancelled active session"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Results, IdentifyRoad,
    ::testing::Values(
        IdentifyCase{"Identified", "alice",
                     concat({kTouched,
                             {{"/tamsor/identified",
                               R"({"user":{"_id":"alice","name":"Alice","position":5}})"},
                              {"/tamsor/v2/event/identified", R"({"position":5,"user_id":"alice"})"}}}),
                     "identify loop: identified", std::pair<std::string, std::string>{"alice", "5"}},
        // Two silent retries, each after its own finger wait.
        IdentifyCase{"UnknownFinger", "stranger", concat({kTouched, kTouched, kTouched, kUnidentified}),
                     "identify loop: unidentified", std::nullopt},
        IdentifyCase{"DisabledUser", "carol", concat({kTouched, kUnidentified}),
                     "identify loop: unidentified", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
