// What the dispatcher shows of itself to the rest of the service: the `status` command and the
// systemd watchdog read it. Only the dispatcher writes it, and everything runs on the one loop,
// so it needs no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tamsor::dispatcher {

inline constexpr std::uint8_t DEFAULT_SECURITY_LEVEL = 3;

struct Vitals {
    using Clock = std::chrono::steady_clock;

    // The module's state as far as we know it.
    std::uint8_t security_level = DEFAULT_SECURITY_LEVEL;
    // The health count: module commands in a row that got no answer.
    std::uint32_t consecutive_transport_errors = 0;
    // Exchanges with the module so far: whether a request reached the module at all.
    std::uint64_t module_exchanges = 0;

    // The template upload: whether one runs, and how far the last one got.
    bool uploading = false;
    std::uint64_t sync_done = 0;
    std::uint64_t sync_total = 0;
    // The slot the chip audit is at, while it runs.
    std::optional<std::uint32_t> auditing;

    // Whether the dispatcher is getting on: when it last got something done (a request
    // answered, an audit or upload step, the end of a finger wait), whether it is waiting for
    // the next request, and how many waits that end by themselves it is inside.
    Clock::time_point last_progress = Clock::now();
    bool idle = true;
    std::uint32_t bounded_waits = 0;
};

}  // namespace tamsor::dispatcher
