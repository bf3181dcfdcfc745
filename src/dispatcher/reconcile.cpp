// Keeping module, enrollment store and shared template store in step: the store-driven upload
// lists, the chip audit, and the deletions and template read.
#include <set>
#include <utility>

#include "common/log.hpp"
#include "dispatcher/flow.hpp"

namespace tamsor::dispatcher::flow {

using boost::asio::awaitable;
using log::kv;
using protocol::Command;
using protocol::NackError;

awaitable<Outcome<void>> delete_slot(Context& cx, SlotPosition position) {
    auto deleted = co_await cx.module->execute(Command::DeleteId, position);
    if (!deleted) {
        // The slot is already empty: the store row is what is left to remove.
        if (!deleted.error().is_nack(NackError::Kind::IsNotUsed))
            co_return fail(err::DeviceError{std::move(deleted.error())});
        TLOG_WARN(T, "device reports slot not in use; clearing storage anyway",
                  kv("position", position));
    }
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

awaitable<DispatchResult> get_template(Context& cx, SlotPosition position) {
    auto data =
        co_await cx.module->execute_read_data(Command::GetTemplate, position, TEMPLATE_PACKET_LEN);
    if (!data) co_return fail(err::DeviceError{std::move(data.error())});
    co_return resp::Template{position, std::move(data->payload)};
}

namespace {
awaitable<Outcome<std::vector<SyncEntry>>> load_sync_from_local_storage(Context& cx) {
    auto rows = co_await cx.storage->list();
    if (!rows) co_return fail(err::StorageError{std::move(rows.error())});
    std::vector<SyncEntry> entries;
    std::size_t skipped = 0;
    for (auto& row : *rows) {
        if (row.template_)
            entries.push_back(SyncEntry{row.position, std::move(*row.template_), row.user_id});
        else
            ++skipped;
    }
    if (skipped != 0)
        TLOG_WARN(T, "sync_from_storage: some rows had no template; skipping",
                  kv("skipped", skipped));
    co_return entries;
}

awaitable<Outcome<void>> remove_row(Context& cx, const storage::Enrollment& row) {
    auto deleted = co_await delete_slot(cx, row.position);
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    auto removed = co_await cx.storage->delete_by_user(row.user_id);
    if (!removed) co_return fail(err::StorageError{std::move(removed.error())});
    co_return Outcome<void>{};
}
}  // namespace

awaitable<Outcome<std::vector<SyncEntry>>> load_sync_from_storage(Context& cx,
                                                                  bool allow_unmapped) {
    if (!cx.template_store) co_return co_await load_sync_from_local_storage(cx);

    auto rows = co_await cx.storage->list();
    if (!rows) co_return fail(err::StorageError{std::move(rows.error())});
    const bool empty_cabinet = rows->empty();
    const bool load_unmapped = allow_unmapped || empty_cabinet;
    // Only templates without a slot can be uploaded: the others are listed by user id alone, so
    // that thousands of templates are never held at once.
    std::set<UserId> mapped;
    for (const auto& row : *rows) mapped.insert(row.user_id);
    template_store::WantBytes unmapped = [&](const UserId& user) {
        note_progress(cx);  // the listing of thousands of templates is getting on
        return load_unmapped && !mapped.contains(user);
    };
    auto templates = co_await cx.template_store->list(unmapped);
    if (!templates) co_return fail(err::TemplateStoreError{std::move(templates.error())});
    mapped.clear();

    bool prune_by_template = !templates->empty();
    if (!prune_by_template) {
        // An empty list may be a wrong database name or a replication still on its way: never
        // a reason to wipe the cabinet.
        auto has = co_await cx.template_store->has_documents();
        if (!has) co_return fail(err::TemplateStoreError{std::move(has.error())});
        prune_by_template = *has;
        if (!*has && !empty_cabinet)
            TLOG_WARN(T,
                      "sync: template store has no documents — skipping template-based prunes "
                      "(misconfigured TAMSOR_TEMPLATES_DB? replication not caught up?)",
                      kv("enrolled", rows->size()));
    }

    // Asked for everyone at once: one bulk request instead of one per enrolled person.
    std::vector<resolver::ResolverResult<bool>> enabled;
    if (cx.resolver) {
        std::vector<UserId> users;
        users.reserve(rows->size());
        for (const auto& row : *rows) users.push_back(row.user_id);
        enabled = co_await cx.resolver->are_enabled(users);
    }
    // A person listed a moment ago has a template; only the others are asked one by one (the
    // list stops at its limit, so absence from it alone proves nothing).
    std::set<UserId> listed;
    if (prune_by_template)
        for (const auto& stored : *templates) listed.insert(stored.user_id);
    for (std::size_t i = 0; i < rows->size(); ++i) {
        const auto& row = (*rows)[i];
        note_progress(cx);
        bool remove = false;
        if (cx.resolver) {
            if (!enabled[i]) {
                TLOG_WARN(T, "sync: could not check enabled status, keeping user",
                          kv("user_id", row.user_id), kv("error", enabled[i].error().message()));
            } else if (!*enabled[i]) {
                TLOG_INFO(T, "sync: user disabled — removing from device",
                          kv("user_id", row.user_id), kv("position", row.position));
                remove = true;
            }
        }
        if (!remove && prune_by_template && !listed.contains(row.user_id)) {
            auto stored = co_await cx.template_store->get(row.user_id);
            if (!stored)
                TLOG_DEBUG(T, "sync: store error during prune check — keeping user",
                           kv("user_id", row.user_id), kv("error", stored.error().message()));
            else if (!*stored)
                remove = true;  // withdrawn from the shared store
        }
        if (remove) {
            auto removed = co_await remove_row(cx, row);
            if (!removed) co_return std::unexpected(std::move(removed.error()));
        }
    }
    listed.clear();

    std::vector<SyncEntry> entries;
    std::size_t skipped_disabled = 0;
    std::size_t skipped_unmapped = 0;
    if (load_unmapped) {
        // The templates that may get a slot: no mapping (and not one the prune just removed).
        std::vector<const template_store::StoredTemplate*> candidates;
        for (const auto& stored : *templates) {
            note_progress(cx);
            auto mapping = co_await cx.storage->get_by_user(stored.user_id);
            if (!mapping) co_return fail(err::StorageError{std::move(mapping.error())});
            if (*mapping) continue;  // the module is assumed to hold it already
            // Mapped when the list was read, removed by the prune above: not this time.
            if (stored.bytes.empty()) continue;
            candidates.push_back(&stored);
        }
        std::vector<resolver::ResolverResult<bool>> candidate_enabled;
        if (cx.resolver) {
            std::vector<UserId> users;
            users.reserve(candidates.size());
            for (const auto* stored : candidates) users.push_back(stored->user_id);
            candidate_enabled = co_await cx.resolver->are_enabled(users);
        }
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const auto& stored = *candidates[i];
            note_progress(cx);
            if (cx.resolver) {
                if (!candidate_enabled[i]) {
                    TLOG_WARN(T, "sync: could not check enabled status, skipping",
                              kv("user_id", stored.user_id),
                              kv("error", candidate_enabled[i].error().message()));
                    continue;
                }
                if (!*candidate_enabled[i]) {
                    ++skipped_disabled;
                    continue;
                }
            }
            auto slot = co_await cx.storage->find_free_slot();
            if (!slot) co_return fail(err::StorageError{std::move(slot.error())});
            if (!*slot) {
                TLOG_WARN(T, "sync: device capacity exhausted, stopping");
                break;
            }
            storage::Enrollment enrollment{stored.user_id, **slot, stored.bytes};
            auto inserted = co_await cx.storage->insert(std::move(enrollment));
            if (!inserted) co_return fail(err::StorageError{std::move(inserted.error())});
            entries.push_back(SyncEntry{**slot, stored.bytes, stored.user_id});
        }
    } else {
        for (const auto& stored : *templates) {
            auto mapping = co_await cx.storage->get_by_user(stored.user_id);
            if (!mapping) co_return fail(err::StorageError{std::move(mapping.error())});
            if (!*mapping) ++skipped_unmapped;
        }
        if (skipped_unmapped != 0)
            TLOG_INFO(T,
                      "sync: unmapped templates not loaded (startup policy — unmapped on a "
                      "non-empty cabinet means revoked, not pending)",
                      kv("skipped_unmapped", skipped_unmapped));
    }

    TLOG_INFO(T, "sync: reconciliation complete", kv("synced", entries.size()),
              kv("skipped_disabled", skipped_disabled), kv("skipped_unmapped", skipped_unmapped),
              kv("total_templates", entries.size()));
    co_return entries;
}

awaitable<Outcome<std::vector<SyncEntry>>> load_reconcile(Context& cx, bool allow_unmapped) {
    // Shown as "auditing N/3000 slots" while it runs, however it ends.
    struct Auditing {
        Vitals& vitals;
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
    for (std::uint32_t slot = 0; slot < SLOT_COUNT && chip.size() < *count; ++slot) {
        cx.vitals->auditing = slot;
        note_progress(cx);
        auto held = co_await cx.module->execute(Command::CheckEnrolled, slot);
        if (held) {
            chip.insert(static_cast<SlotPosition>(slot));
        } else if (!held.error().is_nack(NackError::Kind::InvalidPos) &&
                   !held.error().is_nack(NackError::Kind::IsNotUsed)) {
            co_return fail(err::DeviceError{std::move(held.error())});
        }
    }

    auto rows = co_await cx.storage->list();
    if (!rows) co_return fail(err::StorageError{std::move(rows.error())});
    std::set<SlotPosition> mapped;
    for (const auto& row : *rows) mapped.insert(row.position);

    std::size_t orphans_removed = 0;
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
        if (chip.contains(row.position) || queued.contains(row.position)) continue;
        std::optional<Bytes> bytes;
        if (cx.template_store) {
            auto stored = co_await cx.template_store->get(row.user_id);
            if (!stored) {
                TLOG_WARN(T, "reconcile: template fetch failed — falling back to cached copy",
                          kv("user_id", row.user_id), kv("error", stored.error().message()));
                bytes = std::move(row.template_);
            } else if (*stored) {
                bytes = std::move(**stored);
            } else {
                bytes = std::move(row.template_);
            }
        } else {
            bytes = std::move(row.template_);
        }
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
