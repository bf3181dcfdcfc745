// A bounded first-in first-out queue with many senders and one receiver.
//
// - A sender waits while `capacity` items are queued; waiting senders enter the queue in the
//   order they started waiting. Nothing is refused for lack of room.
// - When every sender is gone the receiver still drains what was queued, then sees the end.
// - When the receiver is gone (or closes), queued items are destroyed at once, waiting senders
//   are released with a refusal, and later sends are refused immediately.
// Thread-safe; the waits take part in Asio's per-operation cancellation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "dispatcher/signal.hpp"

namespace tamsor::dispatcher {

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(boost::asio::any_io_executor executor,
                                                       std::size_t capacity);

namespace detail {

template <class T>
struct QueueShared {
    struct Waiter {
        Waiter(T v, const boost::asio::any_io_executor& ex) : item(std::move(v)), signal(ex) {}
        enum class State { Waiting, Queued, Refused } state = State::Waiting;
        std::optional<T> item;
        Signal signal;
    };

    QueueShared(const boost::asio::any_io_executor& ex, std::size_t cap)
        : capacity(cap), receiver_signal(ex) {}

    const std::size_t capacity;
    std::mutex mutex;
    std::deque<T> items;
    std::list<std::shared_ptr<Waiter>> waiters;
    std::size_t senders = 0;
    bool receiver_closed = false;
    Signal receiver_signal;

    void add_sender() {
        std::lock_guard lock(mutex);
        ++senders;
    }
    void drop_sender() {
        bool last;
        {
            std::lock_guard lock(mutex);
            last = --senders == 0;
        }
        if (last) receiver_signal.raise();
    }

    // Refuses everything from now on; the items are destroyed outside the lock.
    void close() {
        std::deque<T> dropped;
        std::list<std::shared_ptr<Waiter>> released;
        {
            std::lock_guard lock(mutex);
            receiver_closed = true;
            dropped.swap(items);
            released.swap(waiters);
            for (auto& w : released) w->state = Waiter::State::Refused;
        }
        for (auto& w : released) {
            w->item.reset();
            w->signal.raise();
        }
    }
};

}  // namespace detail

template <class T>
class QueueSender {
  public:
    QueueSender(const QueueSender& other) : shared_(other.shared_) {
        if (shared_) shared_->add_sender();
    }
    QueueSender(QueueSender&& other) noexcept = default;
    QueueSender& operator=(QueueSender other) noexcept {
        std::swap(shared_, other.shared_);
        return *this;
    }
    ~QueueSender() {
        if (shared_) shared_->drop_sender();
    }

    // True once the item is queued; false when the receiver is gone (the item is dropped) or
    // the wait for room was cancelled.
    boost::asio::awaitable<bool> send(T item) const {
        using Waiter = typename detail::QueueShared<T>::Waiter;
        auto& q = *shared_;
        std::shared_ptr<Waiter> waiter;
        {
            std::unique_lock lock(q.mutex);
            if (q.receiver_closed) {
                lock.unlock();
                co_return false;
            }
            if (q.waiters.empty() && q.items.size() < q.capacity) {
                q.items.push_back(std::move(item));
                lock.unlock();
                q.receiver_signal.raise();
                co_return true;
            }
        }
        // Full: wait in line. The executor is fetched outside the lock (co_await).
        auto executor = co_await boost::asio::this_coro::executor;
        waiter = std::make_shared<Waiter>(std::move(item), executor);
        {
            std::unique_lock lock(q.mutex);
            if (q.receiver_closed) co_return false;
            if (q.waiters.empty() && q.items.size() < q.capacity) {
                q.items.push_back(std::move(*waiter->item));
                lock.unlock();
                q.receiver_signal.raise();
                co_return true;
            }
            q.waiters.push_back(waiter);
        }
        for (;;) {
            bool raised = co_await waiter->signal.wait();
            std::optional<T> unsent;  // destroyed outside the lock
            {
                std::lock_guard lock(q.mutex);
                if (waiter->state == Waiter::State::Queued) co_return true;
                if (waiter->state == Waiter::State::Refused) co_return false;
                if (!raised) {
                    q.waiters.remove(waiter);
                    unsent = std::move(waiter->item);
                }
            }
            if (!raised) co_return false;
        }
    }

  private:
    friend std::pair<QueueSender<T>, QueueReceiver<T>> make_queue<T>(boost::asio::any_io_executor,
                                                                     std::size_t);
    explicit QueueSender(std::shared_ptr<detail::QueueShared<T>> shared)
        : shared_(std::move(shared)) {
        shared_->add_sender();
    }
    std::shared_ptr<detail::QueueShared<T>> shared_;
};

// What a non-waiting look at the queue found.
struct QueueEmpty {};
struct QueueEnded {};  // every sender is gone and nothing is queued

template <class T>
class QueueReceiver {
  public:
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&& other) noexcept {
        if (this != &other) {
            close();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    QueueReceiver(const QueueReceiver&) = delete;
    QueueReceiver& operator=(const QueueReceiver&) = delete;
    ~QueueReceiver() { close(); }

    std::variant<T, QueueEmpty, QueueEnded> try_receive() {
        using Waiter = typename detail::QueueShared<T>::Waiter;
        auto& q = *shared_;
        std::shared_ptr<Waiter> admitted;
        std::variant<T, QueueEmpty, QueueEnded> out{QueueEmpty{}};
        {
            std::lock_guard lock(q.mutex);
            if (q.items.empty()) {
                if (q.senders == 0 || q.receiver_closed) out = QueueEnded{};
                return out;
            }
            out = std::move(q.items.front());
            q.items.pop_front();
            // Room again: the longest-waiting sender's item goes in behind the others.
            if (!q.waiters.empty()) {
                admitted = std::move(q.waiters.front());
                q.waiters.pop_front();
                q.items.push_back(std::move(*admitted->item));
                admitted->item.reset();
                admitted->state = Waiter::State::Queued;
            }
        }
        if (admitted) admitted->signal.raise();
        return out;
    }

    // The next item, or nothing once every sender is gone and the queue is drained (or the
    // wait was cancelled).
    boost::asio::awaitable<std::optional<T>> receive() {
        for (;;) {
            auto got = try_receive();
            if (auto* item = std::get_if<T>(&got)) co_return std::move(*item);
            if (std::holds_alternative<QueueEnded>(got)) co_return std::nullopt;
            if (!co_await shared_->receiver_signal.wait()) co_return std::nullopt;
        }
    }

    // Ends the queue for the senders: queued items are destroyed, later sends refused.
    void close() {
        if (shared_) shared_->close();
    }

    std::size_t size() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->items.size();
    }

  private:
    friend std::pair<QueueSender<T>, QueueReceiver<T>> make_queue<T>(boost::asio::any_io_executor,
                                                                     std::size_t);
    explicit QueueReceiver(std::shared_ptr<detail::QueueShared<T>> shared)
        : shared_(std::move(shared)) {}
    std::shared_ptr<detail::QueueShared<T>> shared_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(boost::asio::any_io_executor executor,
                                                       std::size_t capacity) {
    auto shared =
        std::make_shared<detail::QueueShared<T>>(executor, std::max<std::size_t>(capacity, 1));
    return {QueueSender<T>(shared), QueueReceiver<T>(shared)};
}

}  // namespace tamsor::dispatcher
