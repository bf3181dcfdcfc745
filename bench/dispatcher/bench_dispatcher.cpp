// What the handle, the request queue and the dispatcher task add to a module command: `Ping`
// through `DispatcherHandle::request` next to a direct `Driver::execute(UsbInternalCheck)`, both
// against the same module simulator on a pty (no wire-time emulation), interleaved one by one in
// the same run so that both see the same machine load.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "dispatcher/core_task.hpp"
#include "driver/driver.hpp"
#include "driver/serial_port.hpp"
#include "module_sim.hpp"

namespace {

using namespace tamsor;
using namespace tamsor::dispatcher;
using Clock = std::chrono::steady_clock;

// Nothing in this benchmark reaches the store; it only has to exist.
class NoStore final : public storage::EnrollmentStore {
    template <class T>
    using R = boost::asio::awaitable<storage::StoreResult<T>>;

  public:
    R<std::vector<storage::Enrollment>> list() override {
        co_return std::vector<storage::Enrollment>{};
    }
    R<std::optional<storage::Enrollment>> get_by_position(SlotPosition) override {
        co_return std::nullopt;
    }
    R<std::optional<storage::Enrollment>> get_by_user(const UserId&) override {
        co_return std::nullopt;
    }
    R<void> insert(storage::Enrollment) override { co_return storage::StoreResult<void>{}; }
    R<void> delete_by_position(SlotPosition) override { co_return storage::StoreResult<void>{}; }
    R<void> delete_by_user(const UserId&) override { co_return storage::StoreResult<void>{}; }
    R<std::optional<SlotPosition>> find_free_slot() override { co_return std::nullopt; }
    R<std::size_t> count() override { co_return std::size_t{0}; }
};

double median_us(std::vector<Clock::duration> samples) {
    if (samples.empty()) return 0;
    auto mid = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
    std::nth_element(samples.begin(), mid, samples.end());
    return std::chrono::duration<double, std::micro>(*mid).count();
}

double mean_us(const std::vector<Clock::duration>& samples) {
    Clock::duration total{};
    for (auto d : samples) total += d;
    return std::chrono::duration<double, std::micro>(total).count() /
           static_cast<double>(std::max<std::size_t>(samples.size(), 1));
}

void BM_PingThroughHandleVsDirectExecute(benchmark::State& state) {
    sim::ModuleSim sim;
    boost::asio::io_context io;
    auto port = driver::open_serial(io.get_executor(), sim.path(), 115200);
    if (!port) {
        state.SkipWithError(port.error().c_str());
        return;
    }
    // Both paths talk to the same simulator through the same pty (a duplicated descriptor);
    // they never have a command on the wire at the same time.
    int twin = ::dup(port->native_handle());
    if (twin < 0) {
        state.SkipWithError("dup failed");
        return;
    }
    boost::asio::serial_port task_port(io.get_executor(), twin);
    driver::ModuleDriver direct(std::move(*port), driver::IO_TIMEOUT);

    auto channels = make_dispatcher_channels(io.get_executor());
    DispatcherSettings settings;
    settings.open_on_start = false;
    DispatcherTask task(
        std::make_unique<driver::ModuleDriver>(std::move(task_port), driver::IO_TIMEOUT),
        std::make_shared<NoStore>(), nullptr, nullptr, std::move(channels.events),
        std::move(channels.requests), std::move(settings));
    std::optional<DispatcherHandle> handle(std::move(channels.handle));
    boost::asio::co_spawn(io, DispatcherTask::run(std::move(task)), boost::asio::detached);

    std::vector<Clock::duration> through_handle, through_driver;
    std::int64_t failures = 0;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            bool driver_first = true;
            for (auto _ : state) {
                // Alternating the order keeps either path from always following the other.
                for (int leg = 0; leg < 2; ++leg) {
                    auto t0 = Clock::now();
                    if ((leg == 0) == driver_first) {
                        if (!co_await direct.execute(protocol::Command::UsbInternalCheck, 0))
                            ++failures;
                        through_driver.push_back(Clock::now() - t0);
                    } else {
                        Request ping = req::Ping{};
                        if (!co_await handle->request(std::move(ping))) ++failures;
                        through_handle.push_back(Clock::now() - t0);
                    }
                }
                driver_first = !driver_first;
            }
            handle.reset();  // lets the task end
        },
        boost::asio::detached);
    io.run();

    // Medians: the two ptys and simulator threads share a busy machine, and a single
    // scheduling hiccup would otherwise swamp a difference of a few microseconds.
    double driver_us = median_us(through_driver);
    double handle_us = median_us(through_handle);
    state.counters["driver_us"] = driver_us;
    state.counters["handle_us"] = handle_us;
    state.counters["added_us"] = handle_us - driver_us;
    state.counters["added_pct"] = 100.0 * (handle_us - driver_us) / driver_us;
    state.counters["driver_per_s"] = 1e6 / mean_us(through_driver);
    state.counters["handle_per_s"] = 1e6 / mean_us(through_handle);
    state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_PingThroughHandleVsDirectExecute)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The handle, queue and reply alone: a request answered by a stand-in for the task that replies
// at once, without any module I/O.
void BM_HandleQueueReplyOnly(benchmark::State& state) {
    boost::asio::io_context io;
    auto channels = make_dispatcher_channels(io.get_executor());
    std::optional<DispatcherHandle> handle(std::move(channels.handle));
    boost::asio::co_spawn(
        io,
        [rx = std::move(channels.requests)]() mutable -> boost::asio::awaitable<void> {
            while (auto envelope = co_await rx.receive()) envelope->reply.send(resp::Pong{});
        },
        boost::asio::detached);
    Clock::duration total{};
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            for (auto _ : state) {
                auto t0 = Clock::now();
                Request ping = req::Ping{};
                benchmark::DoNotOptimize(co_await handle->request(std::move(ping)));
                total += Clock::now() - t0;
            }
            handle.reset();
        },
        boost::asio::detached);
    io.run();
    auto n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    double us = std::chrono::duration<double, std::micro>(total).count() / n;
    state.counters["request_us"] = us;
    state.counters["per_s"] = 1e6 / us;
}
BENCHMARK(BM_HandleQueueReplyOnly)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
