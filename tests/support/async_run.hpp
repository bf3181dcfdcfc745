// Runs a coroutine to completion on an io_context owned by the test, with a bounded wait.
// Objects that keep connections (stores, resolvers) must be destroyed before that io_context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace tamsor::test {

template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> task,
         std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
    std::exception_ptr error;
    bool done = false;
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
            error = e;
            done = true;
        });
        io.restart();
        io.run_for(limit);
        if (error) std::rethrow_exception(error);
        if (!done) throw std::runtime_error("coroutine did not finish in time");
    } else {
        std::optional<T> result;
        boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
            error = e;
            if (!e) result.emplace(std::move(value));
            done = true;
        });
        io.restart();
        io.run_for(limit);
        if (error) std::rethrow_exception(error);
        if (!done) throw std::runtime_error("coroutine did not finish in time");
        return std::move(*result);
    }
}

}  // namespace tamsor::test
