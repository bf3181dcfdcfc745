// The MQTT side end to end: a real mosquitto broker, a controller stand-in client, and the
// dispatcher over the module simulator with an in-memory enrollment store.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <set>
#include <thread>

#include "mqtt/memory_store.hpp"
#include "mqtt/mosquitto_fixture.hpp"
#include "mqtt/in_process_service.hpp"
#include "common/log.hpp"
#include "dispatcher/core_task.hpp"
#include "driver/serial_port.hpp"
#include "module_sim.hpp"
#include "mqtt/service_side.hpp"

using namespace tamsor;
using namespace tamsor::testing;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using protocol::Command;

namespace {

// The service side over an in-memory enrollment store; `io_timeout` is the driver's.
class Service : public InProcessService {
public:
    // Each Service gets its own fresh MemoryStore, so no enrollment survives from one service to
    // the next; every option not named here keeps its default.
    Service(sim::ModuleSim& module, std::uint16_t mqtt_port,
            std::chrono::milliseconds io_timeout = 2000ms)
        : InProcessService(module, mqtt_port,
                           {.store = std::make_shared<MemoryStore>(), .io_timeout = io_timeout}) {}
};

// The service has subscribed once it answers a v2 ping.
bool wait_until_answering(TestClient& controller) {
    // A ping published before the service has subscribed gets no reply, so it is sent again up to
    // 50 times with a 200ms wait each, giving up after about 10 seconds.
    for (int i = 0; i < 50; ++i) {
        controller.publish("/tamsor/v2/request/ready", "");
        // An empty v2 request is answered as a ping, and its reply comes back on the reply topic
        // that ends with the same last segment, here "ready".
        if (controller.wait_for_topic("/tamsor/v2/reply/ready", 200ms)) return true;
    }
    return false;
}

// The broker is a member built before the service; TearDown drops the controller, stops the broker
// and only then destroys the service.
class BrokerTest : public ::testing::Test {
protected:
    void SetUp() override {
        service_ = std::make_unique<Service>(module_, broker_.port());
        controller_ = std::make_unique<TestClient>(broker_.port());
        // Subscribing to "#" makes the controller see every topic, its own requests included,
        // which is why the helpers below filter them out.
        controller_->subscribe("#");
        ASSERT_TRUE(wait_until_answering(*controller_));
        // Clearing after the readiness ping means each test starts without the ping's request and
        // reply in the message list.
        controller_->clear();
    }
    void TearDown() override {
        controller_.reset();
        broker_.stop();
        service_.reset();
    }

    // The publications the service made (the controller also sees its own requests).
    static std::vector<Message> published_by_service(const std::vector<Message>& all) {
        // Drops every v2 request and every exact legacy subscription topic, keeping what the
        // service published, in arrival order.
        std::vector<Message> out;
        for (auto& m : all)
            if (!m.topic.starts_with("/tamsor/v2/request/") && !is_request_topic(m.topic))
                out.push_back(m);
        return out;
    }
    std::vector<Message> service_publications() {
        return published_by_service(controller_->messages());
    }
    static bool is_request_topic(const std::string& t) {
        // Matches exact topic strings only; no MQTT wildcard is expanded.
        for (auto topic : transport::SUBSCRIPTION_TOPICS)
            if (t == topic) return true;
        return false;
    }
    // Waits for the topic, then returns the payload of the first message on it; nullopt if nothing
    // arrives within the timeout.
    std::optional<std::string> payload_on(const std::string& topic, std::chrono::milliseconds timeout = 5s) {
        if (!controller_->wait_for_topic(topic, timeout)) return std::nullopt;
        for (auto& m : controller_->messages())
            if (m.topic == topic) return m.payload;
        return std::nullopt;
    }

    MosquittoBroker broker_;
    sim::ModuleSim module_;
    std::unique_ptr<Service> service_;
    std::unique_ptr<TestClient> controller_;
};

// Each case checks the first service publications, in order, after one legacy request; v2 events
// are left out of the comparison.
TEST_F(BrokerTest, LegacyTopicsAreAnsweredOnTheirTopics) {
    struct Case {
        const char* topic;
        const char* payload;
        std::vector<std::pair<std::string, std::string>> expected;  // in order
    };
    for (const auto& c : std::vector<Case>{
             {"/tamsor/ping", "anything", {{"/tamsor/connected", ""}}},
             // The acknowledgement goes out before the request reaches the dispatcher.
             {"/tamsor/add_data", "", {{"/tamsor/data_sync", R"({"ok":true})"}}},
         }) {
        // Clearing per case keeps the publications of the previous case out of the count and the
        // comparison.
        controller_->clear();
        controller_->publish(c.topic, c.payload);
        // The wait counts v2 events too, so it can end before all expected legacy publications are
        // in; the comparison then fails rather than waits.
        ASSERT_TRUE(controller_->wait_for([&](const auto& all) {
            return published_by_service(all).size() >= c.expected.size();
        })) << c.topic;
        auto got = service_publications();
        std::vector<std::pair<std::string, std::string>> pairs;
        for (auto& m : got)
            if (!m.topic.starts_with("/tamsor/v2/event/")) pairs.emplace_back(m.topic, m.payload);
        // Truncating to the expected length lets later unrelated publications follow without
        // failing the case.
        pairs.resize(std::min(pairs.size(), c.expected.size()));
        EXPECT_EQ(pairs, c.expected) << c.topic;
    }
}

// Two v2 requests with a legacy ping between them must all be answered, each on its own reply
// topic.
TEST_F(BrokerTest, V2AndLegacyRequestsTogetherAreBothAnswered) {
    controller_->publish("/tamsor/v2/request/r1", R"({"command":"enroll_count"})");
    controller_->publish("/tamsor/ping", "");
    controller_->publish("/tamsor/v2/request/r2", "");
    EXPECT_EQ(payload_on("/tamsor/v2/reply/r1"), R"({"ok":true,"result":{"kind":"enroll_count","count":0}})");
    EXPECT_EQ(payload_on("/tamsor/v2/reply/r2"), R"({"ok":true,"result":{"kind":"pong"}})");
    EXPECT_TRUE(payload_on("/tamsor/connected"));
}

// One invalid v2 request and one invalid legacy request: the v2 one gets an error reply, the
// legacy one gets no reply at all, and each logs one "invalid payload" warning.
TEST_F(BrokerTest, InvalidPayloads) {
    log::Capture capture;
    controller_->publish("/tamsor/v2/request/bad", R"({"command":"delete_by_position","position":3000})");
    EXPECT_EQ(payload_on("/tamsor/v2/reply/bad"),
              R"j({"ok":false,"error":{"code":"invalid-request","message":"slot position 3000 is out of range (must be 0..3000)"}})j");
    controller_->clear();
    controller_->publish("/tamsor/delete/one", "-1");
    // The ping after the bad delete, its answer and the 100ms sleep give the service time to
    // handle the delete before the check that nothing was published under /tamsor/delete/.
    controller_->publish("/tamsor/ping", "");
    ASSERT_TRUE(payload_on("/tamsor/connected"));
    std::this_thread::sleep_for(100ms);
    for (auto& m : service_publications()) EXPECT_FALSE(m.topic.starts_with("/tamsor/delete/")) << m.topic;
    auto warnings = capture.find("invalid payload");
    ASSERT_EQ(warnings.size(), 2u);
}

// A 20000-byte request still gets an invalid-request reply, a later request is answered, and the
// MQTT side has not ended.
TEST_F(BrokerTest, OversizedPublicationIsDroppedAndTheConnectionKept) {
    log::Capture capture;
    controller_->publish("/tamsor/v2/request/big", std::string(20000, ' '));
    auto reply = payload_on("/tamsor/v2/reply/big");
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->starts_with(R"({"ok":false,"error":{"code":"invalid-request","message":"payload of )"))
        << *reply;
    controller_->publish("/tamsor/v2/request/after", "");
    EXPECT_EQ(payload_on("/tamsor/v2/reply/after"), R"({"ok":true,"result":{"kind":"pong"}})");
    EXPECT_TRUE(capture.contains("invalid payload"));
    // wait_for(0s) only polls: timeout means the broker task is still running.
    EXPECT_EQ(service_->broker_done().wait_for(0s), std::future_status::timeout);
}

TEST_F(BrokerTest, StoppingTheBrokerEndsRunBrokerWithAConnectionError) {
    broker_.stop();
    // Stopping the broker must end the MQTT side within 20s with an error result, not an
    // exception.
    ASSERT_EQ(service_->broker_done().wait_for(20s), std::future_status::ready);
    auto r = service_->broker_done().get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("MQTT connection error: ")) << r.error().message();
}

// A broker replays a retained request at every subscription, that is after every restart: it
// is never executed, whatever it asks for.
TEST(BrokerRetained, RetainedRequestsAreIgnoredAndLiveOnesServed) {
    MosquittoBroker broker;
    sim::ModuleSim module;
    // Slot 3 is filled so the later check can show that the retained delete_all never ran.
    module.set_slot(3, sim::ModuleSim::template_for("a"));
    {
        TestClient operator_client(broker.port(), "operator");
        operator_client.subscribe("#");
        // (An empty retained payload would only clear the topic.)
        operator_client.publish("/tamsor/delete/all", "now", true);
        operator_client.publish("/tamsor/v2/request/r1", R"({"command":"delete_all"})", true);
        // Waiting for both messages to come back means the broker has taken them before the
        // operator client is destroyed.
        ASSERT_TRUE(operator_client.wait_for([](const auto& ms) { return ms.size() == 2; }));
    }
    log::Capture capture;
    {
        Service service(module, broker.port());
        TestClient controller(broker.port());
        controller.subscribe("#");
        ASSERT_TRUE(wait_until_answering(controller));
        // Each is replayed when its own topic is subscribed.
        for (int i = 0; i < 100 && capture.find("ignored retained request").size() < 2; ++i)
            std::this_thread::sleep_for(20ms);
        // The poll above waits up to 100 × 20ms = 2s for both warnings before the count is
        // asserted.
        auto ignored = capture.find("ignored retained request");
        ASSERT_EQ(ignored.size(), 2u);
        EXPECT_EQ(ignored[0].level, log::Level::Warn);
        std::set<std::string> topics;
        for (const auto& line : ignored) topics.insert(*line.field("topic"));
        EXPECT_EQ(topics, (std::set<std::string>{"/tamsor/delete/all", "/tamsor/v2/request/r1"}));

        // The live request's reply shows the service is serving; by then nothing from the retained
        // requests may have reached the module.
        controller.publish("/tamsor/v2/request/r2", R"({"command":"enroll_count"})");
        ASSERT_TRUE(controller.wait_for_topic("/tamsor/v2/reply/r2"));
        EXPECT_EQ(module.occupied(), std::vector<std::uint16_t>{3});
        EXPECT_EQ(module.count(Command::DeleteAll), 0u);
        // Neither retained request led to a reply or a legacy delete answer.
        for (const auto& m : controller.messages()) {
            EXPECT_NE(m.topic, "/tamsor/v2/reply/r1");
            EXPECT_FALSE(m.topic.starts_with("/tamsor/delete/all/"));
        }
        broker.stop();
    }
}

// A request's task that ends by an exception is not lost: it ends the MQTT side with it, as it
// ends the service ("task ended abnormally").
TEST(BrokerTasks, AnExceptionInARequestsTaskEndsTheMqttSide) {
    MosquittoBroker broker;
    sim::ModuleSim module;
    InProcessOptions options{.store = std::make_shared<MemoryStore>()};
    // `status` asks CouchDB from the request's own task.
    options.facts.probe_couchdb = []() -> asio::awaitable<std::optional<std::chrono::milliseconds>> {
        co_await asio::this_coro::executor;
        throw std::runtime_error("probe exploded");
    };
    InProcessService service(module, broker.port(), std::move(options));
    TestClient controller(broker.port());
    controller.subscribe("#");
    ASSERT_TRUE(wait_until_answering(controller));
    // Before the status request the MQTT side is still running, so the later end is caused by that
    // request.
    EXPECT_EQ(service.broker_done().wait_for(0s), std::future_status::timeout);

    controller.publish("/tamsor/v2/request/s1", R"({"command":"status"})");
    ASSERT_EQ(service.broker_done().wait_for(10s), std::future_status::ready);
    try {
        // std::future::get rethrows the exception the task ended with; a normal return is a
        // failure of this test.
        service.broker_done().get();
        ADD_FAILURE() << "the MQTT side ended without the exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "probe exploded");
    }
    broker.stop();
}

// The largest reply payload that fits is found by counting up from 0 until one more byte would
// make the publish packet exceed MAX_PACKET_SIZE.
TEST(FitReply, ARepliesOverTheLimitBecomesTheTooLargeError) {
    const std::string topic = "/tamsor/v2/reply/x";
    std::size_t at_limit = 0;
    while (mqtt::publish_packet_size(topic.size(), at_limit + 1) <= mqtt::MAX_PACKET_SIZE)
        ++at_limit;
    transport::Publication fits{topic, std::string(at_limit, 'a')};
    // A reply exactly at the limit passes through unchanged; one byte more is replaced by the
    // reply-too-large error on the same topic.
    EXPECT_EQ(mqtt::fit_reply(fits), fits);
    transport::Publication over{topic, std::string(at_limit + 1, 'a')};
    EXPECT_EQ(mqtt::fit_reply(over),
              (transport::Publication{topic, R"({"ok":false,"error":{"code":"reply-too-large",)"
                                             R"("message":"reply of 10241 bytes exceeds the )"
                                             R"(10240-byte limit"}})"}));
}

TEST(BrokerFatal, FatalEventIsPublishedThenRunBrokerSucceeds) {
    MosquittoBroker broker;
    sim::ModuleSim module;
    // A 100ms driver timeout makes each request against the silent module fail quickly.
    Service service(module, broker.port(), 100ms);  // the driver gives up quickly
    TestClient controller(broker.port());
    controller.subscribe("#");
    ASSERT_TRUE(wait_until_answering(controller));
    module.set_silent(true);
    // Five requests, each a transport error, match the five consecutive errors named in the fatal
    // reason.
    for (int i = 0; i < 5; ++i) controller.publish("/tamsor/v2/request/p" + std::to_string(i), "");
    ASSERT_TRUE(controller.wait_for_topic("/tamsor/v2/event/fatal", 10s));
    for (auto& m : controller.messages()) {
        if (m.topic == "/tamsor/v2/event/fatal") {
            EXPECT_EQ(m.payload, R"({"reason":"device unreachable after 5 consecutive transport errors"})");
        }
    }
    // After the fatal event both the MQTT side and the dispatcher end with a success result, not
    // an error.
    ASSERT_EQ(service.broker_done().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(service.broker_done().get());
    EXPECT_TRUE(service.dispatcher_done().get());
    broker.stop();
}

}  // namespace
