// The module going silent while the service runs: every command then waits out the driver's
// real 30 s time-out, and the fifth transport failure in a row ends the process with status 1 so
// that its supervisor restarts it, whatever requests that never reach the module come between.
// The one slow test of the suite (about 150 s).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "service/service_fixture.hpp"

using namespace tamsor;
using namespace tamsor::testing;
using namespace std::chrono_literals;

namespace {

TEST_F(ServiceTest, SilentModuleEndsWithStatusOneAfterFiveTransportFailures) {
    ServiceProcess service(env_);
    ASSERT_TRUE(service.wait_line("subscribed to legacy + v2 topics")) << service.output();
    ASSERT_TRUE(service.wait_line("startup reconcile: audit complete")) << service.output();
    TestClient controller(broker_.port());
    controller.subscribe("/tamsor/v2/reply/+");
    controller.subscribe("/tamsor/disconnected");

    module_.set_silent(true);
    auto silent_since = std::chrono::steady_clock::now();
    // Five requests that each need one answer of the module; they queue in the dispatcher.
    // Between them, requests that never reach the module: they must not forgive its silence.
    for (int i = 1; i <= 5; ++i) {
        controller.publish("/tamsor/v2/request/p" + std::to_string(i), "");
        if (i < 5)
            controller.publish("/tamsor/v2/request/f" + std::to_string(i),
                               R"({"command":"find_free_slot"})");
    }

    auto status = service.wait_exit(5 * 30s + 90s);
    auto elapsed = std::chrono::steady_clock::now() - silent_since;
    ASSERT_EQ(status, 1) << service.output();
    EXPECT_GE(elapsed, 5 * 30s - 1s) << "each failure is a full driver time-out";

    // count=1 .. count=5, in order, then the fatal exit and its closing line.
    std::vector<int> at;
    for (int n = 1; n <= 5; ++n) {
        int found = -1;
        auto lines = service.lines();
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find("consecutive transport error count=" + std::to_string(n) + " budget=5") !=
                std::string::npos)
                found = static_cast<int>(i);
        EXPECT_NE(found, -1) << n << "\n" << service.output();
        if (!at.empty()) {
            EXPECT_GT(found, at.back()) << n;
        }
        at.push_back(found);
    }
    int declared = service.index_of(
        "WARN tamsor::dispatcher::core_task: device unreachable after 5 consecutive transport errors; "
        "declaring fatal");
    EXPECT_GT(declared, at.back()) << service.output();
    int fatal = service.index_of(
        R"(ERROR zelvo_tamsor: fatal error error="dispatcher declared fatal; triggering restart")");
    EXPECT_GT(fatal, declared) << service.output();
    EXPECT_EQ(service.index_of("shutdown clean"), -1);

    // The controller got the failures it asked about, then the last will.
    EXPECT_TRUE(controller.wait_for_topic("/tamsor/disconnected", 10s));
    for (int i = 1; i <= 4; ++i) {
        bool answered = false;
        for (auto& m : controller.messages())
            if (m.topic == "/tamsor/v2/reply/p" + std::to_string(i)) {
                answered = true;
                EXPECT_EQ(m.payload,
                          R"({"ok":false,"error":{"code":"device-error","message":"driver: driver operation timed out"}})");
            }
        EXPECT_TRUE(answered) << i;
    }
    // The free-slot lookups were answered from the store, in between.
    for (int i = 1; i <= 4; ++i)
        EXPECT_TRUE(std::ranges::any_of(controller.messages(), [&](const auto& m) {
            return m.topic == "/tamsor/v2/reply/f" + std::to_string(i) &&
                   m.payload == R"({"ok":true,"result":{"kind":"free_slot","position":0}})";
        })) << i;
}

}  // namespace
