// Where every task of the service is started, so that none of them can end unnoticed: an
// exception that ends a task is handed to whoever decides the service's end, never lost.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <any>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace tamsor {

// How a task of a group ended.
struct TaskEnd {
    std::string name;          // as it was started
    std::exception_ptr crash;  // it ended by this exception
    std::any result;           // what a task with a result returned (nothing after a crash)

    // The result, when the task returned a T.
    template <class T>
    const T* result_if() const {
        return std::any_cast<T>(&result);
    }
};

// The tasks of one event loop. A task with a result is started for that result: its end is
// reported whichever way it ends. A task without one is reported only when an exception ends
// it; one that returns leaves nothing behind, so that the short task of each request costs the
// group nothing once it is done. Copies share the group. For one loop only: nothing is locked.
class TaskGroup {
  public:
    explicit TaskGroup(boost::asio::any_io_executor executor)
        : shared_(std::make_shared<Shared>(std::move(executor))) {}

    // Starts `task` on the group's executor; `slot` lets its owner cancel it.
    template <class T>
    void spawn(std::string name, boost::asio::awaitable<T> task,
               boost::asio::cancellation_slot slot = {}) const {
        ++shared_->running;
        if constexpr (std::is_void_v<T>) {
            boost::asio::co_spawn(
                shared_->executor, std::move(task),
                boost::asio::bind_cancellation_slot(
                    slot, [shared = shared_, name = std::move(name)](std::exception_ptr crash) mutable {
                        --shared->running;
                        if (crash) shared->report(TaskEnd{std::move(name), crash, {}});
                    }));
        } else {
            boost::asio::co_spawn(
                shared_->executor, std::move(task),
                boost::asio::bind_cancellation_slot(
                    slot, [shared = shared_, name = std::move(name)](std::exception_ptr crash,
                                                                     T result) mutable {
                        --shared->running;
                        TaskEnd end{std::move(name), crash, {}};
                        if (!crash) end.result = std::move(result);
                        shared->report(std::move(end));
                    }));
        }
    }

    // The next end reported, in the order they came; waits while there is none.
    boost::asio::awaitable<TaskEnd> next_end() const {
        auto shared = shared_;
        for (;;) {
            if (auto end = shared->take()) co_return std::move(*end);
            co_await shared->wake.async_receive(
                boost::asio::as_tuple(boost::asio::use_awaitable));
        }
    }
    // The next end already reported, without waiting.
    std::optional<TaskEnd> try_next_end() const { return shared_->take(); }

    // Tasks started and not yet ended.
    std::size_t running() const { return shared_->running; }
    const boost::asio::any_io_executor& executor() const { return shared_->executor; }

  private:
    struct Shared {
        explicit Shared(boost::asio::any_io_executor ex) : executor(std::move(ex)), wake(executor, 1) {}

        void report(TaskEnd end) {
            ends.push_back(std::move(end));
            wake.try_send(boost::system::error_code{});
        }
        std::optional<TaskEnd> take() {
            if (ends.empty()) return std::nullopt;
            std::optional<TaskEnd> end(std::move(ends.front()));
            ends.pop_front();
            return end;
        }

        const boost::asio::any_io_executor executor;
        std::size_t running = 0;
        std::deque<TaskEnd> ends;  // reported, not yet taken
        // One pending wake-up is enough: the waiter takes every end there is when it wakes.
        boost::asio::experimental::channel<void(boost::system::error_code)> wake;
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace tamsor
