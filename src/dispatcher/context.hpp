// What every flow of the dispatcher works with: the module port, the stores, the events, the
// settings and what the dispatcher knows of the module's state. Owned by the dispatcher task and
// lent to one flow at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "dispatcher/handle.hpp"
#include "dispatcher/types.hpp"
#include "dispatcher/vitals.hpp"
#include "driver/module_port.hpp"
#include "protocol/data_packet.hpp"
#include "resolver/user_resolver.hpp"
#include "storage/enrollment_store.hpp"
#include "template_store/template_store.hpp"

namespace tamsor::dispatcher {

inline constexpr std::string_view CORE_TASK_TARGET = "tamsor::dispatcher::core_task";

inline constexpr std::uint32_t TRANSPORT_ERROR_BUDGET = 5;
inline constexpr std::chrono::milliseconds PRESS_TIMEOUT{15'000};
inline constexpr std::chrono::milliseconds RETRY_PRESS_TIMEOUT{2'000};
inline constexpr std::chrono::milliseconds FINGER_POLL_INTERVAL{200};
inline constexpr std::chrono::milliseconds CAPTURE_REUSE_WINDOW{10'000};
inline constexpr std::chrono::milliseconds ENROLL_FINGER_TIMEOUT{30'000};
inline constexpr std::uint8_t DEFAULT_READ_RETRIES = 2;
inline constexpr std::uint8_t ENROLL_STEP_ATTEMPTS = 5;
// GetTemplate's data packet: the template plus the frame.
inline constexpr std::size_t TEMPLATE_PACKET_LEN = TEMPLATE_SIZE + protocol::DATA_FRAME_OVERHEAD;

// Who planned an upload. The store's own lists map each slot to its entry's person before the
// upload starts, so at its write the slot must still be that person's; a caller's list is
// checked against the mappings as each entry is written.
enum class UploadSource : std::uint8_t { Caller, Store };

// The pending template upload. `reply` is present from `begin_sync` until the upload ends;
// while it is present an upload is in progress.
struct SyncState {
    std::deque<SyncEntry> queue;
    UploadSource source = UploadSource::Caller;
    std::uint64_t total = 0;
    std::vector<SlotPosition> failed;
    std::optional<ReplySender> reply;
};

enum class FingerState : std::uint8_t { Pressed, Lifted };

template <class T>
using Outcome = std::expected<T, DispatcherError>;

// What start-up configures; tests shorten the timings and set the clock.
struct DispatcherSettings {
    using Clock = std::chrono::steady_clock;
    bool open_on_start = true;
    bool reconcile_on_startup = false;
    std::uint8_t read_retries = DEFAULT_READ_RETRIES;
    std::chrono::milliseconds press_timeout = PRESS_TIMEOUT;
    std::chrono::milliseconds retry_press_timeout = RETRY_PRESS_TIMEOUT;
    std::chrono::milliseconds finger_poll_interval = FINGER_POLL_INTERVAL;
    std::chrono::milliseconds capture_reuse_window = CAPTURE_REUSE_WINDOW;
    std::chrono::milliseconds enroll_finger_timeout = ENROLL_FINGER_TIMEOUT;
    // The monotonic clock of the finger waits and the capture reuse window.
    std::function<Clock::time_point()> clock = [] { return Clock::now(); };
};

// The flows' world. `resolver` and `template_store` may be null; every flow checks.
struct Context {
    using Clock = DispatcherSettings::Clock;

    std::unique_ptr<driver::ModulePort> module;
    std::shared_ptr<storage::EnrollmentStore> storage;
    std::shared_ptr<resolver::UserResolver> resolver;
    std::shared_ptr<template_store::TemplateStore> template_store;
    EventSender events;
    DispatcherSettings settings;

    // The security level, the health count, the upload's progress and whether we are getting
    // on: what the rest of the service may look at.
    std::shared_ptr<Vitals> vitals = std::make_shared<Vitals>();
    std::optional<Clock::time_point> last_capture;
    // The reply of the request in hand: a finger wait ends once its caller has gone.
    const ReplySender* current_reply = nullptr;
};

}  // namespace tamsor::dispatcher
