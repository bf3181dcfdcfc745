// The dispatcher task: the single owner of the fingerprint module. It serves the request queue
// one envelope at a time, writes pending template uploads between requests, broadcasts events,
// and gives up (fatal) when the module stops answering.
#pragma once

#include <boost/asio/awaitable.hpp>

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

#include "dispatcher/handle.hpp"
#include "dispatcher/types.hpp"
#include "driver/module_port.hpp"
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
inline constexpr std::uint8_t DEFAULT_SECURITY_LEVEL = 3;
inline constexpr std::uint8_t DEFAULT_READ_RETRIES = 2;
inline constexpr std::uint8_t ENROLL_STEP_ATTEMPTS = 5;
// GetTemplate's data packet: the 498-byte template plus the 6-byte frame.
inline constexpr std::size_t TEMPLATE_PACKET_LEN = 504;

// The pending template upload. `reply` is present from `begin_sync` until the upload ends;
// while it is present an upload is in progress.
struct SyncState {
    std::deque<SyncEntry> queue;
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

class DispatcherTask {
  public:
    using Clock = std::chrono::steady_clock;

    // `resolver` and `template_store` may be null; every flow checks.
    DispatcherTask(std::unique_ptr<driver::ModulePort> module,
                   std::shared_ptr<storage::EnrollmentStore> storage,
                   std::shared_ptr<resolver::UserResolver> resolver,
                   std::shared_ptr<template_store::TemplateStore> template_store,
                   EventSender events, RequestReceiver requests,
                   DispatcherSettings settings = DispatcherSettings());
    DispatcherTask(DispatcherTask&&) = default;
    DispatcherTask& operator=(DispatcherTask&&) = default;

    // Serves until the queue is closed (false) or the module is declared unreachable (true).
    static boost::asio::awaitable<bool> run(DispatcherTask task);

    // The enrollment's wait for a finger pressed or lifted (no events), on its own for tests.
    boost::asio::awaitable<Outcome<void>> wait_for_finger(FingerState wanted,
                                                          std::chrono::milliseconds timeout,
                                                          std::uint8_t step, std::string_view what);

  private:
    boost::asio::awaitable<void> handle_envelope(Envelope envelope);
    void update_health(const DispatchResult& result);

    // Identification and verification.
    boost::asio::awaitable<Outcome<void>> wait_for_press(std::chrono::milliseconds timeout);
    boost::asio::awaitable<DispatchResult> identify_once(SecurityLevel security_level);
    boost::asio::awaitable<DispatchResult> identify_once_attempt();
    boost::asio::awaitable<DispatchResult> verify_user(const UserId& user_id,
                                                       SecurityLevel security_level);
    boost::asio::awaitable<DispatchResult> verify_last_capture(const UserId& user_id,
                                                               SecurityLevel security_level);
    boost::asio::awaitable<Outcome<void>> set_security_level(std::uint8_t level);
    // The level to restore afterwards, if any.
    boost::asio::awaitable<Outcome<std::optional<std::uint8_t>>> apply_security_override(
        SecurityLevel requested);
    boost::asio::awaitable<void> restore_security_level(std::optional<std::uint8_t> previous);

    // Template upload, one entry per loop iteration.
    void begin_sync(std::vector<SyncEntry> entries, ReplySender reply);
    boost::asio::awaitable<void> do_sync_step();
    boost::asio::awaitable<Outcome<std::vector<SyncEntry>>> load_sync_from_storage(
        bool allow_unmapped);
    boost::asio::awaitable<Outcome<std::vector<SyncEntry>>> load_sync_from_local_storage();
    boost::asio::awaitable<Outcome<std::vector<SyncEntry>>> load_reconcile(bool allow_unmapped);

    // Deletion and template read.
    boost::asio::awaitable<Outcome<void>> delete_slot(SlotPosition position);
    boost::asio::awaitable<DispatchResult> delete_by_user(const UserId& user_id);
    boost::asio::awaitable<DispatchResult> delete_all();
    boost::asio::awaitable<DispatchResult> get_template(SlotPosition position);

    // Enrollment.
    boost::asio::awaitable<Outcome<SlotPosition>> enroll_user(const UserId& user_id);
    boost::asio::awaitable<Outcome<SlotPosition>> enroll_by_badge(const std::string& badge,
                                                                  const std::string& contract);
    boost::asio::awaitable<void> save_template_to_store(const UserId& user_id, SlotPosition slot);

    // One module command; a failure becomes `DeviceError`.
    boost::asio::awaitable<Outcome<std::uint32_t>> command(protocol::Command command,
                                                           std::uint32_t parameter);

    std::unique_ptr<driver::ModulePort> module;
    std::shared_ptr<storage::EnrollmentStore> storage;
    std::shared_ptr<resolver::UserResolver> resolver;
    std::shared_ptr<template_store::TemplateStore> template_store;
    EventSender events;
    RequestReceiver requests;
    DispatcherSettings settings;

    // State, in memory only.
    std::uint8_t current_security_level = DEFAULT_SECURITY_LEVEL;
    std::uint32_t consecutive_transport_errors = 0;
    std::optional<Clock::time_point> last_capture;
    std::optional<ReplySender> current_reply;
    SyncState sync;
    // Every request kind has its `answer`: the sync requests their own (they answer when their
    // upload ends), every other kind the generic one, which runs its `handle` overload; a kind
    // without either does not compile.
    template <class R>
    boost::asio::awaitable<void> answer(const R& request, Envelope& envelope);
    boost::asio::awaitable<void> answer(req::SyncTemplates& request, Envelope& envelope);
    boost::asio::awaitable<void> answer(const req::SyncFromStorage& request, Envelope& envelope);
    boost::asio::awaitable<void> answer(const req::Reconcile& request, Envelope& envelope);
    // Answers `AlreadySyncing` when an upload runs: a sync request then loads and changes
    // nothing.
    bool refuse_while_uploading(ReplySender& reply);
    // The store-driven load (with the chip audit when `audit`), then its upload; a failed load
    // is the caller's answer.
    boost::asio::awaitable<void> load_and_upload(Envelope& envelope, bool audit);

    boost::asio::awaitable<DispatchResult> handle(const req::Ping& request);
    boost::asio::awaitable<DispatchResult> handle(const req::EnrollCount& request);
    boost::asio::awaitable<DispatchResult> handle(const req::SetLed& request);
    boost::asio::awaitable<DispatchResult> handle(const req::FindFreeSlot& request);
    boost::asio::awaitable<DispatchResult> handle(const req::SetSecurityLevel& request);
    boost::asio::awaitable<DispatchResult> handle(const req::IdentifyOnce& request);
    boost::asio::awaitable<DispatchResult> handle(const req::VerifyUser& request);
    boost::asio::awaitable<DispatchResult> handle(const req::VerifyByBadge& request);
    boost::asio::awaitable<DispatchResult> handle(const req::VerifyLastCapture& request);
    boost::asio::awaitable<DispatchResult> handle(const req::DeleteByPosition& request);
    boost::asio::awaitable<DispatchResult> handle(const req::DeleteByUser& request);
    boost::asio::awaitable<DispatchResult> handle(const req::DeleteAll& request);
    boost::asio::awaitable<DispatchResult> handle(const req::GetTemplate& request);
    boost::asio::awaitable<DispatchResult> handle(const req::EnrollUser& request);
    boost::asio::awaitable<DispatchResult> handle(const req::EnrollByBadge& request);
    // Whether a user id names someone this mode admits (vamo rejects plain ids).
    boost::asio::awaitable<Outcome<void>> check_user_admitted(const UserId& user_id);

    void log_unwaited_end() const;
    boost::asio::awaitable<bool> serve();
    boost::asio::awaitable<void> startup_reconcile();
    boost::asio::awaitable<void> fatal_exit();
    boost::asio::awaitable<Outcome<void>> poll_finger(FingerState wanted,
                                                      std::chrono::milliseconds timeout,
                                                      bool announce, DispatcherError on_timeout);
    boost::asio::awaitable<void> set_led(bool on);
    boost::asio::awaitable<DispatchResult> verify_capture_loop(SlotPosition slot);
    boost::asio::awaitable<Outcome<void>> enroll_steps();
    boost::asio::awaitable<Outcome<void>> remove_previous_enrollment(const UserId& user_id);
    boost::asio::awaitable<Outcome<void>> remove_row(const storage::Enrollment& row);
};

}  // namespace tamsor::dispatcher
