// What systemd learns of the service (Type=notify): READY=1 once requests are served, STATUS=
// lines, STOPPING=1 at the end, and WATCHDOG=1 every half interval while the loop runs and the
// dispatcher is getting on. Nothing at all without NOTIFY_SOCKET.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/config.hpp"
#include "dispatcher/vitals.hpp"
#include "storage/enrollment_store.hpp"

namespace tamsor::app {

using NotifyClock = std::chrono::steady_clock;

// Whether the dispatcher counts as alive for the watchdog: it got something done within the
// interval, or it is inside a wait that ends by itself (a finger wait, an upload step, the wait
// for the next request). A module that stays silent inside one request is neither.
bool dispatcher_alive(NotifyClock::time_point last_progress, bool in_bounded_wait,
                      NotifyClock::time_point now, NotifyClock::duration interval);

// "auditing 1200/3000 slots" while the chip audit runs, "serving, 1234/3000 slots" once
// requests are served; nothing before either.
std::optional<std::string> status_text(std::optional<std::uint32_t> auditing, bool serving,
                                       std::size_t enrolled);

class SystemdNotifier {
  public:
    SystemdNotifier(const boost::asio::any_io_executor& executor, NotifySettings settings);

    bool enabled() const { return settings_.socket; }
    // The broker has acknowledged the subscriptions: requests are served from now on.
    void ready();
    void stopping();

    // STATUS= whenever the text changes (looked at every second) and the watchdog; runs until
    // the process ends. Returns at once when systemd does not listen.
    boost::asio::awaitable<void> run(std::shared_ptr<const dispatcher::Vitals> vitals,
                                     std::shared_ptr<storage::EnrollmentStore> storage);

  private:
    boost::asio::awaitable<void> report_status(std::shared_ptr<const dispatcher::Vitals> vitals,
                                               std::shared_ptr<storage::EnrollmentStore> storage);
    boost::asio::awaitable<void> feed_watchdog(std::shared_ptr<const dispatcher::Vitals> vitals,
                                               NotifyClock::duration interval);
    void send(std::string_view state) const;

    NotifySettings settings_;
    bool serving_ = false;
    // Cut short by `ready`, so that the first "serving" line does not wait for the next look.
    boost::asio::steady_timer status_due_;
};

}  // namespace tamsor::app
