// The caller's side of the dispatcher: the request queue with its one-shot replies, and access
// to the event broadcast. `make_dispatcher_channels` creates both and hands out the handle and
// the ends that belong to the dispatcher task.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "dispatcher/broadcast.hpp"
#include "dispatcher/queue.hpp"
#include "dispatcher/signal.hpp"
#include "dispatcher/types.hpp"

namespace tamsor::dispatcher {

class ReplySender;
class ReplyReceiver;

namespace detail {
struct ReplyShared {
    explicit ReplyShared(const boost::asio::any_io_executor& ex) : signal(ex) {}
    std::mutex mutex;
    std::optional<DispatchResult> value;  // guarded by mutex
    bool dropped = false;                 // sender gone unanswered; guarded by mutex
    std::atomic<bool> receiver_alive{true};
    Signal signal;
};
}  // namespace detail

// The dispatcher's end of a one-shot reply. Dropping it unanswered tells the caller that the
// dispatcher shut down; the dispatcher can see whether the caller still waits.
class ReplySender {
  public:
    ReplySender(ReplySender&& other) noexcept
        : shared_(std::move(other.shared_)), done_(other.done_) {}
    ReplySender& operator=(ReplySender&& other) noexcept;
    ReplySender(const ReplySender&) = delete;
    ReplySender& operator=(const ReplySender&) = delete;
    ~ReplySender();

    // Delivers the answer; a caller that has gone simply never sees it.
    void send(DispatchResult result);
    bool receiver_gone() const;

  private:
    friend std::pair<ReplySender, ReplyReceiver> make_reply(
        const boost::asio::any_io_executor& executor);
    explicit ReplySender(std::shared_ptr<detail::ReplyShared> shared)
        : shared_(std::move(shared)) {}
    std::shared_ptr<detail::ReplyShared> shared_;
    bool done_ = false;
};

// The caller's end; dropping it tells the dispatcher that nobody waits any more.
class ReplyReceiver {
  public:
    ReplyReceiver(ReplyReceiver&&) noexcept = default;
    ReplyReceiver& operator=(ReplyReceiver&& other) noexcept;
    ReplyReceiver(const ReplyReceiver&) = delete;
    ReplyReceiver& operator=(const ReplyReceiver&) = delete;
    ~ReplyReceiver();

    // The answer, or `DispatcherShutdown` when the sender was dropped unanswered.
    boost::asio::awaitable<DispatchResult> receive();

  private:
    friend std::pair<ReplySender, ReplyReceiver> make_reply(
        const boost::asio::any_io_executor& executor);
    explicit ReplyReceiver(std::shared_ptr<detail::ReplyShared> shared)
        : shared_(std::move(shared)) {}
    std::shared_ptr<detail::ReplyShared> shared_;
};

std::pair<ReplySender, ReplyReceiver> make_reply(const boost::asio::any_io_executor& executor);

// The item on the request queue.
struct Envelope {
    Request request;
    ReplySender reply;
};

using RequestSender = QueueSender<Envelope>;
using RequestReceiver = QueueReceiver<Envelope>;
using EventSender = BroadcastSender<DispatcherEvent>;
using EventReceiver = BroadcastReceiver<DispatcherEvent>;

class DispatcherHandle {
  public:
    DispatcherHandle(RequestSender requests, BroadcastSource<DispatcherEvent> events)
        : requests_(std::move(requests)), events_(std::move(events)) {}

    // Queues the request (waiting for room while the queue is full) and waits for its answer.
    // `DispatcherShutdown` when the dispatcher has ended or dropped the request unanswered.
    // No time-out: a caller that stops waiting (cancels) drops its reply receiver, which the
    // dispatcher notices.
    // Pass a named `Request`, not `req::X{...}` written inside the co_await expression: g++ 12
    // copies such braced temporaries bitwise and destroys both (DEVELOPERS.md, pitfalls).
    boost::asio::awaitable<DispatchResult> request(Request request) const;

    // A receiver of every event sent after this call.
    EventReceiver subscribe() const { return events_.subscribe(); }

  private:
    RequestSender requests_;
    BroadcastSource<DispatcherEvent> events_;
};

// The queue (REQUEST_QUEUE_CAPACITY) and the broadcast (EVENT_CHANNEL_CAPACITY): the caller's
// handle and the two ends the dispatcher task owns.
struct DispatcherChannels {
    DispatcherHandle handle;
    RequestReceiver requests;
    EventSender events;
};

DispatcherChannels make_dispatcher_channels(const boost::asio::any_io_executor& executor,
                                            std::size_t queue_capacity = REQUEST_QUEUE_CAPACITY,
                                            std::size_t event_capacity = EVENT_CHANNEL_CAPACITY);

}  // namespace tamsor::dispatcher
