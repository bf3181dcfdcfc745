// A broadcast channel with lag reporting: one sender, any number of receivers, each with its own
// ring of `capacity` values. A receiver that falls more than `capacity` values behind loses the
// oldest ones; its next receive reports how many it lost and the one after that continues with
// the oldest value still buffered. Receivers see the end of the stream once the sender is gone
// and their ring is drained. Sending never waits for a receiver. For tasks of one event loop
// only: nothing here is locked.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <utility>
#include <vector>

namespace tamsor::dispatcher {

struct RecvError {
    enum class Kind : std::uint8_t {
        Lagged,     // `missed` values were overwritten before this receiver read them
        Closed,     // the sender is gone and nothing is left to read
        Empty,      // try_recv only: nothing to read yet
        Cancelled,  // the wait was cancelled
    };
    Kind kind;
    std::uint64_t missed = 0;
    bool operator==(const RecvError&) const = default;
};

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;
template <class T>
class BroadcastSource;

namespace detail {

template <class T>
struct BroadcastShared {
    struct Subscriber {
        explicit Subscriber(const boost::asio::any_io_executor& ex) : wake(ex, 1) {}
        std::deque<T> ring;
        std::uint64_t missed = 0;
        // One pending wake-up is enough: the receiver reads its whole ring when it wakes.
        boost::asio::experimental::channel<void(boost::system::error_code)> wake;
        void raise() { wake.try_send(boost::system::error_code{}); }
    };

    BroadcastShared(boost::asio::any_io_executor ex, std::size_t cap)
        : executor(std::move(ex)), capacity(cap) {}

    const boost::asio::any_io_executor executor;
    const std::size_t capacity;
    std::vector<std::shared_ptr<Subscriber>> subscribers;
    bool closed = false;

    BroadcastReceiver<T> subscribe(const std::shared_ptr<BroadcastShared>& self);

    void close() {
        if (closed) return;
        closed = true;
        for (auto& s : subscribers) s->raise();
    }
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
  public:
    BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            detach();
            shared_ = std::move(other.shared_);
            me_ = std::move(other.me_);
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { detach(); }

    // The next value, a lag notice, or the end of the stream; waits while the ring is empty.
    boost::asio::awaitable<std::expected<T, RecvError>> recv() {
        for (;;) {
            auto got = try_recv();
            if (got || got.error().kind != RecvError::Kind::Empty) co_return got;
            auto [cancelled] =
                co_await me_->wake.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (cancelled) co_return std::unexpected(RecvError{RecvError::Kind::Cancelled});
        }
    }

    std::expected<T, RecvError> try_recv() {
        if (me_->missed != 0) {
            auto missed = std::exchange(me_->missed, 0);
            return std::unexpected(RecvError{RecvError::Kind::Lagged, missed});
        }
        if (!me_->ring.empty()) {
            T value = std::move(me_->ring.front());
            me_->ring.pop_front();
            return value;
        }
        return std::unexpected(
            RecvError{shared_->closed ? RecvError::Kind::Closed : RecvError::Kind::Empty});
    }

  private:
    friend struct detail::BroadcastShared<T>;
    using Shared = detail::BroadcastShared<T>;

    BroadcastReceiver(std::shared_ptr<Shared> shared,
                      std::shared_ptr<typename Shared::Subscriber> me)
        : shared_(std::move(shared)), me_(std::move(me)) {}

    void detach() {
        if (!shared_) return;
        std::erase(shared_->subscribers, me_);
    }

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<typename Shared::Subscriber> me_;
};

template <class T>
BroadcastReceiver<T> detail::BroadcastShared<T>::subscribe(
    const std::shared_ptr<BroadcastShared>& self) {
    auto me = std::make_shared<Subscriber>(executor);
    subscribers.push_back(me);
    return BroadcastReceiver<T>(self, std::move(me));
}

// Receive-only access: hands out new receivers, cannot send.
template <class T>
class BroadcastSource {
  public:
    BroadcastReceiver<T> subscribe() const { return shared_->subscribe(shared_); }

  private:
    friend class BroadcastSender<T>;
    explicit BroadcastSource(std::shared_ptr<detail::BroadcastShared<T>> shared)
        : shared_(std::move(shared)) {}
    std::shared_ptr<detail::BroadcastShared<T>> shared_;
};

// The only sending end; move-only. Destroying it ends the stream for every receiver.
template <class T>
class BroadcastSender {
  public:
    BroadcastSender(boost::asio::any_io_executor executor, std::size_t capacity)
        : shared_(std::make_shared<detail::BroadcastShared<T>>(
              std::move(executor), std::max<std::size_t>(capacity, 1))) {}
    BroadcastSender(BroadcastSender&&) noexcept = default;
    BroadcastSender& operator=(BroadcastSender&& other) noexcept {
        if (this != &other) {
            close();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    BroadcastSender(const BroadcastSender&) = delete;
    BroadcastSender& operator=(const BroadcastSender&) = delete;
    ~BroadcastSender() { close(); }

    // Delivers a copy to every current receiver; returns how many there were.
    std::size_t send(const T& value) {
        for (auto& s : shared_->subscribers) {
            if (s->ring.size() >= shared_->capacity) {
                s->ring.pop_front();
                ++s->missed;
            }
            s->ring.push_back(value);
            s->raise();
        }
        return shared_->subscribers.size();
    }

    BroadcastReceiver<T> subscribe() const { return shared_->subscribe(shared_); }
    BroadcastSource<T> source() const { return BroadcastSource<T>(shared_); }

    std::size_t receiver_count() const { return shared_->subscribers.size(); }

    void close() {
        if (shared_) shared_->close();
    }

  private:
    std::shared_ptr<detail::BroadcastShared<T>> shared_;
};

}  // namespace tamsor::dispatcher
