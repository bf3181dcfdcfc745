// Keeping module and enrollment store in step: the chip audit, the deletions and the template
// read.
#include <set>
#include <utility>

#include "common/log.hpp"
#include "dispatcher/flow.hpp"

namespace tamsor::dispatcher::flow {

using boost::asio::awaitable;
using log::kv;
using protocol::Command;
using protocol::NackError;

// The device slot goes first, then the store row. A device error other than IsNotUsed returns
// early, so the mapping survives and the deletion can be retried.
awaitable<Outcome<void>> delete_slot(Context& cx, SlotPosition position) {
    auto deleted = co_await cx.module->execute(Command::DeleteId, position);
    if (!deleted) {
        // The slot is already empty: the store row is what is left to remove.
        if (!deleted.error().is_nack(NackError::Kind::IsNotUsed))
            co_return fail(err::DeviceError{std::move(deleted.error())});
        TLOG_WARN(T, "device reports slot not in use; clearing storage anyway",
                  kv("position", position));
    }
    // Runs also when the slot was already empty, so a stale row is removed.
    auto removed = co_await cx.storage->delete_by_position(position);
    if (!removed) co_return fail(err::StorageError{std::move(removed.error())});
    co_return Outcome<void>{};
}

awaitable<DispatchResult> delete_by_user(Context& cx, const UserId& user_id) {
    auto mapping = co_await cx.storage->get_by_user(user_id);
    if (!mapping) co_return fail(err::StorageError{std::move(mapping.error())});
    if (!*mapping) co_return fail(err::NotEnrolled{});
    auto done = co_await delete_slot(cx, (*mapping)->position);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return resp::Ok{};
}

// DbIsEmpty is tolerated. Rows are then removed one by one; a storage failure partway leaves the
// earlier rows deleted and the later ones kept.
awaitable<DispatchResult> delete_all(Context& cx) {
    auto cleared = co_await cx.module->execute(Command::DeleteAll, 0);
    if (!cleared && !cleared.error().is_nack(NackError::Kind::DbIsEmpty))
        co_return fail(err::DeviceError{std::move(cleared.error())});
    auto rows = co_await cx.storage->list();
    if (!rows) co_return fail(err::StorageError{std::move(rows.error())});
    for (const auto& row : *rows) {
        auto removed = co_await cx.storage->delete_by_position(row.position);
        if (!removed) co_return fail(err::StorageError{std::move(removed.error())});
    }
    co_return resp::Ok{};
}

// Reads TEMPLATE_PACKET_LEN bytes of template data for the slot; device errors are wrapped as
// DeviceError.
awaitable<DispatchResult> get_template(Context& cx, SlotPosition position) {
    auto data =
        co_await cx.module->execute_read_data(Command::GetTemplate, position, TEMPLATE_PACKET_LEN);
    if (!data) co_return fail(err::DeviceError{std::move(data.error())});
    co_return resp::Template{position, std::move(data->payload)};
}

namespace {
// The template copy a person's mapping keeps, read when it is needed: the mappings were listed
// without them.
awaitable<std::optional<Bytes>> copy_of(Context& cx, const UserId& user_id) {
    // A storage error and a missing row both give nullopt, so callers treat them alike.
    auto held = co_await cx.storage->get_by_user(user_id);
    if (!held || !*held) co_return std::nullopt;
    co_return std::move((*held)->template_);
}
}  // namespace

// Starts from the uploads load_sync_from_storage queued. It then scans the chip, deletes chip
// templates with no store row, and appends an entry for each mapped slot that is empty on the
// chip. The caller uploads the returned entries.
awaitable<Outcome<std::vector<SyncEntry>>> load_reconcile(Context& cx, bool allow_unmapped) {
    // Shown as "auditing N/3000 slots" while it runs, however it ends.
    struct Auditing {
        Vitals& vitals;
        // The destructor clears the progress on every exit, errors included.
        explicit Auditing(Vitals& v) : vitals(v) { vitals.auditing = 0; }
        ~Auditing() { vitals.auditing.reset(); }
    } auditing(*cx.vitals);
    auto loaded = co_await load_sync_from_storage(cx, allow_unmapped);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    std::vector<SyncEntry> entries = std::move(*loaded);
    std::set<SlotPosition> queued;
    for (const auto& e : entries) queued.insert(e.position);

    auto count = co_await command(cx, Command::EnrollCount, 0);
    if (!count) co_return std::unexpected(std::move(count.error()));

    // Stops as soon as every template the module reported has been found.
    std::set<SlotPosition> chip;
    // Stops once as many slots as EnrollCount reported have been found. With a count of 3 and
    // templates at slots 0, 5 and 9, the scan ends after slot 9. A count that is too high scans
    // all SLOT_COUNT slots.
    for (std::uint32_t slot = 0; slot < SLOT_COUNT && chip.size() < *count; ++slot) {
        cx.vitals->auditing = slot;
        note_progress(cx);
        auto held = co_await cx.module->execute(Command::CheckEnrolled, slot);
        // InvalidPos and IsNotUsed mean the slot is empty; any other error aborts the audit.
        if (held) {
            chip.insert(static_cast<SlotPosition>(slot));
        } else if (!held.error().is_nack(NackError::Kind::InvalidPos) &&
                   !held.error().is_nack(NackError::Kind::IsNotUsed)) {
            co_return fail(err::DeviceError{std::move(held.error())});
        }
    }

    auto rows = co_await cx.storage->list_slots();
    if (!rows) co_return fail(err::StorageError{std::move(rows.error())});
    std::set<SlotPosition> mapped;
    for (const auto& row : *rows) mapped.insert(row.position);

    std::size_t orphans_removed = 0;
    // Any failure aborts, and the orphans already deleted stay deleted.
    for (SlotPosition slot : chip) {
        if (mapped.contains(slot)) continue;
        TLOG_INFO(T, "reconcile: removing orphan chip template", kv("position", slot));
        auto deleted = co_await delete_slot(cx, slot);
        if (!deleted) co_return std::unexpected(std::move(deleted.error()));
        ++orphans_removed;
    }

    std::size_t restored = 0;
    for (auto& row : *rows) {
        note_progress(cx);
        // Slots already on the chip or already queued for upload are not restored again.
        if (chip.contains(row.position) || queued.contains(row.position)) continue;
        std::optional<Bytes> bytes;
        // The shared store is preferred. The mapping's own copy is used when that store is absent,
        // fails, or holds nothing for the user.
        if (cx.template_store) {
            auto stored = co_await cx.template_store->get(row.user_id);
            if (!stored)
                TLOG_WARN(T, "reconcile: template fetch failed — falling back to cached copy",
                          kv("user_id", row.user_id), kv("error", stored.error().message()));
            else if (*stored)
                bytes = std::move(**stored);
        }
        if (!bytes) bytes = co_await copy_of(cx, row.user_id);
        // The mapping is kept and its slot stays empty on the chip.
        if (!bytes) {
            TLOG_WARN(T, "reconcile: mapping has no template anywhere — cannot restore",
                      kv("user_id", row.user_id), kv("position", row.position));
            continue;
        }
        TLOG_INFO(T, "reconcile: restoring template to chip", kv("user_id", row.user_id),
                  kv("position", row.position));
        entries.push_back(SyncEntry{row.position, std::move(*bytes), row.user_id});
        ++restored;
    }

    TLOG_INFO(T, "reconcile: chip audit complete", kv("orphans_removed", orphans_removed),
              kv("restored", restored), kv("queued", entries.size()));
    co_return entries;
}

}  // namespace tamsor::dispatcher::flow
