// The identify and enroll sessions: at most one long-running worker at a time, owned by the
// session task, started and stopped by the session commands of the ingress loop.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <deque>

#include "common/log.hpp"
#include "common/sleep.hpp"
#include "mqtt/service_side.hpp"

namespace tamsor::mqtt {
namespace asio = boost::asio;
using namespace transport;

namespace {
// Log target for every message of the session task and its workers.
constexpr const char* kTarget = "tamsor::transport::broker";

// A running worker: aborted through its cancellation slot, which stops it at its next wait.
struct Worker {
    // Its slot is handed to the spawned task in start_worker, so the single terminal emit from
    // cancel_session reaches whatever the worker is waiting on at that moment.
    asio::cancellation_signal cancel;
    // Set by run_worker however the body ends. cancel_session, the Enable check and
    // SessionQueue::active read it to tell a slot whose worker has already ended from one still
    // running.
    std::atomic<bool> finished{false};
    // run_worker reads this flag to drop the exception that the cancelled wait throws instead of
    // reporting it.
    bool aborted = false;  // the session task has stopped it
};

// The slot's contents. The worker pointer is shared by the slot, the run_worker coroutine and the
// queue's shown_ copy, so `finished` set by the worker is seen by all three.
struct Session {
    SessionKind kind;
    std::shared_ptr<Worker> worker;
};
}  // namespace

// The ingress loop never waits for the session task: commands wait here, in arrival order, and
// one pending wake-up tells the task (both run on the one loop).
class SessionQueue {
public:
    // The channel holds one buffered wake-up. A try_send while one is pending fails and is
    // dropped, which loses nothing, because pop rechecks the deque and closed_ after every wake.
    explicit SessionQueue(const asio::any_io_executor& executor) : wake_(executor, 1) {}

    // Refused once closed, which tells the sender the session task is gone. Otherwise the command
    // is appended before the wake, so pop always finds it.
    bool push(SessionCommand command) {
        if (closed_) return false;
        queue_.push_back(std::move(command));
        wake_.try_send(boost::system::error_code{});
        return true;
    }

    // Later pushes are refused, but commands already queued are still handed out by pop before it
    // returns nothing.
    void close() {
        closed_ = true;
        wake_.try_send(boost::system::error_code{});
    }

    // The next command in arrival order; nothing once closed and drained.
    asio::awaitable<std::optional<SessionCommand>> pop() {
        // The loop is needed because a wake can be stale. For example: push A, push B (one wake
        // pending), pop returns A, pop returns B, then the next pop consumes the leftover wake,
        // finds the deque empty and waits again.
        for (;;) {
            if (!queue_.empty()) {
                std::optional<SessionCommand> command(std::move(queue_.front()));
                queue_.pop_front();
                co_return command;
            }
            if (closed_) co_return std::nullopt;
            // The error code is ignored; what follows depends only on the deque and closed_.
            co_await wake_.async_receive(asio::as_tuple(asio::use_awaitable));
        }
    }

    // The session slot as the session task last set it, for `status`.
    void show(const std::optional<Session>& slot) { shown_ = slot; }
    // Reads `finished` live, so an identify session that ended on its own reads as inactive before
    // the task has shown a new slot.
    std::optional<SessionKind> active() const {
        if (!shown_ || shown_->worker->finished) return std::nullopt;
        return shown_->kind;
    }

private:
    // A copy of the task's slot that shares its worker pointer; it only changes through show.
    std::optional<Session> shown_;
    std::deque<SessionCommand> queue_;
    bool closed_ = false;
    asio::experimental::channel<void(boost::system::error_code)> wake_;
};

// These free functions wrap SessionQueue, whose definition exists only in this file.
std::shared_ptr<SessionQueue> make_session_queue(const asio::any_io_executor& executor) {
    return std::make_shared<SessionQueue>(executor);
}
bool send_session_command(SessionQueue& queue, SessionCommand command) {
    return queue.push(std::move(command));
}
void close_session_queue(SessionQueue& queue) { queue.close(); }
std::optional<SessionKind> active_session(const SessionQueue& queue) { return queue.active(); }

namespace {

// Every kind other than Identify is named "Enroll".
std::string_view kind_name(SessionKind kind) {
    return kind == SessionKind::Identify ? "Identify" : "Enroll";
}

// A worker that was stopped ends at its next wait, often by the exception of that wait: that is
// how it was meant to end. Any other exception is the worker failing, for the group to report.
asio::awaitable<void> run_worker(std::shared_ptr<Worker> worker, asio::awaitable<void> body) {
    // The exception is kept so that `finished` is set on every path before anything propagates.
    std::exception_ptr crash;
    try {
        co_await std::move(body);
    } catch (...) {
        crash = std::current_exception();
    }
    worker->finished = true;
    // An aborted worker's exception is dropped, so cancellation ends it quietly. Any other failure
    // is rethrown from the task for the group to see.
    if (crash && !worker->aborted) std::rethrow_exception(crash);
}

// Binds the worker's cancellation slot to the spawned task, then returns the shared worker for the
// caller's session slot.
std::shared_ptr<Worker> start_worker(const TaskGroup& tasks, std::string name,
                                     asio::awaitable<void> body) {
    auto worker = std::make_shared<Worker>();
    auto slot = worker->cancel.slot();
    tasks.spawn(std::move(name), run_worker(worker, std::move(body)), slot);
    return worker;
}

// Aborting a worker also ends its wait for the dispatcher's answer, which then reads as
// `DispatcherShutdown`; that must not be reported as the dispatcher going away.
asio::awaitable<bool> aborted() {
    // A non-none value means a cancellation was delivered, which here comes only from
    // cancel_session's terminal emit.
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> light_off(const dispatcher::DispatcherHandle& handle) {
    dispatcher::req::SetLed off;
    off.on = false;
    // The request result is discarded, so a failed LED request goes unnoticed.
    co_await handle.request(std::move(off));  // the answer does not matter
}

asio::awaitable<void> cancel_session(std::optional<Session>& slot,
                                     const dispatcher::DispatcherHandle& handle) {
    // Moving out of an optional leaves it engaged with a moved-from value. The explicit reset
    // leaves the slot really empty.
    std::optional<Session> session = std::move(slot);
    slot.reset();
    // Only a worker still running is aborted. `aborted` is set before the emit, so it is already
    // true however soon the worker's wait ends.
    if (session && !session->worker->finished) {
        session->worker->aborted = true;
        session->worker->cancel.emit(asio::cancellation_type::terminal);
        TLOG_INFO(kTarget, "cancelled active session", log::kv("kind", kind_name(session->kind)));
    }
    // Runs on every call, even with an empty slot or a finished worker. So a Disable with no
    // session still sends the LED off request.
    co_await light_off(handle);
}

asio::awaitable<void> identify_loop(dispatcher::DispatcherHandle handle,
                                    std::chrono::milliseconds retry_delay) {
    TLOG_INFO(kTarget, "identify loop started");
    // Ends after the first Identified or Unidentified answer. Any other successful answer and a
    // capture timeout retry at once; other errors retry after retry_delay.
    for (;;) {
        dispatcher::req::IdentifyOnce identify;
        auto result = co_await handle.request(std::move(identify));
        if (result) {
            if (auto* id = std::get_if<dispatcher::resp::Identified>(&*result)) {
                TLOG_INFO(kTarget, "identify loop: identified", log::kv("user_id", id->user_id),
                          log::kv("position", id->position));
                co_return;
            }
            if (std::holds_alternative<dispatcher::resp::Unidentified>(*result)) {
                TLOG_DEBUG(kTarget, "identify loop: unidentified");
                co_return;
            }
            // Any other successful response variant retries immediately, without a pause.
            continue;
        }
        const auto& error = result.error();
        if (error.is<dispatcher::err::DispatcherShutdown>()) {
            // The shutdown was caused by this worker's own abort, so it ends without logging.
            if (co_await aborted()) co_return;
            TLOG_INFO(kTarget, "identify loop: dispatcher shut down");
            co_return;
        }
        if (error.is<dispatcher::err::CaptureTimeout>()) {
            TLOG_DEBUG(kTarget, "identify loop: capture timeout, retrying");
            continue;
        }
        TLOG_WARN(kTarget, "identify loop: error, retrying after delay", log::kv("error", error.message()));
        co_await sleep_for(retry_delay);
    }
}

// Only these three errors earn another enroll attempt; any other error ends the session at once.
bool retryable(const dispatcher::DispatcherError& error) {
    return error.is<dispatcher::err::BadFinger>() || error.is<dispatcher::err::EnrollFailed>() ||
           error.is<dispatcher::err::CaptureTimeout>();
}

asio::awaitable<void> enroll_loop(dispatcher::Request request, Origin origin, MqttHandle client,
                                  dispatcher::DispatcherHandle handle,
                                  std::chrono::milliseconds retry_delay) {
    TLOG_INFO(kTarget, "enroll session started");
    // With ENROLL_MAX_ATTEMPTS at 3, a retryable failure on attempts 1 and 2 is published and
    // retried. On attempt 3 it falls to "giving up", so there are at most three requests.
    for (int attempt = 1;; ++attempt) {
        // The request is copied because it is reused on each attempt and request() consumes its
        // argument.
        dispatcher::Request copy = request;
        auto result = co_await handle.request(std::move(copy));
        if (result) {
            TLOG_INFO(kTarget, "enroll session: success");
        } else if (result.error().is<dispatcher::err::DispatcherShutdown>()) {
            if (co_await aborted()) co_return;
            TLOG_INFO(kTarget, "enroll session: dispatcher shut down");
            co_return;
        } else if (retryable(result.error()) && attempt < ENROLL_MAX_ATTEMPTS) {
            TLOG_WARN(kTarget, "enroll session: retryable error, restarting from step 1",
                      log::kv("error", result.error().message()), log::kv("attempt", attempt));
            // Each retryable failure is also routed back to the origin, so the requester sees the
            // intermediate errors.
            for (const auto& p : route_reply(origin, result)) co_await publish(client, p);
            co_await sleep_for(retry_delay);
            continue;
        } else {
            TLOG_WARN(kTarget, "enroll session: giving up", log::kv("error", result.error().message()),
                      log::kv("attempt", attempt));
        }
        // Reached on success or on giving up. The final reply is published, then the LED is turned
        // off; the shutdown path skips both.
        for (const auto& p : route_reply(origin, result)) {
            TLOG_INFO(kTarget, "mqtt enroll reply sent", log::kv("reply_topic", p.topic));
            co_await publish(client, p);
        }
        co_await light_off(handle);
        co_return;
    }
}

}  // namespace

asio::awaitable<void> session_task(std::shared_ptr<SessionQueue> queue, MqttHandle client,
                                   dispatcher::DispatcherHandle handle, TaskGroup tasks,
                                   SessionTimings timings) {
    // Only this task writes the slot. The queue sees it only through show.
    std::optional<Session> slot;
    for (;;) {
        // Shown before each wait, so `status` sees the latest slot while the task is idle.
        queue->show(slot);
        auto command = co_await queue->pop();
        // The queue is closed and drained: any running session is aborted and the LED is turned
        // off before the task ends.
        if (!command) {
            co_await cancel_session(slot, handle);
            co_return;
        }
        if (std::holds_alternative<session_command::Enable>(*command)) {
            // Only a running identify session makes Enable a no-op. A finished identify session or
            // any enroll session is replaced.
            if (slot && slot->kind == SessionKind::Identify && !slot->worker->finished) {
                TLOG_DEBUG(kTarget, "enable: identify session already active; ignored");
                continue;
            }
            TLOG_INFO(kTarget, "enable: starting identify session");
            // Cancelling first keeps at most one worker running and turns the LED off before the
            // new session starts.
            co_await cancel_session(slot, handle);
            auto worker = start_worker(tasks, "identify session",
                                       identify_loop(handle, timings.identify_retry_delay));
            slot = Session{SessionKind::Identify, std::move(worker)};
        } else if (std::holds_alternative<session_command::Disable>(*command)) {
            TLOG_INFO(kTarget, "disable: stopping active session");
            co_await cancel_session(slot, handle);
        } else {
            // StartEnroll is the only alternative left. It always replaces the current session,
            // even a running enroll.
            auto& start = std::get<session_command::StartEnroll>(*command);
            TLOG_INFO(kTarget, "enroll: starting enrollment session with auto-retry",
                      log::kv("request", dispatcher::to_string(start.request)));
            co_await cancel_session(slot, handle);
            auto worker = start_worker(tasks, "enroll session",
                                       enroll_loop(std::move(start.request), std::move(start.origin),
                                                   client, handle, timings.enroll_retry_delay));
            slot = Session{SessionKind::Enroll, std::move(worker)};
        }
    }
}

}  // namespace tamsor::mqtt
