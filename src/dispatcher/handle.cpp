#include "dispatcher/handle.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamsor::dispatcher {

namespace asio = boost::asio;

namespace {
DispatchResult shutdown() {
    return std::unexpected(DispatcherError(err::DispatcherShutdown{}));
}
}  // namespace

// A reply channel closed before its answer went in tells the caller that nobody will answer;
// closed after it, it would lose the answer, hence `done_`.
ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
    if (this != &other) {
        if (channel_ && !done_) channel_->close();
        channel_ = std::move(other.channel_);
        done_ = other.done_;
    }
    return *this;
}

ReplySender::~ReplySender() {
    if (channel_ && !done_) channel_->close();
}

void ReplySender::send(DispatchResult result) {
    if (!channel_ || done_) return;
    done_ = true;
    // Room for exactly this one answer; a closed channel (the caller gone) takes nothing.
    channel_->try_send(boost::system::error_code{}, std::move(result));
}

bool ReplySender::receiver_gone() const {
    return !channel_ || !channel_->is_open();
}

ReplyReceiver& ReplyReceiver::operator=(ReplyReceiver&& other) noexcept {
    if (this != &other) {
        if (channel_) channel_->close();
        channel_ = std::move(other.channel_);
    }
    return *this;
}

ReplyReceiver::~ReplyReceiver() {
    if (channel_) channel_->close();
}

asio::awaitable<DispatchResult> ReplyReceiver::receive() {
    auto [ec, result] = co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return shutdown();
    co_return std::move(result);
}

std::pair<ReplySender, ReplyReceiver> make_reply(const asio::any_io_executor& executor) {
    auto channel = std::make_shared<ReplyChannel>(executor, 1);
    return {ReplySender(channel), ReplyReceiver(channel)};
}

detail::SenderLease::~SenderLease() {
    line->senders_gone = true;
    // Wakes a dispatcher waiting on an empty queue; no sender can be waiting, since each one
    // holds a lease while it sends.
    line->channel.cancel();
}

RequestReceiver& RequestReceiver::operator=(RequestReceiver&& other) noexcept {
    if (this != &other) {
        close();
        line_ = std::move(other.line_);
    }
    return *this;
}

std::variant<Envelope, QueueEmpty, QueueEnded> RequestReceiver::try_receive() {
    std::optional<Envelope> got;
    line_->channel.try_receive([&](boost::system::error_code ec, Envelope envelope) {
        if (!ec) got.emplace(std::move(envelope));
    });
    if (got) return std::move(*got);
    if (line_->senders_gone || !line_->channel.is_open()) return QueueEnded{};
    return QueueEmpty{};
}

asio::awaitable<std::optional<Envelope>> RequestReceiver::receive() {
    for (;;) {
        auto polled = try_receive();
        if (auto* envelope = std::get_if<Envelope>(&polled)) co_return std::move(*envelope);
        if (std::holds_alternative<QueueEnded>(polled)) co_return std::nullopt;
        auto [ec, envelope] =
            co_await line_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
        if (!ec) co_return std::move(envelope);
        // The last handle went while we waited: look again, then see the end.
        if (!line_->senders_gone) co_return std::nullopt;
    }
}

void RequestReceiver::close() {
    if (!line_ || !line_->channel.is_open()) return;
    // Taking what is queued also admits the senders waiting for room, so that nobody is left
    // waiting; each dropped envelope tells its caller that we are gone.
    while (line_->channel.try_receive([](boost::system::error_code, Envelope) {})) {
    }
    line_->channel.close();
}

namespace {

// Takes its own lease so that it neither depends on the handle staying alive (a lazily started
// coroutine) nor lets the queue end while this request still has to be queued.
asio::awaitable<DispatchResult> send_request(std::shared_ptr<detail::SenderLease> lease,
                                             Request request) {
    auto executor = co_await asio::this_coro::executor;
    auto ends = make_reply(executor);
    ReplyReceiver answer = std::move(ends.second);
    // Named, not a braced temporary inside co_await (DEVELOPERS.md, compiler pitfalls): here
    // the reply would be closed before it was queued.
    Envelope envelope{std::move(request), std::move(ends.first)};
    auto [ec] = co_await lease->line->channel.async_send(
        boost::system::error_code{}, std::move(envelope), asio::as_tuple(asio::use_awaitable));
    // Only in-flight sends keep the queue open; waiting for the answer does not.
    lease.reset();
    if (ec) co_return shutdown();
    co_return co_await answer.receive();
}

}  // namespace

asio::awaitable<DispatchResult> DispatcherHandle::request(Request request) const {
    return send_request(requests_, std::move(request));
}

DispatcherChannels make_dispatcher_channels(const asio::any_io_executor& executor,
                                            std::size_t queue_capacity,
                                            std::size_t event_capacity) {
    auto line = std::make_shared<detail::RequestLine>(executor, queue_capacity);
    EventSender events(executor, event_capacity);
    DispatcherHandle handle(std::make_shared<detail::SenderLease>(line), events.source());
    return DispatcherChannels{std::move(handle), RequestReceiver(std::move(line)),
                              std::move(events)};
}

}  // namespace tamsor::dispatcher
