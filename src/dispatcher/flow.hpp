// The dispatcher's flows: functions over the dispatcher's context, one file per family. Each runs
// to its end before the dispatcher takes the next request, so a flow has the module to itself.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

#include "dispatcher/context.hpp"

namespace tamsor::dispatcher::flow {

// Every flow logs as the task that runs it.
inline constexpr std::string_view T = CORE_TASK_TARGET;

// SetTemplate's parameter: the slot in the low half, the high half set (no duplicate check).
inline constexpr std::uint32_t SET_TEMPLATE_FLAGS = 0xFFFF0000;

template <class K>
std::unexpected<DispatcherError> fail(K kind) {
    return std::unexpected(DispatcherError(std::move(kind)));
}

// Sync loads and uploads hold thousands of short-lived templates. glibc keeps the chunks they
// leave behind inside its arenas, resident for the life of the process; once such work is done
// they go back to the system.
inline void release_free_memory() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

// Something got done (a request answered, a step of a long flow): the systemd watchdog counts
// the dispatcher as getting on.
inline void note_progress(Context& cx) { cx.vitals->last_progress = cx.settings.clock(); }

// A wait that ends by itself within its own bound (a finger wait, an upload step): however long
// it takes, the dispatcher is not stuck while inside it, and its end is progress.
class BoundedWait {
  public:
    explicit BoundedWait(Context& cx) : cx_(cx) { ++cx_.vitals->bounded_waits; }
    ~BoundedWait() {
        --cx_.vitals->bounded_waits;
        note_progress(cx_);
    }
    BoundedWait(const BoundedWait&) = delete;
    BoundedWait& operator=(const BoundedWait&) = delete;

  private:
    Context& cx_;
};

// Counts a module exchange towards the transport-error budget: a failure that is the line's
// (no answer, an I/O error) adds one and is logged as `warn_line`; anything else resets it.
void count_transport(Context& cx, bool transport_failed, std::string_view warn_line);

// One module command; a failure becomes `DeviceError`. A capture forgets the previous one.
boost::asio::awaitable<Outcome<std::uint32_t>> command(Context& cx, protocol::Command command,
                                                       std::uint32_t parameter);

// identify.cpp: identification (1:N), verification (1:1), the finger waits, the light and the
// security level.
boost::asio::awaitable<void> set_led(Context& cx, bool on);
boost::asio::awaitable<Outcome<void>> set_security_level(Context& cx, std::uint8_t level);
// The enrollment's wait for a finger pressed or lifted (no events).
boost::asio::awaitable<Outcome<void>> wait_for_finger(Context& cx, FingerState wanted,
                                                      std::chrono::milliseconds timeout,
                                                      std::uint8_t step, std::string_view what);
boost::asio::awaitable<DispatchResult> identify_once(Context& cx, SecurityLevel security_level);
boost::asio::awaitable<DispatchResult> verify_user(Context& cx, const UserId& user_id,
                                                   SecurityLevel security_level);
boost::asio::awaitable<DispatchResult> verify_last_capture(Context& cx, const UserId& user_id,
                                                           SecurityLevel security_level);

// enroll.cpp: three captures into the lowest free slot, or a badge holder's stored template.
boost::asio::awaitable<Outcome<SlotPosition>> enroll_user(Context& cx, const UserId& user_id);
boost::asio::awaitable<Outcome<SlotPosition>> enroll_by_badge(Context& cx, const std::string& badge,
                                                              const std::string& contract);

// reconcile.cpp: the deletions, the template read and the store-driven upload lists (with the
// chip audit for `load_reconcile`).
boost::asio::awaitable<Outcome<void>> delete_slot(Context& cx, SlotPosition position);
boost::asio::awaitable<DispatchResult> delete_by_user(Context& cx, const UserId& user_id);
boost::asio::awaitable<DispatchResult> delete_all(Context& cx);
boost::asio::awaitable<DispatchResult> get_template(Context& cx, SlotPosition position);
// apply.cpp: the store-driven upload lists. `load_sync_from_storage` reads the whole store;
// `load_changes` only what a change feed named.
boost::asio::awaitable<Outcome<std::vector<SyncEntry>>> load_sync_from_storage(Context& cx,
                                                                               bool allow_unmapped);
boost::asio::awaitable<Outcome<std::vector<SyncEntry>>> load_changes(Context& cx,
                                                                     std::vector<PersonChange> people);
boost::asio::awaitable<Outcome<std::vector<SyncEntry>>> load_reconcile(Context& cx,
                                                                       bool allow_unmapped);

// sync.cpp: the template upload, one entry per step, so that requests are served between two
// writes. `begin_sync` refuses a second upload while one runs. Entries of `UploadSource::Store`
// name the person their slot was mapped to when they were planned.
void begin_sync(Context& cx, SyncState& sync, std::vector<SyncEntry> entries, ReplySender reply,
                UploadSource source);
boost::asio::awaitable<void> do_sync_step(Context& cx, SyncState& sync);

}  // namespace tamsor::dispatcher::flow
