#include "app/systemd.hpp"

#include <systemd/sd-daemon.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/sleep.hpp"

namespace tamsor::app {
namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "zelvo_tamsor";
constexpr std::chrono::seconds STATUS_LOOK{1};
}  // namespace

bool dispatcher_alive(NotifyClock::time_point last_progress, bool in_bounded_wait,
                      NotifyClock::time_point now, NotifyClock::duration interval) {
    return in_bounded_wait || now - last_progress <= interval;
}

std::optional<std::string> status_text(std::optional<std::uint32_t> auditing, bool serving,
                                       std::size_t enrolled) {
    if (auditing) return fmt::format("auditing {}/{} slots", *auditing, SLOT_COUNT);
    if (serving) return fmt::format("serving, {}/{} slots", enrolled, SLOT_COUNT);
    return std::nullopt;
}

SystemdNotifier::SystemdNotifier(const asio::any_io_executor& executor, NotifySettings settings)
    : settings_(settings), status_due_(executor) {}

void SystemdNotifier::send(std::string_view state) const {
    if (!settings_.socket) return;
    std::string text(state);
    // A lost notification is systemd's to notice (a missed watchdog, a start that times out);
    // the service itself goes on.
    if (int r = ::sd_notify(0, text.c_str()); r < 0)
        TLOG_DEBUG(kTarget, "sd_notify failed", log::kv("state", text), log::kv("error", -r));
}

void SystemdNotifier::ready() {
    serving_ = true;
    send("READY=1");
    status_due_.cancel();
}

void SystemdNotifier::stopping() {
    send("STOPPING=1");
}

asio::awaitable<void> SystemdNotifier::run(std::shared_ptr<const dispatcher::Vitals> vitals,
                                           std::shared_ptr<storage::EnrollmentStore> storage) {
    using namespace asio::experimental::awaitable_operators;
    if (!settings_.socket) co_return;
    if (!settings_.watchdog) {
        co_await report_status(std::move(vitals), std::move(storage));
        co_return;
    }
    TLOG_INFO(kTarget, "systemd watchdog",
              log::kv("interval_ms",
                      std::chrono::duration_cast<std::chrono::milliseconds>(*settings_.watchdog)
                          .count()));
    // Both halves of one task: an exception in either ends it, for the service to notice.
    co_await (feed_watchdog(vitals, *settings_.watchdog) &&
              report_status(vitals, std::move(storage)));
}

asio::awaitable<void> SystemdNotifier::report_status(
    std::shared_ptr<const dispatcher::Vitals> vitals,
    std::shared_ptr<storage::EnrollmentStore> storage) {
    std::optional<std::string> shown;
    for (;;) {
        std::size_t enrolled = 0;
        if (serving_ && !vitals->auditing) {
            // The enrollment store answers from memory.
            auto count = co_await storage->count();
            if (count) enrolled = *count;
        }
        auto text = status_text(vitals->auditing, serving_, enrolled);
        if (text && text != shown) {
            send("STATUS=" + *text);
            shown = std::move(text);
        }
        status_due_.expires_after(STATUS_LOOK);
        co_await status_due_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<void> SystemdNotifier::feed_watchdog(
    std::shared_ptr<const dispatcher::Vitals> vitals, NotifyClock::duration interval) {
    // Every half interval, as systemd asks, and only while the dispatcher is getting on: a
    // dispatcher stuck in one request lets the watchdog fire and systemd restart the service.
    for (;;) {
        co_await sleep_for(interval / 2);
        const bool waiting = vitals->idle || vitals->bounded_waits > 0;
        if (dispatcher_alive(vitals->last_progress, waiting, NotifyClock::now(), interval))
            send("WATCHDOG=1");
    }
}

}  // namespace tamsor::app
