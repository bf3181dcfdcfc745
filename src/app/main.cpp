// Process entry point: logging, the service body on one event loop, and the exit status.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app/config.hpp"
#include "app/outcome.hpp"
#include "app/service.hpp"
#include "common/log.hpp"

namespace {
constexpr const char* kTarget = "zelvo_tamsor";
}

int main() {
    using namespace tamsor;
    // One thread runs every task of the service: all of them wait on one serial module, one
    // broker connection or CouchDB, and on one loop they share their state without locks.
    std::unique_ptr<boost::asio::io_context> io;
    try {
        io = std::make_unique<boost::asio::io_context>(1);
    } catch (const std::exception&) {
        std::fputs("Failed building the Runtime\n", stderr);
        std::abort();
    }
    {
        auto logs = app::read_log_settings();
        log::init(std::move(logs.filter), logs.colour, logs.destination);
    }

    std::optional<app::Outcome> result;
    boost::asio::co_spawn(*io, app::service_main(),
                          [&](std::exception_ptr e, app::Outcome r) {
                              if (e) {
                                  try {
                                      std::rethrow_exception(e);
                                  } catch (const std::exception& ex) {
                                      r = std::unexpected(std::string("task failed: ") + ex.what());
                                  } catch (...) {
                                      r = std::unexpected(std::string("task failed"));
                                  }
                              }
                              result = std::move(r);
                              io->stop();
                          });
    io->run();
    if (!result) result = std::unexpected(std::string("the event loop ended without an outcome"));

    int status = 0;
    if (*result) {
        TLOG_INFO(kTarget, "shutdown clean");
    } else {
        TLOG_ERROR(kTarget, "fatal error", log::kv("error", result->error()));
        status = 1;
    }
    // Tasks still running are dropped with the loop, unrun: nothing of theirs may outlive the
    // decision, and nothing is waited for.
    std::fflush(stdout);
    std::_Exit(status);
}
