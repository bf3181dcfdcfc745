// Driver cost per command against the module simulator on a pty (no wire-time emulation),
// side by side with the wire time the same exchange needs on the real line, and the packet
// codec per call.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>

#include "driver/driver.hpp"
#include "driver/serial_port.hpp"
#include "module_sim.hpp"
#include "protocol/data_packet.hpp"
#include "protocol/packet.hpp"

namespace {

using namespace tamsor;
using protocol::Command;

// A 12-byte command and its 12-byte answer, 10 bits a byte, at the service's 115200 baud.
constexpr double WIRE_US = 24 * 10 * 1e6 / 115200.0;

// Spreads the whole run's time over the iterations, so `software_us` is the mean per command;
// `ratio_pct` sets it against the wire time, which is 24 × 10 × 1e6 / 115200 ≈ 2083 µs. For
// example, 21 µs per command gives about 1.0 %.
void report(benchmark::State& state, std::chrono::steady_clock::duration elapsed,
            std::int64_t failures) {
    // The max with 1 keeps a run with zero iterations from dividing by zero.
    double per_command_us = std::chrono::duration<double, std::micro>(elapsed).count() /
                            static_cast<double>(std::max<std::int64_t>(
                                1, static_cast<std::int64_t>(state.iterations())));
    state.counters["software_us"] = per_command_us;
    state.counters["wire_us"] = WIRE_US;
    state.counters["ratio_pct"] = 100.0 * per_command_us / WIRE_US;
    state.counters["failures"] = static_cast<double>(failures);
}

// `execute(UsbInternalCheck)`: time-out timers, logging checks, codec and the pty round trip.
void BM_DriverRoundTrip(benchmark::State& state) {
    sim::ModuleSim sim;
    boost::asio::io_context io;
    auto port = driver::open_serial(io.get_executor(), sim.path(), 115200);
    if (!port) {
        state.SkipWithError(port.error().c_str());
        return;
    }
    driver::ModuleDriver drv(std::move(*port), driver::IO_TIMEOUT);
    std::int64_t failures = 0;
    // The clock starts before the coroutine is spawned, so the figure also covers its setup and
    // the event loop's own turns, not only the commands.
    auto start = std::chrono::steady_clock::now();
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            for (auto _ : state)
                if (!co_await drv.execute(Command::UsbInternalCheck, 0)) ++failures;
        },
        boost::asio::detached);
    // This blocks until the benchmark loop inside the coroutine has run all its iterations.
    io.run();
    report(state, std::chrono::steady_clock::now() - start, failures);
}
BENCHMARK(BM_DriverRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor under the driver: the same exchange with blocking system calls on the pty.
void BM_RawPtyRoundTrip(benchmark::State& state) {
    sim::ModuleSim sim;
    boost::asio::io_context io;
    auto port = driver::open_serial(io.get_executor(), sim.path(), 115200);
    if (!port) {
        state.SkipWithError(port.error().c_str());
        return;
    }
    // The descriptor is switched to blocking mode so that `read` waits for the simulator's bytes
    // instead of returning at once with no data.
    int fd = port->native_handle();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);  // plain blocking calls
    // Encoded once, outside the loop, so the floor holds no codec cost on the send side.
    auto packet = protocol::encode_command(Command::UsbInternalCheck, 0);
    std::int64_t failures = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::array<std::uint8_t, protocol::PACKET_LEN> answer{};
        std::size_t got = 0;
        if (::write(fd, packet.data(), packet.size()) != static_cast<ssize_t>(packet.size()))
            ++failures;
        // The pty may hand the 12-byte answer over in pieces. An error or end of input stops the
        // loop with the answer partly filled, and that answer still goes to `parse_response`.
        while (got < answer.size()) {
            auto n = ::read(fd, answer.data() + got, answer.size() - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (!protocol::parse_response(answer)) ++failures;
    }
    report(state, std::chrono::steady_clock::now() - start, failures);
}
BENCHMARK(BM_RawPtyRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_EncodeCommand(benchmark::State& state) {
    std::uint32_t parameter = 0;
    // Incrementing the parameter gives each call a fresh input, so the encoding cannot be computed
    // once and reused.
    for (auto _ : state)
        benchmark::DoNotOptimize(protocol::encode_command(Command::Identify, ++parameter));
}
BENCHMARK(BM_EncodeCommand);

void BM_ParseResponse(benchmark::State& state) {
    auto packet = protocol::encode_response(protocol::ResponseCode::Ack, 7);
    for (auto _ : state) {
        // Marking the packet as used on every pass stops the parse from being treated as a
        // constant and lifted out of the loop.
        benchmark::DoNotOptimize(packet);
        benchmark::DoNotOptimize(protocol::parse_response(packet));
    }
}
BENCHMARK(BM_ParseResponse);

void BM_EncodeTemplatePacket(benchmark::State& state) {
    auto payload = sim::ModuleSim::template_for("thumb");
    for (auto _ : state) benchmark::DoNotOptimize(protocol::encode_data(payload));
    // Throughput is counted in template payload bytes here. The parse benchmark counts whole
    // encoded packet bytes instead, so the two rates differ by the framing.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_EncodeTemplatePacket);

void BM_ParseTemplatePacket(benchmark::State& state) {
    auto packet = protocol::encode_data(sim::ModuleSim::template_for("thumb"));
    for (auto _ : state) {
        benchmark::DoNotOptimize(packet);
        benchmark::DoNotOptimize(protocol::parse_data(packet));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
}
BENCHMARK(BM_ParseTemplatePacket);

}  // namespace

BENCHMARK_MAIN();
