// The watchdog's decision: fed while the dispatcher got something done within the interval or
// waits on something that ends by itself; starved while it is stuck inside one request.
#include <gtest/gtest.h>

#include "app/systemd.hpp"

namespace tamsor::app {
namespace {

using namespace std::chrono_literals;

TEST(Watchdog, FedOnlyWhileTheDispatcherGetsOn) {
    const NotifyClock::time_point now{1h};
    struct Case {
        const char* name;
        NotifyClock::duration since_progress;
        bool in_bounded_wait;
        bool alive;
    };
    const Case cases[] = {
        {"just answered", 0s, false, true},
        {"answered exactly one interval ago", 30s, false, true},
        {"stuck just past the interval", 30s + 1ns, false, false},
        {"stuck for minutes", 5min, false, false},
        {"a long finger wait or upload step", 5min, true, true},
        {"progress stamped after now (another clock's jitter)", -1s, false, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dispatcher_alive(now - c.since_progress, c.in_bounded_wait, now, 30s), c.alive)
            << c.name;
}

}  // namespace
}  // namespace tamsor::app
