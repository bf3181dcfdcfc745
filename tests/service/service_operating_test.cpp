// What operators rely on, against the real binary: the retained state on "/tamsor/v2/state",
// the `status` command, the log filter changed at run time and the systemd notifications.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "service/service_fixture.hpp"

using namespace tamsor;
using namespace tamsor::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kStateTopic = "/tamsor/v2/state";
const std::string kOnline =
    std::string(R"({"state":"online","version":")") + TAMSOR_VERSION + R"(","mode":"normal"})";
const std::string kOffline =
    std::string(R"({"state":"offline","version":")") + TAMSOR_VERSION + R"(","mode":"normal"})";

// The payloads received on `topic`, in order.
std::vector<std::string> payloads(TestClient& client, const std::string& topic) {
    std::vector<std::string> out;
    for (auto& m : client.messages())
        if (m.topic == topic) out.push_back(m.payload);
    return out;
}

// Publishes a v2 request and returns its reply, or nothing within `timeout`.
std::optional<std::string> ask(TestClient& controller, const std::string& id,
                               const std::string& payload,
                               std::chrono::milliseconds timeout = 10s) {
    const std::string reply = "/tamsor/v2/reply/" + id;
    controller.publish("/tamsor/v2/request/" + id, payload);
    if (!controller.wait_for_topic(reply, timeout)) return std::nullopt;
    return payloads(controller, reply).front();
}

// The last retained payload on the state topic, as a subscriber arriving now sees it.
std::optional<std::string> retained_state(std::uint16_t port, const std::string& id) {
    TestClient late(port, id);
    late.subscribe(kStateTopic);
    if (!late.wait_for_topic(kStateTopic, 5s)) return std::nullopt;
    return payloads(late, kStateTopic).front();
}

// Online once serving, whoever subscribes later; offline however the process ends: said by the
// service on the way out (with the fatal error's text) or by the broker from the last will.
TEST_F(ServiceTest, RetainedStateFollowsTheProcess) {
    enum class End { Interrupt, Kill, MainConnectionTakenOver };
    struct Case {
        const char* name;
        End end;
        std::optional<int> status;
        const char* reason_prefix;  // none: the plain offline payload
    };
    const Case cases[] = {
        {"interrupt", End::Interrupt, 0, nullptr},
        {"killed: the last will", End::Kill, -1, nullptr},
        // Another client with the service's id makes the broker drop the main connection while
        // the broker itself stays reachable.
        {"fatal", End::MainConnectionTakenOver, 1, "MQTT connection error: "},
    };
    auto env = env_;
    env["TAMSOR_RECONCILE_ON_STARTUP"] = "false";
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++round;
        ServiceProcess service(env);
        ASSERT_TRUE(service.wait_line("subscribed to legacy + v2 topics")) << service.output();
        TestClient monitor(broker_.port(), "monitor-" + std::to_string(round));
        monitor.subscribe(kStateTopic);
        // The previous round's "offline" may still come first, replayed at subscription.
        ASSERT_TRUE(monitor.wait_for([](const auto& ms) {
            return !ms.empty() && ms.back().payload == kOnline;
        })) << service.output();
        EXPECT_EQ(retained_state(broker_.port(), "early-" + std::to_string(round)), kOnline);
        monitor.clear();

        settle();
        std::optional<TestClient> usurper;
        switch (c.end) {
            case End::Interrupt:
                service.interrupt();
                break;
            case End::Kill:
                service.kill_hard();
                break;
            case End::MainConnectionTakenOver:
                usurper.emplace(broker_.port(), "zelvo-tamsor");
                break;
        }
        EXPECT_EQ(service.wait_exit(), c.status) << service.output();
        ASSERT_TRUE(monitor.wait_for_topic(kStateTopic, 10s)) << service.output();
        std::this_thread::sleep_for(300ms);  // room for a last will that should not come
        auto said = payloads(monitor, kStateTopic);
        ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
        if (!c.reason_prefix) {
            EXPECT_EQ(said[0], kOffline);
        } else {
            auto j = json::OrderedJson::parse(said[0]);
            std::vector<std::string> keys;
            for (auto& [k, v] : j.items()) keys.push_back(k);
            EXPECT_EQ(keys, (std::vector<std::string>{"state", "version", "mode", "reason"}));
            EXPECT_EQ(j["state"], "offline");
            EXPECT_EQ(j["version"], TAMSOR_VERSION);
            EXPECT_TRUE(j["reason"].get<std::string>().starts_with(c.reason_prefix)) << said[0];
            EXPECT_NE(service.output().find(j["reason"].get<std::string>()), std::string::npos)
                << "the reason is the fatal error's text\n"
                << service.output();
        }
        EXPECT_EQ(retained_state(broker_.port(), "late-" + std::to_string(round)), said[0]);
    }
}

// The module's fields from a real round trip, CouchDB's from a GET of its root; a peer that
// does not answer in time is a null or false member of a reply that still comes within 3 s.
TEST_F(ServiceTest, StatusReportsWhatEachPeerAnswers) {
    module_.set_slot(0, sim::ModuleSim::template_for("a"));
    module_.set_slot(5, sim::ModuleSim::template_for("b"));
    auto env = env_;
    env["TAMSOR_RECONCILE_ON_STARTUP"] = "false";  // keeps the unmapped templates on the module
    {
        // Stored before the start: replayed at subscription and never executed.
        TestClient old(broker_.port(), "old-controller");
        old.publish("/tamsor/v2/request/stored", R"({"command":"delete_all"})", true);
        settle();
    }
    ServiceProcess service(env);
    ASSERT_TRUE(service.wait_line("subscribed to legacy + v2 topics")) << service.output();
    ASSERT_TRUE(service.wait_line("ignored retained request")) << service.output();
    TestClient controller(broker_.port());
    controller.subscribe("/tamsor/v2/reply/+");

    struct Thaw {
        pid_t pid;
        ~Thaw() { ::kill(pid, SIGCONT); }
    } thaw{couch().pid()};
    struct Case {
        const char* name;
        std::function<void()> before;
        json::Json enrolled;
        bool reachable;
        const char* session;
    };
    const Case cases[] = {
        {"every peer answers", [] {}, 2, true, "none"},
        {"CouchDB frozen", [&] { ASSERT_EQ(::kill(thaw.pid, SIGSTOP), 0); }, 2, false, "none"},
        // The identify session holds the module in a finger wait: the count cannot come.
        {"module busy",
         [&] {
             ::kill(thaw.pid, SIGCONT);
             controller.publish("/tamsor/enable", "");
             ASSERT_TRUE(service.wait_line("identify loop started")) << service.output();
         },
         nullptr, true, "identify"},
    };
    const std::vector<std::string> order = {
        "kind", "version",          "mode",    "uptime_s",        "module", "couchdb",
        "sync", "transport_errors", "session", "retained_ignored"};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        auto asked = std::chrono::steady_clock::now();
        auto reply = ask(controller, "status-" + std::to_string(++n), R"({"command":"status"})");
        ASSERT_TRUE(reply) << service.output();
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
        auto j = json::OrderedJson::parse(*reply);
        ASSERT_EQ(j["ok"], true) << *reply;
        const auto& r = j["result"];
        std::vector<std::string> keys;
        for (auto& [k, v] : r.items()) keys.push_back(k);
        EXPECT_EQ(keys, order) << *reply;
        EXPECT_EQ(r["kind"], "status");
        EXPECT_EQ(r["version"], TAMSOR_VERSION);
        EXPECT_EQ(r["mode"], "normal");
        EXPECT_TRUE(r["uptime_s"].is_number_unsigned());
        EXPECT_EQ(r["module"].dump(), json::OrderedJson({{"port", module_.path()},
                                                         {"baud", 115200},
                                                         {"enrolled", c.enrolled},
                                                         {"capacity", 3000},
                                                         {"security_level", 3}})
                                          .dump());
        EXPECT_EQ(r["couchdb"]["reachable"], c.reachable) << *reply;
        EXPECT_EQ(r["couchdb"]["latency_ms"].is_number_unsigned(), c.reachable) << *reply;
        EXPECT_EQ(r["sync"].dump(), R"({"uploading":false,"done":0,"total":0})");
        EXPECT_EQ(r["transport_errors"], 0);
        EXPECT_EQ(r["session"], c.session);
        EXPECT_EQ(r["retained_ignored"], 1);
    }
    EXPECT_EQ(module_.occupied(), (std::vector<std::uint16_t>{0, 5}))
        << "the retained delete_all never ran";
    controller.publish("/tamsor/disable", "");
    settle();
    service.interrupt();
    EXPECT_EQ(service.wait_exit(), 0);
}

// Each step changes the filter (or, refused, leaves it) and then pings the module: the driver's
// trace lines show whether the filter in force lets them through.
TEST_F(ServiceTest, LogFilterChangesAtRunTime) {
    struct Step {
        std::string filter;
        std::string reply;
        bool traced;
    };
    const std::string off = "zelvo_tamsor=info,tamsor=info";
    const std::string on = "zelvo_tamsor=info,tamsor=info,tamsor::driver=trace";
    const Step steps[] = {
        {on, R"({"ok":true,"result":{"kind":"log_filter","previous":")" + off + R"("}})", true},
        {"tamsor::driver=loud",
         R"({"ok":false,"error":{"code":"invalid-request","message":"unknown command or malformed payload: invalid log filter `tamsor::driver=loud`"}})",
         true},
        {off, R"({"ok":true,"result":{"kind":"log_filter","previous":")" + on + R"("}})", false},
    };
    auto env = env_;
    env["TAMSOR_RECONCILE_ON_STARTUP"] = "false";
    env["SPDLOG_LEVEL"] = off;
    ServiceProcess service(env);
    ASSERT_TRUE(service.wait_line("subscribed to legacy + v2 topics")) << service.output();
    TestClient controller(broker_.port());
    controller.subscribe("/tamsor/v2/reply/+");
    auto traces = [&] {
        int n = 0;
        for (auto& l : service.lines())
            n += l.find("TRACE tamsor::driver: sending command command=UsbInternalCheck") !=
                 std::string::npos;
        return n;
    };
    int n = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.filter);
        ++n;
        json::Json request{{"command", "set_log_filter"}, {"filter", s.filter}};
        EXPECT_EQ(ask(controller, "filter-" + std::to_string(n), request.dump()), s.reply);
        int before = traces();
        ASSERT_EQ(ask(controller, "ping-" + std::to_string(n), R"({"command":"ping"})"),
                  R"({"ok":true,"result":{"kind":"pong"}})");
        EXPECT_EQ(test::eventually([&] { return traces() > before; }, s.traced ? 3s : 1s), s.traced)
            << service.output();
    }
    settle();
    service.interrupt();
    EXPECT_EQ(service.wait_exit(), 0);
}

// The datagram socket systemd gives a Type=notify service (NOTIFY_SOCKET), with what arrived
// and when.
class NotifySocket {
  public:
    explicit NotifySocket(const std::filesystem::path& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("notify socket: cannot bind " + path.string());
        timeval tick{0, 100'000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        reader_ = std::thread([this] {
            char buf[4096];
            while (!stop_) {
                auto n = ::recv(fd_, buf, sizeof buf, 0);
                if (n <= 0) continue;
                std::lock_guard lock(mutex_);
                got_.push_back({std::string(buf, static_cast<std::size_t>(n)),
                                std::chrono::steady_clock::now()});
            }
        });
    }
    ~NotifySocket() {
        stop_ = true;
        reader_.join();
        ::close(fd_);
        std::filesystem::remove(path_);
    }
    struct Datagram {
        std::string text;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<Datagram> received() {
        std::lock_guard lock(mutex_);
        return got_;
    }
    // When `text` arrived within [from, to), each time.
    std::vector<std::chrono::steady_clock::time_point> arrivals(
        const std::string& text, std::chrono::steady_clock::time_point from = {},
        std::chrono::steady_clock::time_point to = std::chrono::steady_clock::time_point::max()) {
        std::vector<std::chrono::steady_clock::time_point> out;
        for (auto& d : received())
            if (d.text == text && d.at >= from && d.at < to) out.push_back(d.at);
        return out;
    }

  private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    std::mutex mutex_;
    std::vector<Datagram> got_;
};

// READY=1 once subscribed, the STATUS= lines of the audit and of serving, WATCHDOG=1 every half
// interval while the dispatcher gets on and none while a silent module holds it inside one
// request, STOPPING=1 at the end. A 2 s interval keeps it short.
TEST_F(ServiceTest, SystemdHearsReadinessStatusAndAWatchdogThatStopsWhenStuck) {
    // One person in the last slot: the start-up audit walks every slot to find her template,
    // and the module takes its time over slot 1500, so that a look at the status sees it.
    module_.set_slot(2999, sim::ModuleSim::template_for("ada"));
    module_.on_command([](sim::ModuleSim&, const sim::ReceivedCommand& c) {
        if (c.code == static_cast<std::uint16_t>(protocol::Command::CheckEnrolled) &&
            c.parameter == 1500)
            std::this_thread::sleep_for(1500ms);
    });
    couch().create_db(env_["TAMSOR_COUCHDB_DB"]);
    couch().put_doc(
        env_["TAMSOR_COUCHDB_DB"], "ada",
        json::Json{{"_id", "ada"}, {"rut", "ada"}, {"n", 2999}, {"type", "enrollment"}});
    couch().create_db(env_["TAMSOR_USERS_DB"]);
    couch().put_doc(env_["TAMSOR_USERS_DB"], "ada", json::Json{{"name", "Ada"}});
    NotifySocket systemd(dir_ / "notify");
    auto env = env_;
    env["NOTIFY_SOCKET"] = (dir_ / "notify").string();
    env["WATCHDOG_USEC"] = "2000000";
    ServiceProcess service(env);
    ASSERT_TRUE(service.wait_line("subscribed to legacy + v2 topics")) << service.output();
    ASSERT_TRUE(test::eventually([&] { return !systemd.arrivals("READY=1").empty(); }))
        << service.output();
    ASSERT_TRUE(service.wait_line("startup reconcile: audit complete", 60s)) << service.output();
    auto texts = [&] {
        std::vector<std::string> out;
        for (auto& d : systemd.received()) out.push_back(d.text);
        return out;
    };
    ASSERT_TRUE(test::eventually([&] { return texts().back() == "STATUS=serving, 1/3000 slots"; }))
        << ::testing::PrintToString(texts());
    auto said = texts();
    EXPECT_NE(std::find(said.begin(), said.end(), "STATUS=auditing 1500/3000 slots"), said.end())
        << ::testing::PrintToString(said);

    // Idle: fed every second.
    auto idle_from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);
    EXPECT_GE(systemd.arrivals("WATCHDOG=1", idle_from).size(), 2u);

    // Stuck: the module stays silent inside a ping (a 30 s driver time-out).
    TestClient controller(broker_.port());
    module_.set_silent(true);
    auto stuck_from = std::chrono::steady_clock::now();
    controller.publish("/tamsor/v2/request/stuck", "");
    std::this_thread::sleep_for(7s);
    // Up to one interval and one tick after the request reached the dispatcher, then silence.
    EXPECT_EQ(systemd.arrivals("WATCHDOG=1", stuck_from + 4s).size(), 0u)
        << ::testing::PrintToString(texts());

    service.interrupt();
    EXPECT_EQ(service.wait_exit(), 0) << service.output();
    EXPECT_FALSE(systemd.arrivals("STOPPING=1").empty());
}

}  // namespace
