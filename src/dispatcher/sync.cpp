// The template upload: a list of templates written into their slots one per loop iteration, so
// that requests are served between two writes.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "dispatcher/flow.hpp"

namespace tamsor::dispatcher::flow {

using boost::asio::awaitable;
using log::kv;

namespace {

// Nobody waits for the start-up upload (nor for one whose caller gave up): its end and the
// slots left empty would otherwise be told to no one.
void log_unwaited_end(const SyncState& sync) {
    if (sync.failed.empty()) {
        TLOG_INFO(T, "sync: upload finished", kv("total", sync.total));
        return;
    }
    TLOG_WARN(T, "sync: upload finished with failures",
              kv("failed", fmt::format("[{}]", fmt::join(sync.failed, ", "))),
              kv("total", sync.total));
}

// Writes one template into its slot; false (logged) when the module refused it or did not answer.
awaitable<bool> write_template(Context& cx, const SyncEntry& entry) {
    // The module reads a template's worth of data after SetTemplate whatever we send: anything
    // else would leave it swallowing our next commands, or take part of them as template.
    if (entry.template_.size() != TEMPLATE_SIZE) {
        TLOG_WARN(T, "sync: SetTemplate failed", kv("position", entry.position),
                  kv("error", fmt::format("template is {} bytes, a template is {} bytes",
                                          entry.template_.size(), TEMPLATE_SIZE)));
        co_return false;
    }
    auto written = co_await cx.module->execute_with_data(
        protocol::Command::SetTemplate, SET_TEMPLATE_FLAGS | entry.position,
        std::span<const std::uint8_t>(entry.template_));
    count_transport(cx, !written && written.error().is_transport(),
                    "consecutive transport error (in sync)");
    if (!written) {
        TLOG_WARN(T, "sync: SetTemplate failed", kv("position", entry.position),
                  kv("error", written.error().message()));
        co_return false;
    }
    co_return true;
}

// The slot's mapping from the store's memory copy; an error (logged) when the store cannot say.
awaitable<storage::StoreResult<std::optional<storage::Enrollment>>> slot_owner(
    Context& cx, const SyncEntry& entry) {
    auto by_slot = co_await cx.storage->get_by_position(entry.position);
    if (!by_slot)
        TLOG_WARN(T, "sync: could not check the slot's owner", kv("position", entry.position),
                  kv("error", by_slot.error().message()));
    co_return by_slot;
}

// A store-planned entry: its slot was mapped to its person when it was queued. Deleted, or
// deleted and enrolled to someone else, while the upload waited: writing now would make the
// module admit the planned person's finger as whoever holds the slot. The mapping when it is
// still theirs.
awaitable<std::optional<storage::Enrollment>> still_planned_owner(Context& cx, const SyncEntry& entry) {
    auto owner = co_await slot_owner(cx, entry);
    if (!owner) co_return std::nullopt;
    if (*owner && entry.user_id && (*owner)->user_id == *entry.user_id) co_return std::move(*owner);
    std::string now = "(free)";
    if (*owner) now = (*owner)->user_id;
    TLOG_WARN(T, "sync: slot changed owner while queued", kv("position", entry.position),
              kv("planned", *entry.user_id), kv("owner", now));
    co_return std::nullopt;
}

// The slot now holds the entry's template: what the mapping says it holds follows (its copy, or
// the revision of a mapping without one), so that the next pass finds nothing to do. A failure
// here costs one more upload of the same template later, never a wrong one.
awaitable<void> record_held(Context& cx, const storage::Enrollment& mapping, const SyncEntry& entry) {
    storage::StoreResult<void> recorded;
    if (mapping.template_) {
        if (*mapping.template_ == entry.template_) co_return;
        recorded = co_await cx.storage->replace_copy(mapping.user_id, entry.template_);
    } else {
        if (entry.revision.empty()) co_return;
        std::vector<std::pair<UserId, std::string>> held{{mapping.user_id, entry.revision}};
        recorded = co_await cx.storage->note_revisions(std::move(held));
    }
    if (!recorded)
        TLOG_WARN(T, "sync: could not record the slot's template", kv("position", entry.position),
                  kv("user_id", mapping.user_id), kv("error", recorded.error().message()));
}

// An entry that names no owner, for a slot that has one, may only put that owner's own template
// back (a module that lost its templates, restored from a backup whose owners are unknown):
// anything else would make the module admit another finger as the slot's owner.
awaitable<bool> owners_own_template(Context& cx, const SyncEntry& entry) {
    auto owner = co_await slot_owner(cx, entry);
    if (!owner) co_return false;
    if (!*owner) co_return true;
    const storage::Enrollment& mapping = **owner;
    bool same = mapping.template_ == entry.template_;
    if (!same && cx.template_store) {
        auto stored = co_await cx.template_store->get(mapping.user_id);
        same = stored && *stored && **stored == entry.template_;
    }
    if (!same)
        TLOG_WARN(T, "sync: slot belongs to someone else", kv("position", entry.position),
                  kv("owner", mapping.user_id));
    co_return same;
}

enum class Mapping : std::uint8_t { Absent, Present, Conflicting };

// What the store says about the owner an entry names: no mapping for the slot nor the user, this
// very mapping, or one that the entry contradicts (logged, as is a store that cannot answer).
// Writing one person's template into a slot mapped to someone else would make the module admit
// that finger as the other person, so a contradiction stops the entry before the module sees it.
awaitable<std::optional<Mapping>> owner_mapping(Context& cx, const SyncEntry& entry) {
    const UserId& user_id = *entry.user_id;
    auto by_slot = co_await slot_owner(cx, entry);
    if (!by_slot) co_return std::nullopt;
    if (*by_slot) {
        if ((*by_slot)->user_id == user_id) co_return Mapping::Present;
        TLOG_WARN(T, "sync: slot belongs to someone else", kv("position", entry.position),
                  kv("user_id", user_id), kv("owner", (*by_slot)->user_id));
        co_return Mapping::Conflicting;
    }
    // The slot is free. A person has one slot: one mapped to another slot is not moved here.
    auto by_user = co_await cx.storage->get_by_user(user_id);
    if (!by_user) {
        TLOG_WARN(T, "sync: could not check the slot's owner", kv("position", entry.position),
                  kv("user_id", user_id), kv("error", by_user.error().message()));
        co_return std::nullopt;
    }
    if (*by_user) {
        TLOG_WARN(T, "sync: slot belongs to someone else", kv("position", entry.position),
                  kv("user_id", user_id), kv("mapped_to", (*by_user)->position));
        co_return Mapping::Conflicting;
    }
    co_return Mapping::Absent;
}

// One entry of a caller's list; false when it belongs in the reply's `failed`. An entry that
// names its owner also brings the slot's mapping back: a template restored into an emptied
// module is otherwise identified as nobody and removed by the next audit.
awaitable<bool> upload_caller_entry(Context& cx, const SyncEntry& entry) {
    if (!entry.user_id) {
        const bool owners_own = co_await owners_own_template(cx, entry);
        if (!owners_own) co_return false;
        const bool written = co_await write_template(cx, entry);
        co_return written;
    }
    auto mapping = co_await owner_mapping(cx, entry);
    if (!mapping || *mapping == Mapping::Conflicting) co_return false;
    if (!co_await write_template(cx, entry)) co_return false;
    if (*mapping == Mapping::Present) co_return true;
    // Flows run one at a time, so nothing of this service maps the slot or the user between the
    // check and here; an insert refused all the same (another writer of the store) is reported
    // and leaves that writer's mapping as it is.
    // Named, not a braced temporary inside co_await (DEVELOPERS.md, compiler pitfalls).
    storage::Enrollment owner{*entry.user_id, entry.position, std::nullopt};
    auto inserted = co_await cx.storage->insert(std::move(owner));
    if (!inserted) {
        TLOG_WARN(T, "sync: could not record the slot's owner", kv("position", entry.position),
                  kv("user_id", *entry.user_id), kv("error", inserted.error().message()));
        co_return false;
    }
    co_return true;
}

// One entry of the store's own list; false when it belongs in the reply's `failed`. The results
// are named: g++ 12 miscompiles a coroutine that awaits in a condition and then returns an
// awaited value (the inner frame is read from the wrong place).
awaitable<bool> upload_planned_entry(Context& cx, const SyncEntry& entry) {
    auto owner = co_await still_planned_owner(cx, entry);
    if (!owner) co_return false;
    const bool written = co_await write_template(cx, entry);
    if (!written) co_return false;
    co_await record_held(cx, *owner, entry);
    co_return true;
}
}  // namespace

void begin_sync(Context& cx, SyncState& sync, std::vector<SyncEntry> entries, ReplySender reply,
                UploadSource source) {
    if (sync.reply) {
        reply.send(std::unexpected(DispatcherError(err::AlreadySyncing{})));
        return;
    }
    if (entries.empty()) {
        reply.send(resp::SyncComplete{0, {}});
        return;
    }
    sync.queue.assign(std::make_move_iterator(entries.begin()),
                      std::make_move_iterator(entries.end()));
    sync.source = source;
    sync.total = sync.queue.size();
    sync.failed.clear();
    sync.reply.emplace(std::move(reply));
    cx.vitals->uploading = true;
    cx.vitals->sync_done = 0;
    cx.vitals->sync_total = sync.total;
    cx.events.send(ev::SyncProgress{0, sync.total});
}

awaitable<void> do_sync_step(Context& cx, SyncState& sync) {
    if (sync.queue.empty()) co_return;
    BoundedWait step(cx);
    SyncEntry entry = std::move(sync.queue.front());
    sync.queue.pop_front();

    bool written = false;
    if (sync.source == UploadSource::Caller)
        written = co_await upload_caller_entry(cx, entry);
    else
        written = co_await upload_planned_entry(cx, entry);
    if (!written) sync.failed.push_back(entry.position);
    cx.vitals->sync_done = sync.total - sync.queue.size();
    cx.events.send(ev::SyncProgress{cx.vitals->sync_done, sync.total});

    if (!sync.queue.empty()) co_return;
    cx.vitals->uploading = false;
    cx.events.send(ev::UploadEnded{sync.total, sync.failed.size()});
    if (sync.reply) {
        ReplySender reply = std::move(*sync.reply);
        sync.reply.reset();
        if (reply.receiver_gone()) log_unwaited_end(sync);
        reply.send(resp::SyncComplete{sync.total, std::move(sync.failed)});
        sync.failed.clear();
    }
    release_free_memory();
}

}  // namespace tamsor::dispatcher::flow
