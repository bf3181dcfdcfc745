// Running coroutines to completion inside a test with a bound on wall time.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "common/sleep.hpp"

namespace tamsor::asynctest {

// Spawns the coroutine that `body()` returns and records its end; exceptions are rethrown by
// `check`. `body` is a lambda, passed uncalled: co_spawn keeps it (and its captures) alive for
// the coroutine's whole run, which an immediately invoked lambda would not.
struct Spawned {
    std::shared_ptr<bool> done = std::make_shared<bool>(false);
    std::shared_ptr<std::exception_ptr> error = std::make_shared<std::exception_ptr>();

    void check() const {
        if (*error) std::rethrow_exception(*error);
    }
};

template <class Executor, class F>
Spawned spawn(Executor executor, F body) {
    Spawned s;
    boost::asio::co_spawn(executor, std::move(body),
                          [done = s.done, error = s.error](std::exception_ptr e) {
                              *done = true;
                              *error = e;
                          });
    return s;
}

// Runs the context until `body` ends or `limit` passes; fails the test on time-out.
template <class F>
void run_until_done(boost::asio::io_context& ctx, F body,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto s = spawn(ctx.get_executor(), std::move(body));
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!*s.done && std::chrono::steady_clock::now() < deadline) {
        ctx.restart();
        ctx.run_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(*s.done) << "test body did not finish in time";
    s.check();
}

// Runs ready handlers until nothing is left to do right now.
inline void drain(boost::asio::io_context& ctx) {
    ctx.restart();
    ctx.poll();
}

using tamsor::sleep_for;

}  // namespace tamsor::asynctest
