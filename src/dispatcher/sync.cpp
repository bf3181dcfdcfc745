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

enum class Mapping : std::uint8_t { Absent, Present, Conflicting };

// What the store says about the owner an entry names: no mapping for the slot nor the user, this
// very mapping, or one that the entry contradicts (logged, as is a store that cannot answer).
// Writing one person's template into a slot mapped to someone else would make the module admit
// that finger as the other person, so a contradiction stops the entry before the module sees it.
awaitable<std::optional<Mapping>> owner_mapping(Context& cx, const SyncEntry& entry) {
    const UserId& user_id = *entry.user_id;
    auto by_slot = co_await cx.storage->get_by_position(entry.position);
    if (!by_slot) {
        TLOG_WARN(T, "sync: could not check the slot's owner", kv("position", entry.position),
                  kv("user_id", user_id), kv("error", by_slot.error().message()));
        co_return std::nullopt;
    }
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

// One entry of the upload; false when it belongs in the reply's `failed`. An entry that names
// its owner also brings the slot's mapping back: a template restored into an emptied module is
// otherwise identified as nobody and removed by the next audit.
awaitable<bool> upload_entry(Context& cx, const SyncEntry& entry) {
    if (!entry.user_id) co_return co_await write_template(cx, entry);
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
}  // namespace

void begin_sync(Context& cx, SyncState& sync, std::vector<SyncEntry> entries, ReplySender reply) {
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

    if (!co_await upload_entry(cx, entry)) sync.failed.push_back(entry.position);
    cx.vitals->sync_done = sync.total - sync.queue.size();
    cx.events.send(ev::SyncProgress{cx.vitals->sync_done, sync.total});

    if (!sync.queue.empty()) co_return;
    cx.vitals->uploading = false;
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
