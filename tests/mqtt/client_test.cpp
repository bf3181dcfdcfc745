#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "mqtt/mosquitto_fixture.hpp"
#include "mqtt/client.hpp"

using namespace tamsor;
using namespace tamsor::testing;
namespace asio = boost::asio;

namespace {

class MqttClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        work_.emplace(io_.get_executor());
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        work_.reset();
        io_.stop();
        thread_.join();
    }

    std::shared_ptr<mqtt::MqttClient> make_client(std::string will = "/tamsor/disconnected") {
        mqtt::MqttOptions o;
        o.host = "127.0.0.1";
        o.port = broker_.port();
        o.client_id = "zelvo-tamsor-test";
        o.will_topic = std::move(will);
        auto c = mqtt::MqttClient::create(io_.get_executor(), o);
        EXPECT_TRUE(c) << c.error();
        return *c;
    }

    template <class T>
    T run(asio::awaitable<T> a, std::chrono::seconds timeout = std::chrono::seconds(10)) {
        auto f = asio::co_spawn(io_, std::move(a), asio::use_future);
        if (f.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("timed out");
        return f.get();
    }

    // Polls the event loop in the background, collecting incoming messages until it fails.
    std::future<std::string> poll_forever(std::shared_ptr<mqtt::MqttClient> c,
                                          std::shared_ptr<std::vector<mqtt::IncomingMessage>> out,
                                          std::shared_ptr<std::mutex> m) {
        return asio::co_spawn(
            io_,
            [c, out, m]() -> asio::awaitable<std::string> {
                for (;;) {
                    auto e = co_await c->next_event();
                    if (!e) co_return e.error();
                    std::lock_guard lock(*m);
                    out->push_back(std::move(*e));
                }
            },
            asio::use_future);
    }

    MosquittoBroker broker_;
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::thread thread_;
};

TEST_F(MqttClientTest, SubscribesPublishesAndReceives) {
    TestClient controller(broker_.port());
    controller.subscribe("/out/#");
    auto client = make_client();
    auto got = std::make_shared<std::vector<mqtt::IncomingMessage>>();
    auto m = std::make_shared<std::mutex>();
    // Said once, when the broker has acknowledged both subscriptions (a second call would throw).
    std::promise<void> acknowledged;
    client->on_subscribed([&] { acknowledged.set_value(); });
    ASSERT_TRUE(run(client->subscribe("/in/+", 1)));
    ASSERT_TRUE(run(client->subscribe("/other", 1)));
    auto loop = poll_forever(client, got, m);
    ASSERT_EQ(acknowledged.get_future().wait_for(std::chrono::seconds(10)),
              std::future_status::ready);
    ASSERT_TRUE(run(client->publish("/out/a", "hello", 1, false)));
    ASSERT_TRUE(controller.wait_for_topic("/out/a"));
    EXPECT_EQ(controller.messages()[0].payload, "hello");

    // From the acknowledgement on, the subscription is in force: one publication arrives.
    controller.publish("/in/x", "ping");
    for (int i = 0; i < 250; ++i) {
        {
            std::lock_guard lock(*m);
            if (!got->empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::lock_guard lock(*m);
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].topic, "/in/x");
    EXPECT_EQ((*got)[0].payload, "ping");
}

TEST_F(MqttClientTest, OversizedPublicationsAreRefusedOrFlagged) {
    auto client = make_client();
    std::string big(10240, 'x');
    auto r = run(client->publish("/out/big", big, 1, false));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("exceeds the limit of 10240 bytes"), std::string::npos);
    EXPECT_FALSE(run(client->publish("/bad/+", "x", 1, false)));  // wildcard in a publish topic

    auto got = std::make_shared<std::vector<mqtt::IncomingMessage>>();
    auto m = std::make_shared<std::mutex>();
    ASSERT_TRUE(run(client->subscribe("/in/#", 1)));
    auto loop = poll_forever(client, got, m);
    TestClient controller(broker_.port());
    for (int i = 0; i < 50; ++i) {
        controller.publish("/in/big", big);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard lock(*m);
        if (!got->empty()) break;
    }
    std::lock_guard lock(*m);
    ASSERT_FALSE(got->empty());
    EXPECT_EQ((*got)[0].topic, "/in/big");
    EXPECT_TRUE((*got)[0].payload.empty());
    EXPECT_GT((*got)[0].oversized_bytes, 10240u);
}

TEST_F(MqttClientTest, StoppingTheBrokerEndsTheEventLoop) {
    auto client = make_client();
    auto got = std::make_shared<std::vector<mqtt::IncomingMessage>>();
    auto m = std::make_shared<std::mutex>();
    auto loop = poll_forever(client, got, m);
    ASSERT_TRUE(run(client->subscribe("/in/#", 1)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    broker_.stop();
    ASSERT_EQ(loop.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(loop.get().empty());
    // Requests after the end are refused instead of waiting for ever.
    EXPECT_FALSE(run(client->publish("/out/a", "x", 1, false)));
}

TEST_F(MqttClientTest, RefusedConnectionIsAnError) {
    broker_.stop();
    auto client = make_client();
    auto r = run(client->next_event());
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
}

TEST_F(MqttClientTest, LastWillReachesOthersWhenTheConnectionIsCut) {
    TestClient watcher(broker_.port());
    watcher.subscribe("/tamsor/disconnected");
    auto client = make_client();
    ASSERT_TRUE(run(client->subscribe("/in/#", 1)));
    // Serve the connection for a moment, then drop the client: its socket closes without a
    // DISCONNECT packet, as when the process dies.
    run([client]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
        co_await (client->next_event() || t.async_wait(asio::use_awaitable));
    }());
    client.reset();
    ASSERT_TRUE(watcher.wait_for_topic("/tamsor/disconnected"));
    EXPECT_EQ(watcher.messages()[0].payload, "");
}

}  // namespace
