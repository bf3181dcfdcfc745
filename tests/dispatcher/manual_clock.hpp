// Virtual time for the dispatcher's finger waits and capture reuse window.
#pragma once

#include <atomic>

#include "dispatcher/core_task.hpp"

namespace tamsor::dispatcher_test {

// A monotonic clock that moves only when told to.
struct ManualClock {
    using Clock = dispatcher::DispatcherSettings::Clock;
    std::atomic<Clock::rep> ticks{Clock::now().time_since_epoch().count()};
    Clock::time_point now() const { return Clock::time_point(Clock::duration(ticks.load())); }
    void advance(Clock::duration d) { ticks += d.count(); }
};

}  // namespace tamsor::dispatcher_test
