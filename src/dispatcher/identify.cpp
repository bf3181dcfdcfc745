// Identification (1:N), verification (1:1), the finger waits and the security level overrides.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "common/log.hpp"
#include "common/sleep.hpp"
#include "dispatcher/flow.hpp"

namespace tamsor::dispatcher::flow {

using boost::asio::awaitable;
using log::kv;
using protocol::Command;
using protocol::NackError;

namespace {

// A capture problem worth a silent retry: the finger slipped off or the image was poor.
bool is_transient(const DispatcherError& error) {
    return error.is_device_nack(NackError::Kind::FingerIsNotPressed) ||
           error.is_device_nack(NackError::Kind::BadFinger);
}

bool valid_level(std::uint8_t level) {
    return level >= 1 && level <= 5;
}

}  // namespace

// Each identify and verify wraps its capture loop in one call with true and one with false; the
// lamp is off again before events are sent or the security level is put back.
awaitable<void> set_led(Context& cx, bool on) {
    // The light is a courtesy: its failure never changes a request's answer.
    (void)co_await command(cx, Command::CmosLed, on ? 1 : 0);
}

namespace {
// Polls IsPressFinger until the finger state matches `wanted` or the deadline passes. The caller
// chooses the error a timeout reports, so one loop serves capture waits (CaptureTimeout) and
// enrollment waits (EnrollTimeout).
awaitable<Outcome<void>> poll_finger(Context& cx, FingerState wanted,
                                     std::chrono::milliseconds timeout, bool announce,
                                     DispatcherError on_timeout) {
    BoundedWait waiting(cx);
    // The deadline is fixed once from the settings clock, so time spent in commands counts against
    // the timeout, not only the sleeps.
    const auto deadline = cx.settings.clock() + timeout;
    for (;;) {
        // Checked before every poll, so a requester who has gone ends the wait with ReplyCancelled
        // within about one poll interval.
        if (cx.current_reply && cx.current_reply->receiver_gone())
            co_return fail(err::ReplyCancelled{});
        auto r = co_await command(cx, Command::IsPressFinger, 0);
        if (!r) co_return std::unexpected(std::move(r.error()));
        // A device answer of 0 means pressed; any other value is taken as lifted.
        const bool pressed = *r == 0;
        if (pressed == (wanted == FingerState::Pressed)) {
            if (announce) cx.events.send(ev::FingerTouched{});
            co_return Outcome<void>{};
        }
        // The deadline is checked only after a poll that did not match, so even a zero timeout
        // makes one poll. A poll begun just before the deadline may still succeed past it.
        if (cx.settings.clock() >= deadline) co_return std::unexpected(std::move(on_timeout));
        co_await sleep_for(cx.settings.finger_poll_interval);
    }
}

// The identify/verify wait: it announces FingerTouched on a press and times out with
// CaptureTimeout.
awaitable<Outcome<void>> wait_for_press(Context& cx, std::chrono::milliseconds timeout) {
    return poll_finger(cx, FingerState::Pressed, timeout, true, err::CaptureTimeout{});
}
}  // namespace

// The enrollment wait: it sends no event, and its timeout names the step and the finger state
// waited for.
awaitable<Outcome<void>> wait_for_finger(Context& cx, FingerState wanted,
                                         std::chrono::milliseconds timeout, std::uint8_t step,
                                         std::string_view what) {
    return poll_finger(cx, wanted, timeout, false, err::EnrollTimeout{step, std::string(what)});
}

awaitable<Outcome<void>> set_security_level(Context& cx, std::uint8_t level) {
    auto r = co_await command(cx, Command::SetSecurityLevel, level);
    if (!r) co_return std::unexpected(std::move(r.error()));
    // The cached level changes only after the device accepted the command, so a failed set leaves
    // cache and device agreeing.
    cx.vitals->security_level = level;
    co_return Outcome<void>{};
}

namespace {
// Yields nullopt when nothing was changed (no override, or the device is already at that level),
// or the level to restore afterwards. It fails only for a level outside 1 to 5 or a refused set,
// and in both cases the device level is unchanged.
awaitable<Outcome<std::optional<std::uint8_t>>> apply_security_override(Context& cx,
                                                                        SecurityLevel requested) {
    if (!requested) co_return std::nullopt;
    if (!valid_level(*requested)) co_return fail(err::InvalidSecurityLevel{*requested});
    // Asking for the current level sends no command, so nothing is restored later.
    if (*requested == cx.vitals->security_level) co_return std::nullopt;
    const std::uint8_t previous = cx.vitals->security_level;
    auto set = co_await set_security_level(cx, *requested);
    if (!set) co_return std::unexpected(std::move(set.error()));
    co_return previous;
}

// A failed restore is only logged: the request's answer stands, and the cached level keeps the
// override value.
awaitable<void> restore_security_level(Context& cx, std::optional<std::uint8_t> previous) {
    if (!previous) co_return;
    auto r = co_await set_security_level(cx, *previous);
    if (!r)
        TLOG_WARN(T, "failed to restore security level after override", kv("level", *previous),
                  kv("error", r.error().message()));
}

// One capture and one 1:N search. IdentifyFailed and DbIsEmpty become an Unidentified answer
// rather than an error, which lets identify_once retry them silently.
awaitable<DispatchResult> identify_once_attempt(Context& cx) {
    auto captured = co_await command(cx, Command::Capture, 0);
    if (!captured) co_return std::unexpected(std::move(captured.error()));
    // Stamped right after a successful capture and before the search, so verify_last_capture can
    // reuse this image even when no match was found.
    cx.last_capture = cx.settings.clock();

    auto matched = co_await command(cx, Command::Identify, 0);
    if (!matched) {
        if (matched.error().is_device_nack(NackError::Kind::IdentifyFailed) ||
            matched.error().is_device_nack(NackError::Kind::DbIsEmpty))
            co_return resp::Unidentified{};
        co_return std::unexpected(std::move(matched.error()));
    }
    const std::uint32_t slot = *matched;
    // A slot number the device should never return is reported as NotEnrolled without touching
    // storage.
    if (slot >= SLOT_COUNT) {
        TLOG_WARN(T, "identify returned out-of-range slot", kv("slot_id", slot));
        co_return fail(err::NotEnrolled{});
    }
    const auto position = static_cast<SlotPosition>(slot);
    auto mapping = co_await cx.storage->get_by_position(position);
    if (!mapping) co_return fail(err::StorageError{std::move(mapping.error())});
    // A device match with no storage row is answered as no match, not as an error.
    if (!*mapping) {
        TLOG_WARN(T, "device matched a slot we have no storage row for", kv("slot", position));
        co_return resp::Unidentified{};
    }
    co_return resp::Identified{std::move((*mapping)->user_id), position};
}
}  // namespace

awaitable<DispatchResult> identify_once(Context& cx, SecurityLevel security_level) {
    // If this fails, nothing was changed on the device and the lamp stays off. Past this point
    // every path reaches the lamp-off and restore below.
    auto previous = co_await apply_security_override(cx, security_level);
    if (!previous) co_return std::unexpected(std::move(previous.error()));
    co_await set_led(cx, true);

    // Counts silent retries. With read_retries = 2: attempt 1 fails (0 < 2, retry), attempt 2
    // fails (1 < 2, retry), attempt 3 fails (2 < 2 is false), so its result is returned after
    // three attempts in all.
    std::uint8_t retries_used = 0;
    DispatchResult result = resp::Unidentified{};
    for (;;) {
        auto pressed = co_await wait_for_press(
            cx, retries_used == 0 ? cx.settings.press_timeout : cx.settings.retry_press_timeout);
        // A press timeout or cancellation ends the loop at once; it never uses a retry.
        if (!pressed) {
            result = std::unexpected(std::move(pressed.error()));
            break;
        }
        result = co_await identify_once_attempt(cx);
        // A no-match and a transient capture error share one retry budget; once it is spent, the
        // last attempt's result stands as is.
        if (retries_used < cx.settings.read_retries) {
            if (result && std::holds_alternative<resp::Unidentified>(*result)) {
                ++retries_used;
                TLOG_DEBUG(T, "identify: no match; silent retry", kv("retries_used", retries_used),
                           kv("max_retries", cx.settings.read_retries));
                continue;
            }
            if (!result && is_transient(result.error())) {
                ++retries_used;
                TLOG_DEBUG(T, "identify: transient; silent retry", kv("retries_used", retries_used),
                           kv("max_retries", cx.settings.read_retries),
                           kv("error", result.error().message()));
                continue;
            }
        }
        break;
    }

    // The enabled check runs once, after the retries. A disabled user's match is turned into
    // Unidentified, so the Unidentified event is sent for them below.
    if (result && cx.resolver) {
        if (auto* who = std::get_if<resp::Identified>(&*result)) {
            auto enabled = co_await cx.resolver->is_enabled(who->user_id);
            if (!enabled) {
                // A resolver outage must not lock everybody out.
                TLOG_WARN(T, "identify: enabled check failed — keeping match",
                          kv("user_id", who->user_id), kv("error", enabled.error().message()));
            } else if (!*enabled) {
                TLOG_INFO(T, "identify: user disabled — rejecting", kv("user_id", who->user_id),
                          kv("position", who->position));
                result = resp::Unidentified{};
            }
        }
    }

    co_await set_led(cx, false);
    co_await restore_security_level(cx, *previous);

    // A fetched user document rides along with Identified; a failed fetch still sends the event,
    // without it. A CaptureTimeout also sends Unidentified. Other errors send no event.
    if (result) {
        if (auto* who = std::get_if<resp::Identified>(&*result)) {
            std::optional<json::Json> user;
            if (cx.resolver) {
                auto doc = co_await cx.resolver->fetch_user_doc(who->user_id);
                if (doc)
                    user = std::move(*doc);
                else
                    TLOG_WARN(T, "failed to fetch user doc for identified event",
                              kv("error", doc.error().message()));
            }
            cx.events.send(ev::Identified{who->user_id, who->position, std::move(user)});
        } else if (std::holds_alternative<resp::Unidentified>(*result)) {
            cx.events.send(ev::Unidentified{});
        }
    } else if (result.error().is<err::CaptureTimeout>()) {
        cx.events.send(ev::Unidentified{});
    }
    co_return result;
}

namespace {
// Unlike identify, a device VerifyFailed refusal counts as retry-worthy alongside the transient
// capture errors; a press timeout returns at once.
awaitable<DispatchResult> verify_capture_loop(Context& cx, SlotPosition slot) {
    std::uint8_t retries_used = 0;
    for (;;) {
        auto pressed = co_await wait_for_press(
            cx, retries_used == 0 ? cx.settings.press_timeout : cx.settings.retry_press_timeout);
        if (!pressed) co_return std::unexpected(std::move(pressed.error()));

        // Starts as Verified and is overwritten only when capture or verify fails.
        DispatchResult result = resp::Verified{};
        auto captured = co_await command(cx, Command::Capture, 0);
        if (!captured) {
            result = std::unexpected(std::move(captured.error()));
        } else {
            cx.last_capture = cx.settings.clock();
            auto verified = co_await command(cx, Command::Verify, slot);
            if (!verified) {
                if (verified.error().is_device_nack(NackError::Kind::VerifyFailed))
                    result = fail(err::VerifyFailed{});
                else
                    result = std::unexpected(std::move(verified.error()));
            }
        }
        if (!result && retries_used < cx.settings.read_retries &&
            (result.error().is<err::VerifyFailed>() || is_transient(result.error()))) {
            ++retries_used;
            TLOG_DEBUG(T, "verify: transient; silent retry", kv("retries_used", retries_used),
                       kv("max_retries", cx.settings.read_retries),
                       kv("error", result.error().message()));
            continue;
        }
        co_return result;
    }
}
}  // namespace

// The mapping is read before the override, so an unknown user or a storage failure never touches
// the device level or the lamp.
awaitable<DispatchResult> verify_user(Context& cx, const UserId& user_id,
                                      SecurityLevel security_level) {
    auto mapping = co_await cx.storage->get_by_user(user_id);
    if (!mapping) co_return fail(err::StorageError{std::move(mapping.error())});
    if (!*mapping) co_return fail(err::NotEnrolled{});
    const SlotPosition slot = (*mapping)->position;

    auto previous = co_await apply_security_override(cx, security_level);
    if (!previous) co_return std::unexpected(std::move(previous.error()));
    co_await set_led(cx, true);
    DispatchResult result = co_await verify_capture_loop(cx, slot);
    co_await set_led(cx, false);
    co_await restore_security_level(cx, *previous);
    co_return result;
}

// Takes no new capture and leaves the lamp alone: it matches the device's last captured image
// against the user's slot.
awaitable<DispatchResult> verify_last_capture(Context& cx, const UserId& user_id,
                                              SecurityLevel security_level) {
    // Exactly the window's age still counts as fresh.
    if (!cx.last_capture ||
        cx.settings.clock() - *cx.last_capture > cx.settings.capture_reuse_window)
        co_return fail(err::StaleCapture{});
    auto mapping = co_await cx.storage->get_by_user(user_id);
    if (!mapping) co_return fail(err::StorageError{std::move(mapping.error())});
    if (!*mapping) co_return fail(err::NotEnrolled{});
    // An error from here on returns before last_capture is cleared, so the capture stays reusable.
    auto previous = co_await apply_security_override(cx, security_level);
    if (!previous) co_return std::unexpected(std::move(previous.error()));

    DispatchResult result = resp::Verified{};
    auto verified = co_await command(cx, Command::Verify, (*mapping)->position);
    if (!verified) {
        if (verified.error().is_device_nack(NackError::Kind::VerifyFailed))
            result = fail(err::VerifyFailed{});
        else
            result = std::unexpected(std::move(verified.error()));
    }
    // One capture, one reuse.
    cx.last_capture.reset();
    // last_capture has already been cleared on both outcomes, so a failed verify also uses up the
    // capture.
    co_await restore_security_level(cx, *previous);
    co_return result;
}

}  // namespace tamsor::dispatcher::flow
