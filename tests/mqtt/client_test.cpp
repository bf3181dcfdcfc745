#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <future>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "mqtt/mosquitto_fixture.hpp"
#include "mqtt/client.hpp"
#include "common/log.hpp"

using namespace tamsor;
using namespace tamsor::testing;
namespace asio = boost::asio;

namespace {

// The client's loop on a thread of its own, as in the service: one thread runs the io_context.
class LoopTest : public ::testing::Test {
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

    mqtt::MqttOptions options(std::uint16_t port) {
        mqtt::MqttOptions o;
        o.host = "127.0.0.1";
        o.port = port;
        o.client_id = "zelvo-tamsor-test";
        return o;
    }
    std::shared_ptr<mqtt::MqttClient> make_client(mqtt::MqttOptions o) {
        auto c = mqtt::MqttClient::create(io_.get_executor(), std::move(o));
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

    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::thread thread_;
};

class MqttClientTest : public LoopTest {
protected:
    std::shared_ptr<mqtt::MqttClient> make_client(std::string will = "/tamsor/disconnected") {
        auto o = options(broker_.port());
        o.will_topic = std::move(will);
        return LoopTest::make_client(std::move(o));
    }

    MosquittoBroker broker_;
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

// A subscription the broker refuses would leave its topic unheard for ever: the connection ends
// with an error naming it, and the subscriptions are never reported as acknowledged, wherever
// the refused one stands among them.
TEST_F(LoopTest, RefusedSubscriptionEndsTheEventLoop) {
    const std::vector<std::vector<std::string>> cases = {
        {"/refused"},
        {"/granted/a", "/refused", "/granted/b"},
        {"/granted/a", "/granted/b", "/refused"},
    };
    BrokerOptions refusing;
    refusing.refused_subscriptions = {"/refused"};
    MosquittoBroker broker(refusing);
    for (const auto& filters : cases) {
        SCOPED_TRACE(::testing::PrintToString(filters));
        log::Capture capture;
        auto client = make_client(options(broker.port()));
        auto acknowledged = std::make_shared<std::atomic<bool>>(false);
        client->on_subscribed([acknowledged] { *acknowledged = true; });
        for (const auto& filter : filters) ASSERT_TRUE(run(client->subscribe(filter, 1)));
        auto got = std::make_shared<std::vector<mqtt::IncomingMessage>>();
        auto loop = poll_forever(client, got, std::make_shared<std::mutex>());
        ASSERT_EQ(loop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(loop.get(), "subscription refused by the broker: /refused");
        EXPECT_FALSE(*acknowledged);
        auto lines = capture.find("subscription refused by the broker");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, log::Level::Error);
        EXPECT_EQ(lines[0].field("topic"), "/refused");
        // Nothing more is asked of a connection that has ended.
        EXPECT_FALSE(run(client->publish("/out/a", "x", 1, false)));
    }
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

// A TCP front to a broker whose accept queue is full for its first half second: the kernel
// drops the client's SYN, so the client's connect is still in progress when the TLS handshake
// starts, as with a broker across a real network; the SYN sent again about a second later gets
// through, and from then on the bytes are relayed.
class SlowToAcceptFront {
public:
    explicit SlowToAcceptFront(std::uint16_t target) : target_(target) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("front: cannot listen");
        port_ = ntohs(addr.sin_port);
        // A backlog of 1 holds two connections; a third SYN is dropped.
        for (int& f : fillers_) {
            f = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(f, reinterpret_cast<sockaddr*>(&addr), len) != 0)
                throw std::runtime_error("front: cannot fill the accept queue");
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~SlowToAcceptFront() {
        stop_ = true;
        thread_.join();
        for (int f : fillers_) ::close(f);
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    bool wait(int fd, short events, int ms) {
        pollfd p{fd, events, 0};
        return ::poll(&p, 1, ms) == 1;
    }
    void serve() {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (int i = 0; i < 2; ++i) ::close(::accept(listener_, nullptr, nullptr));
        int client = -1;
        for (int i = 0; i < 100 && !stop_ && client < 0; ++i)
            if (wait(listener_, POLLIN, 100)) client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) return;
        int broker = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(target_);
        if (::connect(broker, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            char buf[16384];
            while (!stop_) {
                pollfd p[2] = {{client, POLLIN, 0}, {broker, POLLIN, 0}};
                if (::poll(p, 2, 100) <= 0) continue;
                bool open = true;
                for (int i = 0; i < 2 && open; ++i) {
                    if (!p[i].revents) continue;
                    ssize_t n = ::read(p[i].fd, buf, sizeof buf);
                    open = n > 0 && ::write(p[1 - i].fd, buf, n) == n;
                }
                if (!open) break;
            }
        }
        ::close(broker);
        ::close(client);
    }

    std::uint16_t target_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    int fillers_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A broker that wants a user name, a password and a client certificate, over TLS only.
class SecureBrokerTest : public LoopTest {
protected:
    mqtt::MqttOptions secure_options() {
        auto o = options(broker_.port());
        o.credentials = mqtt::MqttCredentials{"tamsor", "s3cret pass"};
        const auto& pki = broker_.pki();
        o.tls = mqtt::MqttTls{pki.ca_cert.string(), pki.client_cert.string(),
                              pki.client_key.string()};
        return o;
    }

    MosquittoBroker broker_{BrokerOptions{
        .users = {{"tamsor", "s3cret pass"}}, .tls = true, .require_client_certificate = true}};
};

TEST_F(SecureBrokerTest, RoundTripOverTlsWithCredentials) {
    auto client = make_client(secure_options());
    auto got = std::make_shared<std::vector<mqtt::IncomingMessage>>();
    auto m = std::make_shared<std::mutex>();
    std::promise<void> acknowledged;
    client->on_subscribed([&] { acknowledged.set_value(); });
    ASSERT_TRUE(run(client->subscribe("/secure/#", 1)));
    auto loop = poll_forever(client, got, m);
    ASSERT_EQ(acknowledged.get_future().wait_for(std::chrono::seconds(10)),
              std::future_status::ready);
    // A burst, so that several packets arrive together behind the TLS layer.
    constexpr std::size_t burst = 50;
    for (std::size_t i = 0; i < burst; ++i)
        ASSERT_TRUE(run(client->publish("/secure/" + std::to_string(i), "over tls", 1, false)));
    for (int i = 0; i < 250; ++i) {
        {
            std::lock_guard lock(*m);
            if (got->size() >= burst) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::lock_guard lock(*m);
    ASSERT_EQ(got->size(), burst);
    for (std::size_t i = 0; i < burst; ++i) {
        EXPECT_EQ((*got)[i].topic, "/secure/" + std::to_string(i));
        EXPECT_EQ((*got)[i].payload, "over tls");
    }
}

// The handshake starts while the TCP connection is still being made: the loop must wait for
// the socket to become writable and then carry the handshake on, not spin or stall.
TEST_F(SecureBrokerTest, HandshakeStartedBeforeTheConnectionIsMade) {
    SlowToAcceptFront front(broker_.port());
    auto o = secure_options();
    o.port = front.port();
    auto client = make_client(o);
    auto got = std::make_shared<std::vector<mqtt::IncomingMessage>>();
    auto m = std::make_shared<std::mutex>();
    std::promise<void> acknowledged;
    client->on_subscribed([&] { acknowledged.set_value(); });
    ASSERT_TRUE(run(client->subscribe("/secure/#", 1)));
    auto started = std::chrono::steady_clock::now();
    auto loop = poll_forever(client, got, m);
    ASSERT_EQ(acknowledged.get_future().wait_for(std::chrono::seconds(10)),
              std::future_status::ready);
    // The first SYN was dropped, so the handshake did begin before the connection was made.
    EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    // Connected and idle, the loop waits instead of spinning on a stale wish to write.
    std::clock_t cpu = std::clock();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(std::clock() - cpu, CLOCKS_PER_SEC / 10);
}

TEST_F(SecureBrokerTest, RefusalsEndTheLoopWithTheReason) {
    struct Case {
        const char* name;
        std::function<void(mqtt::MqttOptions&)> change;
        std::string reason;
    };
    std::vector<Case> cases = {
        {"wrong password", [](auto& o) { o.credentials->password = "wrong"; },
         "connection refused: not authorised"},
        // The broker's certificate does not chain to this "CA".
        {"untrusted broker", [&](auto& o) { o.tls->ca_file = broker_.pki().client_cert.string(); },
         "certificate verify failed"},
        {"nobody listening", [](auto& o) { o.port = free_tcp_port(); },
         "could not connect to the broker"},
    };
    for (auto& c : cases) {
        auto o = secure_options();
        c.change(o);
        log::Capture capture;
        auto client = make_client(o);
        auto r = run(client->next_event());
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().find(c.reason), std::string::npos) << c.name << ": " << r.error();
        EXPECT_EQ(r.error().find("s3cret"), std::string::npos) << r.error();
        for (auto& record : capture.records()) {
            EXPECT_EQ(record.message.find("s3cret"), std::string::npos) << record.message;
            for (auto& [name, value] : record.fields)
                EXPECT_EQ(value.find("s3cret"), std::string::npos) << name << "=" << value;
        }
    }
}

TEST_F(SecureBrokerTest, UnreadableTlsFilesAreNamedAtCreation) {
    for (auto file : {&mqtt::MqttTls::ca_file, &mqtt::MqttTls::cert_file,
                      &mqtt::MqttTls::key_file}) {
        auto o = secure_options();
        (*o.tls).*file = "/nonexistent/tamsor.pem";
        auto c = mqtt::MqttClient::create(io_.get_executor(), o);
        ASSERT_FALSE(c);
        EXPECT_NE(c.error().find("cannot read the "), std::string::npos) << c.error();
        EXPECT_NE(c.error().find("/nonexistent/tamsor.pem: No such file or directory"),
                  std::string::npos)
            << c.error();
    }
}

}  // namespace
