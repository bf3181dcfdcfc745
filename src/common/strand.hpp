// Every long-lived task runs on the shared multi-threaded run time inside a strand of its own:
// its steps, and the branches of any wait it groups (an operation racing its time-out), never
// run on two threads at once, so its state needs no lock. Tasks talk through thread-safe
// channels only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace tamsor {

// A new strand on the run time under `executor`, which may itself be a task's strand.
inline boost::asio::any_io_executor own_strand(const boost::asio::any_io_executor& executor) {
    using Io = boost::asio::io_context::executor_type;
    if (const auto* s = executor.target<boost::asio::strand<Io>>())
        return boost::asio::make_strand(s->get_inner_executor());
    if (const auto* s = executor.target<boost::asio::strand<boost::asio::any_io_executor>>())
        return boost::asio::make_strand(s->get_inner_executor());
    return boost::asio::make_strand(executor);
}

}  // namespace tamsor
