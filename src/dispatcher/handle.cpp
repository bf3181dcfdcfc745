#include "dispatcher/handle.hpp"

#include <boost/asio/this_coro.hpp>

namespace tamsor::dispatcher {

namespace {
// The sender is gone without an answer: the caller learns that the dispatcher dropped it.
void drop_unanswered(detail::ReplyShared& shared) {
    {
        std::lock_guard lock(shared.mutex);
        shared.dropped = true;
    }
    shared.signal.raise();
}
}  // namespace

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
    if (this != &other) {
        if (shared_ && !done_) drop_unanswered(*shared_);
        shared_ = std::move(other.shared_);
        done_ = other.done_;
    }
    return *this;
}

ReplySender::~ReplySender() {
    if (shared_ && !done_) drop_unanswered(*shared_);
}

void ReplySender::send(DispatchResult result) {
    if (!shared_ || done_) return;
    done_ = true;
    if (!shared_->receiver_alive.load(std::memory_order_acquire)) return;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->value.emplace(std::move(result));
    }
    shared_->signal.raise();
}

bool ReplySender::receiver_gone() const {
    return !shared_ || !shared_->receiver_alive.load(std::memory_order_acquire);
}

ReplyReceiver& ReplyReceiver::operator=(ReplyReceiver&& other) noexcept {
    if (this != &other) {
        if (shared_) shared_->receiver_alive.store(false, std::memory_order_release);
        shared_ = std::move(other.shared_);
    }
    return *this;
}

ReplyReceiver::~ReplyReceiver() {
    if (shared_) shared_->receiver_alive.store(false, std::memory_order_release);
}

boost::asio::awaitable<DispatchResult> ReplyReceiver::receive() {
    for (;;) {
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->value) co_return std::move(*shared_->value);
            if (shared_->dropped)
                co_return std::unexpected(DispatcherError(err::DispatcherShutdown{}));
        }
        if (!co_await shared_->signal.wait())
            co_return std::unexpected(DispatcherError(err::DispatcherShutdown{}));
    }
}

std::pair<ReplySender, ReplyReceiver> make_reply(const boost::asio::any_io_executor& executor) {
    auto shared = std::make_shared<detail::ReplyShared>(executor);
    return {ReplySender(shared), ReplyReceiver(shared)};
}

namespace {

// Takes its own sender so that it neither depends on the handle staying alive (a lazily started
// coroutine) nor lets the queue close while this request still has to be queued.
boost::asio::awaitable<DispatchResult> send_request(RequestSender sender, Request request) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto ends = make_reply(executor);
    ReplyReceiver answer = std::move(ends.second);
    // Named, not a braced temporary inside co_await (DEVELOPERS.md, compiler pitfalls): here
    // the reply would be closed before it was queued.
    Envelope envelope{std::move(request), std::move(ends.first)};
    bool queued = co_await sender.send(std::move(envelope));
    {
        // Only in-flight sends keep the queue open; waiting for the answer does not.
        RequestSender drop = std::move(sender);
    }
    if (!queued) co_return std::unexpected(DispatcherError(err::DispatcherShutdown{}));
    co_return co_await answer.receive();
}

}  // namespace

boost::asio::awaitable<DispatchResult> DispatcherHandle::request(Request request) const {
    return send_request(requests_, std::move(request));
}

DispatcherChannels make_dispatcher_channels(const boost::asio::any_io_executor& executor,
                                            std::size_t queue_capacity,
                                            std::size_t event_capacity) {
    auto [sender, receiver] = make_queue<Envelope>(executor, queue_capacity);
    EventSender events(executor, event_capacity);
    DispatcherHandle handle(std::move(sender), events.source());
    return DispatcherChannels{std::move(handle), std::move(receiver), std::move(events)};
}

}  // namespace tamsor::dispatcher
