// The template upload: a list of templates written into their slots one per loop iteration, so
// that requests are served between two writes.
#include <limits>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "dispatcher/core_task.hpp"
#include "dispatcher/flow.hpp"

namespace tamsor::dispatcher {

using boost::asio::awaitable;
using log::kv;

namespace {
using flow::T;
// SetTemplate's parameter: the slot in the low half, the high half set (no duplicate check).
constexpr std::uint32_t SET_TEMPLATE_FLAGS = 0xFFFF0000;
}  // namespace

void DispatcherTask::begin_sync(std::vector<SyncEntry> entries, ReplySender reply) {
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
    events.send(ev::SyncProgress{0, sync.total});
}

awaitable<void> DispatcherTask::do_sync_step() {
    if (sync.queue.empty()) co_return;
    SyncEntry entry = std::move(sync.queue.front());
    sync.queue.pop_front();

    auto written = co_await module->execute_with_data(
        protocol::Command::SetTemplate, SET_TEMPLATE_FLAGS | entry.position,
        std::span<const std::uint8_t>(entry.template_));
    if (!written && written.error().is_transport()) {
        if (consecutive_transport_errors != std::numeric_limits<std::uint32_t>::max())
            ++consecutive_transport_errors;
        TLOG_WARN(T, "consecutive transport error (in sync)",
                  kv("count", consecutive_transport_errors), kv("budget", TRANSPORT_ERROR_BUDGET));
    } else {
        consecutive_transport_errors = 0;
    }
    if (!written) {
        TLOG_WARN(T, "sync: SetTemplate failed", kv("position", entry.position),
                  kv("error", written.error().message()));
        sync.failed.push_back(entry.position);
    }
    events.send(ev::SyncProgress{sync.total - sync.queue.size(), sync.total});

    if (!sync.queue.empty()) co_return;
    if (sync.reply) {
        ReplySender reply = std::move(*sync.reply);
        sync.reply.reset();
        // Nobody waits for the start-up upload (nor for one whose caller gave up): its end and
        // the slots left empty would otherwise be told to no one.
        if (reply.receiver_gone()) log_unwaited_end();
        reply.send(resp::SyncComplete{sync.total, std::move(sync.failed)});
        sync.failed.clear();
    }
    flow::release_free_memory();
}

void DispatcherTask::log_unwaited_end() const {
    if (sync.failed.empty()) {
        TLOG_INFO(T, "sync: upload finished", kv("total", sync.total));
        return;
    }
    TLOG_WARN(T, "sync: upload finished with failures",
              kv("failed", fmt::format("[{}]", fmt::join(sync.failed, ", "))),
              kv("total", sync.total));
}

}  // namespace tamsor::dispatcher
