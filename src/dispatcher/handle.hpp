// The caller's side of the dispatcher: the request queue with its one-shot replies, and access
// to the event broadcast. `make_dispatcher_channels` creates both and hands out the handle and
// the ends that belong to the dispatcher task.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "dispatcher/broadcast.hpp"
#include "dispatcher/types.hpp"

// Everything here lives on the service's one event loop: none of it may be used from another
// thread.
namespace tamsor::dispatcher {

class ReplySender;
class ReplyReceiver;

// The one-shot reply: a channel with room for the one answer. The caller closes it when it
// stops waiting, the dispatcher when it drops the request unanswered.
using ReplyChannel =
    boost::asio::experimental::channel<void(boost::system::error_code, DispatchResult)>;

// The dispatcher's end of a one-shot reply. Dropping it unanswered tells the caller that the
// dispatcher shut down; the dispatcher can see whether the caller still waits.
class ReplySender {
  public:
    ReplySender() = default;  // answers nobody; the channel's value type needs it
    ReplySender(ReplySender&& other) noexcept
        : channel_(std::move(other.channel_)), done_(other.done_) {}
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
    explicit ReplySender(std::shared_ptr<ReplyChannel> channel) : channel_(std::move(channel)) {}
    std::shared_ptr<ReplyChannel> channel_;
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
    explicit ReplyReceiver(std::shared_ptr<ReplyChannel> channel) : channel_(std::move(channel)) {}
    std::shared_ptr<ReplyChannel> channel_;
};

std::pair<ReplySender, ReplyReceiver> make_reply(const boost::asio::any_io_executor& executor);

// The item on the request queue.
struct Envelope {
    Request request;
    ReplySender reply;
};

using EventSender = BroadcastSender<DispatcherEvent>;
using EventReceiver = BroadcastReceiver<DispatcherEvent>;

namespace detail {
// The bounded request queue and whether every handle is gone. Senders wait in line while it
// is full; nothing is refused for lack of room.
struct RequestLine {
    RequestLine(const boost::asio::any_io_executor& executor, std::size_t capacity)
        : channel(executor, capacity) {}
    boost::asio::experimental::channel<void(boost::system::error_code, Envelope)> channel;
    bool senders_gone = false;
};

// Shared by every copy of the handle: the last copy going ends the queue once it is drained.
struct SenderLease {
    explicit SenderLease(std::shared_ptr<RequestLine> l) : line(std::move(l)) {}
    SenderLease(const SenderLease&) = delete;
    SenderLease& operator=(const SenderLease&) = delete;
    ~SenderLease();
    std::shared_ptr<RequestLine> line;
};
}  // namespace detail

// What a non-waiting look at the queue found.
struct QueueEmpty {};
struct QueueEnded {};  // every handle is gone and nothing is queued, or the queue was closed

// The dispatcher's end of the request queue.
class RequestReceiver {
  public:
    explicit RequestReceiver(std::shared_ptr<detail::RequestLine> line) : line_(std::move(line)) {}
    RequestReceiver(RequestReceiver&&) noexcept = default;
    RequestReceiver& operator=(RequestReceiver&& other) noexcept;
    RequestReceiver(const RequestReceiver&) = delete;
    RequestReceiver& operator=(const RequestReceiver&) = delete;
    ~RequestReceiver() { close(); }

    std::variant<Envelope, QueueEmpty, QueueEnded> try_receive();
    // The next envelope; nothing once every handle is gone and the queue is drained, or when
    // the wait was cancelled.
    boost::asio::awaitable<std::optional<Envelope>> receive();
    // Ends the queue for the callers: queued and waiting requests are dropped (their callers
    // learn that the dispatcher shut down), later requests are refused at once.
    void close();

  private:
    std::shared_ptr<detail::RequestLine> line_;
};

class DispatcherHandle {
  public:
    DispatcherHandle(std::shared_ptr<detail::SenderLease> requests,
                     BroadcastSource<DispatcherEvent> events)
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
    std::shared_ptr<detail::SenderLease> requests_;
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
