// Waiting in real time for something another thread or process does.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tamsor::test {

// Polls `condition` every few milliseconds until it holds or `timeout` passed; returns its last
// value, so a condition that became true at the deadline still counts.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

}  // namespace tamsor::test
