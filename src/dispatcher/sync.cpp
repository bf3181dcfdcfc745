// The template upload: a list of templates written into their slots one per loop iteration, so
// that requests are served between two writes.
#include <limits>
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

    auto written = co_await cx.module->execute_with_data(
        protocol::Command::SetTemplate, SET_TEMPLATE_FLAGS | entry.position,
        std::span<const std::uint8_t>(entry.template_));
    if (!written && written.error().is_transport()) {
        if (cx.vitals->consecutive_transport_errors != std::numeric_limits<std::uint32_t>::max())
            ++cx.vitals->consecutive_transport_errors;
        TLOG_WARN(T, "consecutive transport error (in sync)",
                  kv("count", cx.vitals->consecutive_transport_errors),
                  kv("budget", TRANSPORT_ERROR_BUDGET));
    } else {
        cx.vitals->consecutive_transport_errors = 0;
    }
    if (!written) {
        TLOG_WARN(T, "sync: SetTemplate failed", kv("position", entry.position),
                  kv("error", written.error().message()));
        sync.failed.push_back(entry.position);
    }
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
