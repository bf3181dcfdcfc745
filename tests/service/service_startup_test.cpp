// Start-up against the real binary where the broker accepts the connection but not everything the
// service asks of it: the service must never say it serves (READY=1, the retained "online") while
// requests on a topic it could not subscribe to would go unanswered.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "service/service_fixture.hpp"

using namespace tamsor;
using namespace tamsor::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kStateTopic = "/tamsor/v2/state";

// systemd's notification socket (NOTIFY_SOCKET), read after the process has ended.
class NotifyInbox {
  public:
    explicit NotifyInbox(std::filesystem::path path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("notify socket: cannot bind " + path_.string());
    }
    ~NotifyInbox() {
        ::close(fd_);
        std::filesystem::remove(path_);
    }
    // Everything that arrived so far, in order.
    std::vector<std::string> received() {
        char buf[4096];
        for (;;) {
            auto n = ::recv(fd_, buf, sizeof buf, 0);
            if (n < 0) break;
            got_.emplace_back(buf, static_cast<std::size_t>(n));
        }
        return got_;
    }

  private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::vector<std::string> got_;
};

// A subscription the broker refuses (SUBACK 0x80) ends start-up like any other fatal error:
// status 1, the retained "offline" with the reason, and never READY=1 or "online" before it.
TEST_F(ServiceTest, RefusedSubscriptionIsAFatalStartupError) {
    // The first of the service's subscriptions and the last one.
    for (const char* refused : {"/tamsor/v2/request/+", "/tamsor/verify_user"}) {
        SCOPED_TRACE(refused);
        BrokerOptions options;
        options.refused_subscriptions = {refused};
        MosquittoBroker broker(options);
        TestClient monitor(broker.port(), "monitor");
        monitor.subscribe(kStateTopic);
        NotifyInbox systemd(dir_ / "notify");
        auto env = env_;
        env["TAMSOR_MQTT_PORT"] = std::to_string(broker.port());
        env["NOTIFY_SOCKET"] = (dir_ / "notify").string();
        env["TAMSOR_RECONCILE_ON_STARTUP"] = "false";

        ServiceProcess service(env);
        EXPECT_EQ(service.wait_exit(20s), 1) << service.output();
        auto refusal = service.wait_line("subscription refused by the broker");
        ASSERT_TRUE(refusal) << service.output();
        EXPECT_NE(refusal->find("ERROR"), std::string::npos) << *refusal;
        EXPECT_NE(refusal->find(std::string("topic=") + refused), std::string::npos) << *refusal;
        auto fatal = service.wait_line("fatal error");
        ASSERT_TRUE(fatal) << service.output();
        EXPECT_NE(fatal->find(refused), std::string::npos) << *fatal;
        EXPECT_EQ(service.index_of("subscribed to legacy + v2 topics"), -1) << service.output();

        auto notified = systemd.received();
        EXPECT_EQ(std::find(notified.begin(), notified.end(), "READY=1"), notified.end())
            << ::testing::PrintToString(notified);
        EXPECT_NE(std::find(notified.begin(), notified.end(), "STOPPING=1"), notified.end())
            << ::testing::PrintToString(notified);

        ASSERT_TRUE(monitor.wait_for_topic(kStateTopic, 10s)) << service.output();
        std::vector<std::string> said;
        for (auto& m : monitor.messages()) said.push_back(m.payload);
        ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
        auto state = json::Json::parse(said[0]);
        EXPECT_EQ(state["state"], "offline") << said[0];
        ASSERT_TRUE(state.contains("reason")) << said[0];
        auto reason = state["reason"].get<std::string>();
        EXPECT_NE(reason.find(refused), std::string::npos) << reason;
        EXPECT_NE(fatal->find(reason), std::string::npos)
            << "the reason is the fatal error's text\n" << *fatal << "\n" << reason;
    }
}

}  // namespace
