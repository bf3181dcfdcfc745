// Process entry point: run time, logging, the service body, and the exit status.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <cstdio>
#include <exception>
#include <future>
#include <thread>
#include <vector>

#include "app/outcome.hpp"
#include "app/service.hpp"
#include "common/log.hpp"

namespace {
constexpr const char* kTarget = "zelvo_tamsor";
}

int main() {
    using namespace tamsor;
    std::unique_ptr<boost::asio::io_context> io;
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    try {
        io = std::make_unique<boost::asio::io_context>(static_cast<int>(threads));
    } catch (const std::exception&) {
        std::fputs("Failed building the Runtime\n", stderr);
        std::abort();
    }
    log::init_from_env();

    std::promise<std::expected<void, std::string>> done;
    auto outcome = done.get_future();
    boost::asio::co_spawn(boost::asio::make_strand(*io), app::service_main(),
                          [&done](std::exception_ptr e, std::expected<void, std::string> r) {
                              if (e) {
                                  try {
                                      std::rethrow_exception(e);
                                  } catch (const std::exception& ex) {
                                      r = std::unexpected(std::string("task failed: ") + ex.what());
                                  } catch (...) {
                                      r = std::unexpected(std::string("task failed"));
                                  }
                              }
                              done.set_value(std::move(r));
                          });

    std::vector<std::thread> pool;
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&io] { io->run(); });
    auto result = outcome.get();

    int status = 0;
    if (result) {
        TLOG_INFO(kTarget, "shutdown clean");
    } else {
        TLOG_ERROR(kTarget, "fatal error", log::kv("error", result.error()));
        status = 1;
    }
    // Tasks still running are dropped with the run time. A thread that does not come back
    // (a call stuck in the kernel) must not keep the supervisor waiting for the status.
    std::thread([status] {
        std::this_thread::sleep_for(app::SHUTDOWN_WAIT);
        std::fflush(stdout);
        std::_Exit(status);
    }).detach();
    io->stop();
    for (auto& t : pool) t.join();
    std::fflush(stdout);
    std::_Exit(status);
}
