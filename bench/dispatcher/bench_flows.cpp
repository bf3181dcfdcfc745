// The two long module flows of the dispatcher, each next to its wire-time floor: a reconcile
// whose chip scan finds 3000 occupied slots (one EnrollCount and 3000 CheckEnrolled), and an
// upload of 500 templates (500 SetTemplate commands with their data packets). The simulator
// emulates 115200 baud (11520 bytes per second) in the first row and answers at once in the
// second, which shows the service's own cost per slot and per template.
//
// The scan runs three times and the median counts: on a shared virtual machine a single 6 s
// run is at the mercy of the neighbours. Next to it, `bare_scan_ratio` is the same 3001
// exchanges made by a plain blocking write/read loop against the same simulator: what the
// pseudo-terminal, the simulator and the machine cost before any of the service's own work.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dispatcher/core_task.hpp"
#include "driver/driver.hpp"
#include "dispatcher/fakes.hpp"
#include "driver/serial_port.hpp"
#include "module_sim.hpp"
#include "protocol/packet.hpp"

namespace {

using namespace tamsor;
using namespace tamsor::dispatcher;
using Clock = std::chrono::steady_clock;

constexpr double WIRE_BYTES_PER_SECOND = 11520.0;
constexpr std::size_t SCAN_SLOTS = 3000;
constexpr std::size_t UPLOAD_TEMPLATES = 500;
constexpr double EXCHANGE_BYTES = 2.0 * protocol::PACKET_LEN;  // a command and its answer
// SetTemplate: the command exchange, then the 504-byte data packet and its answer.
constexpr double UPLOAD_BYTES_PER_TEMPLATE = EXCHANGE_BYTES + 504 + protocol::PACKET_LEN;

constexpr int SCAN_RUNS = 3;

// Seconds for `exchanges` CheckEnrolled exchanges made with blocking reads and writes.
double bare_scan(const std::string& path, std::size_t exchanges, std::string& error) {
    // The simulator lifts the exclusive flag once it has seen the previous client close.
    int fd = -1;
    for (int i = 0; i < 100 && fd < 0; ++i) {
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd < 0) {
        error = "bare loop: cannot open " + path;
        return 0;
    }
    termios raw{};
    ::tcgetattr(fd, &raw);
    ::cfmakeraw(&raw);
    ::cfsetspeed(&raw, B115200);
    ::tcsetattr(fd, TCSANOW, &raw);
    const auto begin = Clock::now();
    for (std::size_t i = 0; i < exchanges && error.empty(); ++i) {
        auto packet = protocol::encode_command(protocol::Command::CheckEnrolled,
                                               static_cast<std::uint32_t>(i));
        std::array<std::uint8_t, protocol::PACKET_LEN> answer{};
        std::size_t got = 0;
        if (::write(fd, packet.data(), packet.size()) != static_cast<ssize_t>(packet.size()))
            error = "bare loop: write failed";
        while (error.empty() && got < answer.size()) {
            auto n = ::read(fd, answer.data() + got, answer.size() - got);
            if (n <= 0) error = "bare loop: read failed";
            got += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    ::close(fd);
    return seconds;
}

struct Rig {
    sim::ModuleSim sim;
    boost::asio::io_context io;
    std::shared_ptr<fakes::MemoryEnrollmentStore> storage =
        std::make_shared<fakes::MemoryEnrollmentStore>();
    std::optional<DispatcherHandle> handle;
    std::shared_ptr<bool> ended = std::make_shared<bool>(false);
    std::string error;

    explicit Rig(std::uint32_t wire_baud) : sim(sim::SimOptions{.wire_baud = wire_baud}) {}

    bool start() {
        auto port = driver::open_serial(io.get_executor(), sim.path(), 115200);
        if (!port) {
            error = port.error();
            return false;
        }
        auto channels = make_dispatcher_channels(io.get_executor());
        DispatcherSettings settings;
        settings.open_on_start = false;
        DispatcherTask task(
            std::make_unique<driver::ModuleDriver>(std::move(*port), std::chrono::seconds(30)),
            storage, nullptr, nullptr, std::move(channels.events), std::move(channels.requests),
            std::move(settings));
        handle.emplace(std::move(channels.handle));
        boost::asio::co_spawn(
            io,
            [t = std::move(task)]() mutable -> boost::asio::awaitable<void> {
                co_await DispatcherTask::run(std::move(t));
            },
            [ended = ended](std::exception_ptr) { *ended = true; });
        return true;
    }

    // Seconds from sending the request to its answer.
    double timed(Request request, std::string& answer) {
        auto result = std::make_shared<std::optional<DispatchResult>>();
        auto begin = Clock::now();
        boost::asio::co_spawn(
            io,
            [h = *handle, r = std::move(request), result]() mutable -> boost::asio::awaitable<void> {
                *result = co_await h.request(std::move(r));
            },
            [](std::exception_ptr) {});
        while (!result->has_value()) {
            io.restart();
            io.run_one_for(std::chrono::seconds(1));
        }
        auto seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        answer = **result ? to_string(***result) : (*result)->error().message();
        return seconds;
    }

    void stop() {
        handle.reset();
        while (!*ended) {
            io.restart();
            io.run_one_for(std::chrono::seconds(1));
        }
    }
};

void BM_ReconcileScanAndUploadVsWireFloor(benchmark::State& state) {
    const auto wire_baud = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) {
        Rig rig(wire_baud);
        Bytes tmpl = sim::ModuleSim::template_for("bench");
        for (std::size_t s = 0; s < SCAN_SLOTS; ++s) {
            rig.sim.set_slot(static_cast<std::uint16_t>(s), tmpl);
            rig.storage->map("u" + std::to_string(s), static_cast<SlotPosition>(s));
        }
        if (!rig.start()) {
            state.SkipWithError(rig.error.c_str());
            return;
        }
        std::string answer;
        std::vector<double> scans;
        for (int run = 0; run < SCAN_RUNS; ++run) {
            scans.push_back(rig.timed(req::Reconcile{}, answer));
            if (answer != "SyncComplete { total: 0, failed: [] }") {
                state.SkipWithError(("reconcile: " + answer).c_str());
                return;
            }
        }
        std::ranges::sort(scans);
        const double scan_s = scans[scans.size() / 2];

        std::vector<SyncEntry> entries;
        for (std::size_t i = 0; i < UPLOAD_TEMPLATES; ++i)
            entries.push_back(SyncEntry{static_cast<SlotPosition>(i), tmpl});
        const double upload_s = rig.timed(req::SyncTemplates{std::move(entries)}, answer);
        if (answer != "SyncComplete { total: 500, failed: [] }") {
            state.SkipWithError(("upload: " + answer).c_str());
            return;
        }
        rig.stop();

        // The same simulator, now that the service has let go of its port.
        std::string bare_error;
        const double bare_s = bare_scan(rig.sim.path(), SCAN_SLOTS + 1, bare_error);
        if (!bare_error.empty()) {
            state.SkipWithError(bare_error.c_str());
            return;
        }

        const double scan_floor_s = (SCAN_SLOTS + 1) * EXCHANGE_BYTES / WIRE_BYTES_PER_SECOND;
        const double upload_floor_s =
            UPLOAD_TEMPLATES * UPLOAD_BYTES_PER_TEMPLATE / WIRE_BYTES_PER_SECOND;
        state.counters["scan_ms"] = scan_s * 1e3;
        state.counters["upload_ms"] = upload_s * 1e3;
        state.counters["scan_us_per_slot"] = scan_s * 1e6 / SCAN_SLOTS;
        state.counters["bare_us_per_slot"] = bare_s * 1e6 / SCAN_SLOTS;
        state.counters["upload_us_per_tmpl"] = upload_s * 1e6 / UPLOAD_TEMPLATES;
        if (wire_baud != 0) {
            state.counters["scan_floor_ms"] = scan_floor_s * 1e3;
            state.counters["scan_ratio"] = scan_s / scan_floor_s;
            state.counters["scan_min_ratio"] = scans.front() / scan_floor_s;
            state.counters["scan_max_ratio"] = scans.back() / scan_floor_s;
            state.counters["bare_scan_ratio"] = bare_s / scan_floor_s;
            state.counters["upload_floor_ms"] = upload_floor_s * 1e3;
            state.counters["upload_ratio"] = upload_s / upload_floor_s;
        }
    }
}
BENCHMARK(BM_ReconcileScanAndUploadVsWireFloor)
    ->ArgName("wire_baud")
    ->Arg(115200)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
