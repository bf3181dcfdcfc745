// Enrollment: three captures on the module into the lowest free slot, or a template from the
// shared store written straight into a slot for a badge holder.
#include <span>
#include <utility>

#include "common/log.hpp"
#include "dispatcher/flow.hpp"

namespace tamsor::dispatcher::flow {

using boost::asio::awaitable;
using log::kv;
using protocol::Command;
using protocol::NackError;

namespace {

// Step numbers are offsets from EnrollStart: step 1 sends EnrollStart + 1 and step 3 sends
// EnrollStart + 3, while EnrollStart itself (offset 0) is sent once by enroll_user with the slot.
Command enroll_command(std::uint8_t step) {
    return static_cast<Command>(static_cast<std::uint16_t>(Command::EnrollStart) + step);
}

// Runs the three capture steps in order: wait for a press, capture, send that step's enroll
// command, then wait for a lift. Each step has its own retry budget, and the first error that is
// not retried ends the whole enrollment.
awaitable<Outcome<void>> enroll_steps(Context& cx) {
    for (std::uint8_t step = 1; step <= 3; ++step) {
        // Lifted fingers and poor images draw on the same budget.
        std::uint8_t remaining = ENROLL_STEP_ATTEMPTS;
        // Repeats the current step until `break` (step done) or a `co_return`; `continue` starts a
        // new press wait for the same step.
        for (;;) {
            cx.events.send(ev::EnrollWaiting{step});
            auto pressed = co_await wait_for_finger(
                cx, FingerState::Pressed, cx.settings.enroll_finger_timeout, step, "press");
            // A finger-wait failure ends the enrollment at once and uses none of the retry budget.
            if (!pressed) co_return std::unexpected(std::move(pressed.error()));

            auto captured = co_await command(cx, Command::Capture, 1);
            if (!captured) {
                // Only a FingerIsNotPressed nack from the device is retried; any other capture
                // failure is returned unchanged.
                if (!captured.error().is_device_nack(NackError::Kind::FingerIsNotPressed))
                    co_return std::unexpected(std::move(captured.error()));
                // Pre-decrement: with a budget of 3, the third lifted capture in one step returns
                // EnrollTimeout rather than retrying.
                if (--remaining == 0)
                    co_return fail(err::EnrollTimeout{step, "capture (finger kept lifting)"});
                TLOG_DEBUG(T, "capture: FingerIsNotPressed; retry", kv("step", step),
                           kv("remaining", remaining));
                continue;
            }

            auto enrolled = co_await command(cx, enroll_command(step), 0);
            if (enrolled) {
                cx.events.send(ev::EnrollStepComplete{step});
                // No release wait follows step 3, so the flow returns while the finger may still
                // be on the sensor.
                if (step < 3) {
                    auto released = co_await wait_for_finger(cx, FingerState::Lifted,
                                                             cx.settings.enroll_finger_timeout,
                                                             step, "release");
                    if (!released) co_return std::unexpected(std::move(released.error()));
                }
                break;
            }
            const DispatcherError& error = enrolled.error();
            // A bad image costs one attempt, sends a retry event and requires a lift before the
            // next press; running out reports BadFinger with the whole budget, not EnrollTimeout.
            if (error.is_device_nack(NackError::Kind::BadFinger)) {
                --remaining;
                cx.events.send(ev::EnrollStepRetrying{step, "bad-finger"});
                if (remaining == 0) co_return fail(err::BadFinger{ENROLL_STEP_ATTEMPTS});
                TLOG_DEBUG(T, "enroll: BadFinger; retry", kv("step", step),
                           kv("remaining", remaining));
                auto released = co_await wait_for_finger(
                    cx, FingerState::Lifted, cx.settings.enroll_finger_timeout, step, "release");
                if (!released) co_return std::unexpected(std::move(released.error()));
                continue;
            }
            if (error.is_device_nack(NackError::Kind::EnrollFailed))
                co_return fail(err::EnrollFailed{step});
            // On DuplicatedId, the nack's value is read as the slot that already holds the
            // matching template. A storage error or a missing mapping leaves `existing` empty
            // instead of failing the lookup.
            if (error.is_device_nack(NackError::Kind::DuplicatedId)) {
                const auto existing_slot = static_cast<SlotPosition>(
                    error.get<err::DeviceError>()->error.nack()->error.value);
                std::optional<UserId> existing;
                auto mapping = co_await cx.storage->get_by_position(existing_slot);
                if (mapping && *mapping) existing = (*mapping)->user_id;
                co_return fail(err::DuplicateFingerprint{existing_slot, std::move(existing)});
            }
            // Any other enroll-step error is passed on as it is.
            co_return std::unexpected(error);
        }
    }
    co_return Outcome<void>{};
}

// One person, one slot: a new enrollment first removes the old one, on the module and in the
// store (deleting the slot removes its mapping).
awaitable<Outcome<void>> remove_previous_enrollment(Context& cx, const UserId& user_id) {
    // A storage error aborts the enrollment, and a user with no mapping needs no deletion;
    // otherwise the answer is whatever delete_slot returns.
    auto previous = co_await cx.storage->get_by_user(user_id);
    if (!previous) co_return fail(err::StorageError{std::move(previous.error())});
    if (!*previous) co_return Outcome<void>{};
    TLOG_INFO(T, "re-enrolling: deleting existing", kv("user_id", user_id),
              kv("position", (*previous)->position));
    co_return co_await delete_slot(cx, (*previous)->position);
}

// Best effort: it reads the slot's template back with GetTemplate, saves it, then records the
// revision that save returned. Each failure is only logged, and the caller's enrollment stays
// successful.
awaitable<void> save_template_to_store(Context& cx, const UserId& user_id, SlotPosition slot) {
    auto data =
        co_await cx.module->execute_read_data(Command::GetTemplate, slot, TEMPLATE_PACKET_LEN);
    if (!data) {
        DispatcherError error(err::DeviceError{std::move(data.error())});
        TLOG_WARN(T, "failed to save template to shared store", kv("user_id", user_id),
                  kv("error", error.message()));
        co_return;
    }
    auto saved = co_await cx.template_store->save(user_id, data->payload);
    if (!saved) {
        DispatcherError error(err::TemplateStoreError{std::move(saved.error())});
        TLOG_WARN(T, "failed to save template to shared store", kv("user_id", user_id),
                  kv("error", error.message()));
        co_return;
    }
    TLOG_INFO(T, "template saved to shared store", kv("user_id", user_id), kv("position", slot),
              kv("len", data->payload.size()));
    // The mapping keeps no copy: the revision saved is how a later template from elsewhere is
    // told from the one in the slot.
    std::vector<std::pair<UserId, std::string>> held{{user_id, std::move(*saved)}};
    // If the revision cannot be recorded, only a warning is logged; the saved template remains in
    // the store.
    auto noted = co_await cx.storage->note_revisions(std::move(held));
    if (!noted)
        TLOG_WARN(T, "could not record the slot's template revision", kv("user_id", user_id),
                  kv("error", noted.error().message()));
}
}  // namespace

// Order matters: it drops the old enrollment, picks a free slot, clears any stray template there,
// sends EnrollStart, turns the LED on, runs the steps, turns the LED off, maps the slot and
// finally copies the template out.
awaitable<Outcome<SlotPosition>> enroll_user(Context& cx, const UserId& user_id) {
    auto removed = co_await remove_previous_enrollment(cx, user_id);
    if (!removed) co_return std::unexpected(std::move(removed.error()));

    // Two failures are kept apart: a storage error becomes StorageError, and an empty answer
    // (every slot mapped) becomes NoFreeSlot.
    auto free = co_await cx.storage->find_free_slot();
    if (!free) co_return fail(err::StorageError{std::move(free.error())});
    if (!*free) co_return fail(err::NoFreeSlot{});
    const SlotPosition slot = **free;

    // The store calls the slot free, but the module may still hold a template there (an insert
    // that lost a race, an upload to an unmapped slot, a module from another cabinet), and
    // EnrollStart refuses an occupied slot: left alone, it would block every enrollment.
    auto cleared = co_await cx.module->execute(Command::DeleteId, slot);
    // An IsNotUsed nack means the slot was already empty and the flow carries on; any other
    // failure aborts before EnrollStart.
    if (cleared)
        TLOG_INFO(T, "enroll: cleared stray template", kv("position", slot));
    else if (!cleared.error().is_nack(NackError::Kind::IsNotUsed))
        co_return fail(err::DeviceError{std::move(cleared.error())});

    auto started = co_await command(cx, Command::EnrollStart, slot);
    if (!started) co_return std::unexpected(std::move(started.error()));
    // The LED is switched off before the step result is checked, so a failed enrollment never
    // leaves it lit.
    co_await set_led(cx, true);
    auto steps = co_await enroll_steps(cx);
    co_await set_led(cx, false);
    // Nothing undoes a partial enrollment on the module.
    if (!steps) co_return std::unexpected(std::move(steps.error()));

    // A captured enrollment is mapped without template bytes, whereas the badge path stores the
    // bytes it wrote.
    storage::Enrollment enrollment{user_id, slot, std::nullopt};
    auto inserted = co_await cx.storage->insert(std::move(enrollment));
    if (!inserted) {
        if (std::holds_alternative<storage::EnrollmentStoreError::UserAlreadyEnrolled>(
                inserted.error().kind)) {
            // Another writer mapped the user meanwhile; the next reconcile removes our slot.
            TLOG_WARN(T, "race: user became enrolled during our flow; orphaned device slot",
                      kv("position", slot));
            co_return fail(err::UserAlreadyEnrolled{});
        }
        co_return fail(err::StorageError{std::move(inserted.error())});
    }
    // This runs only when a template store is configured, and only after the mapping exists.
    if (cx.template_store) co_await save_template_to_store(cx, user_id, slot);
    co_return slot;
}

awaitable<Outcome<SlotPosition>> enroll_by_badge(Context& cx, const std::string& badge,
                                                 const std::string& contract) {
    // Badge enrollment needs both the resolver and the template store; without either it fails
    // before the module is touched.
    if (!cx.resolver || !cx.template_store) co_return fail(err::ModeNotAvailable{});
    // Named, not a braced temporary inside co_await (DEVELOPERS.md, compiler pitfalls).
    resolver::ResolverInput input = resolver::BadgeInput{badge, contract};
    auto resolved = co_await cx.resolver->resolve(std::move(input));
    if (!resolved) co_return fail(err::ResolveError{std::move(resolved.error())});
    const UserId user_id = resolved->user_id;
    TLOG_INFO(T, "badge resolved", kv("user_id", user_id), kv("name", resolved->name.value_or("")));

    auto removed = co_await remove_previous_enrollment(cx, user_id);
    if (!removed) co_return std::unexpected(std::move(removed.error()));

    auto stored = co_await cx.template_store->get(user_id);
    if (!stored) co_return fail(err::TemplateStoreError{std::move(stored.error())});
    // With no stored template, the flow falls back to capturing on the module; enroll_user then
    // repeats the removal, which now finds no mapping.
    if (!*stored) co_return co_await enroll_user(cx, user_id);

    TLOG_INFO(T, "template found in shared store — syncing without capture",
              kv("user_id", user_id));
    auto free = co_await cx.storage->find_free_slot();
    if (!free) co_return fail(err::StorageError{std::move(free.error())});
    if (!*free) co_return fail(err::NoFreeSlot{});
    const SlotPosition slot = **free;
    // The parameter joins the flags and the slot, so slot 5 gives 0xFFFF0005. No stray-clear or
    // capture happens on this path.
    auto written = co_await cx.module->execute_with_data(
        Command::SetTemplate, SET_TEMPLATE_FLAGS | slot, std::span<const std::uint8_t>(**stored));
    if (!written) co_return fail(err::DeviceError{std::move(written.error())});
    storage::Enrollment enrollment{user_id, slot, std::move(**stored)};
    auto inserted = co_await cx.storage->insert(std::move(enrollment));
    // Every insert error here, whatever its kind, is returned as StorageError.
    if (!inserted) co_return fail(err::StorageError{std::move(inserted.error())});
    co_return slot;
}

}  // namespace tamsor::dispatcher::flow
