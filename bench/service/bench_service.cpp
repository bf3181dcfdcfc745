// The whole service as a process, against pouchdb-server, mosquitto and the module simulator at
// 115200 baud (wire time emulated), with 3000 enrollments and 10000 shared templates in CouchDB:
//
// - start-up: from exec to the log line "subscribed to legacy + v2 topics" with an empty module,
//   next to the CouchDB requests that start-up waits for (the same requests, made here with the
//   project's client on fresh connections: enrollment database check, the `_find` of every
//   enrollment, template database check);
// - idle resident memory once the start-up audit has written all 3000 templates to the empty
//   module, next to the 16 MB goal (and the peak, VmHWM);
// - CPU time of the process over one minute of an identify session waiting for a finger, next
//   to the goal of 1 % of one core.
//
// Figures only; nothing is asserted. A summary table with the goals closes the run.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../proc_stats.hpp"
#include "../seed_data.hpp"
#include "mqtt/mosquitto_fixture.hpp"
#include "common/base64.hpp"
#include "common/log.hpp"
#include "module_sim.hpp"
#include "protocol/data_packet.hpp"
#include "service/service_process.hpp"
#include "couchdb/client.hpp"
#include "storage/couchdb_storage.hpp"
#include "support/async_run.hpp"
#include "support/pouchdb_server.hpp"

using namespace tamsor;
using namespace std::chrono_literals;
using bench_proc::cpu_seconds;
using bench_proc::loadavg;
using Clock = std::chrono::steady_clock;
using testing::MosquittoBroker;
using testing::ServiceProcess;
using testing::TestClient;

namespace {

constexpr int kEnrollments = 3000;
constexpr int kTemplates = 10000;
constexpr double kRssGoalMb = 16.0;
constexpr double kCpuGoalPct = 1.0;
constexpr auto kCpuWindow = 60s;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ---------------------------------------------------------------------------------------------
// /proc readings of the service process

// A "Name:   value kB" line of /proc/<pid>/status, in MB (decimal).
double status_mb(pid_t pid, const std::string& name) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(name + ":")) return std::stod(line.substr(name.size() + 1)) / 1000.0;
    return -1;
}

int status_count(pid_t pid, const std::string& name) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(name + ":")) return std::stoi(line.substr(name.size() + 1));
    return -1;
}


// ---------------------------------------------------------------------------------------------
// The installation: databases seeded once, a broker, the environment of the service

using bench_data::legacy_pickle;
using bench_data::sample_template;

struct Installation {
    test::PouchDbServer& couch;
    MosquittoBroker broker;
    std::string tamsors, templates, users;

    explicit Installation(test::PouchDbServer& c)
        : couch(c),
          tamsors(c.unique_db("bench_tamsors")),
          templates(c.unique_db("bench_templates")),
          users(c.unique_db("bench_users")) {
        for (auto* db : {&tamsors, &templates, &users}) couch.create_db(*db);
        std::vector<json::Json> docs;
        for (int i = 0; i < kEnrollments; ++i) {
            docs.push_back(bench_data::enrollment_doc(i));
        }
        couch.bulk_docs(tamsors, docs);
        docs.clear();
        for (int i = 0; i < kTemplates; ++i) {
            docs.push_back(bench_data::template_doc(i));
        }
        couch.bulk_docs(templates, docs);
        docs.clear();
        // Everyone is enabled: the start-up audit keeps every mapping.
        for (int i = 0; i < kTemplates; ++i)
            docs.push_back({{"_id", fmt::format("user-{:05}", i)}, {"name", fmt::format("User {}", i)}});
        couch.bulk_docs(users, docs);
    }

    std::map<std::string, std::string> env(const sim::ModuleSim& module) const {
        return {
            {"TAMSOR_SERIAL_PORT", module.path()},
            {"TAMSOR_SERIAL_BAUD", "115200"},
            {"TAMSOR_COUCHDB_URL", couch.base_url()},
            {"TAMSOR_COUCHDB_DB", tamsors},
            {"TAMSOR_TEMPLATES_DB", templates},
            {"TAMSOR_USERS_DB", users},
            {"TAMSOR_MQTT_HOST", "127.0.0.1"},
            {"TAMSOR_MQTT_PORT", std::to_string(broker.port())},
            {"SPDLOG_LEVEL", "zelvo_tamsor=info,tamsor=info"},
        };
    }

    // The CouchDB requests start-up makes before it goes on to the serial port, each store on
    // its own new client as the service does.
    Clock::duration couch_reads() const {
        boost::asio::io_context io;
        auto t0 = Clock::now();
        {
            auto enrollments = couchdb::CouchClient::create(couch.base_url());
            auto shared = couchdb::CouchClient::create(couch.base_url());
            if (!enrollments || !shared) throw std::runtime_error("client");
            if (!test::run_on(io, couchdb::ensure_database(**enrollments, tamsors)))
                throw std::runtime_error("enrollment database");
            auto body = test::run_on(io, couchdb::query(**enrollments, tamsors, storage::hydrate_query()));
            if (!body) throw std::runtime_error("_find");
            if (!test::run_on(io, couchdb::ensure_database(**shared, templates)))
                throw std::runtime_error("template database");
        }
        return Clock::now() - t0;
    }
};
Installation* g_installation = nullptr;

struct Summary {
    double startup_ms = 0, couch_ms = 0, storage_line_ms = 0;
    double rss_subscribed_mb = 0, rss_idle_mb = 0, hwm_mb = 0, rss_after_wait_mb = 0;
    double anon_idle_mb = 0, file_idle_mb = 0;
    int threads = 0;
    double audit_s = 0, upload_floor_s = 0;
    double cpu_pct = 0, polls_per_s = 0;
} g_summary;

// ---------------------------------------------------------------------------------------------

void BM_StartupToSubscribed(benchmark::State& state) {
    Installation& inst = *g_installation;
    double startup = 0, couch = 0, storage_line = 0, rss = 0;
    bool couch_first = true;
    for (auto _ : state) {
        sim::ModuleSim module(sim::SimOptions{115200, 0});  // empty, 115200 on the wire
        Clock::duration couch_time{}, startup_time{}, storage_time{};
        double rss_now = 0;
        auto start = [&] {
            auto t0 = Clock::now();
            ServiceProcess service(inst.env(module));
            auto ok = service.wait_line("subscribed to legacy + v2 topics", 120s);
            startup_time = Clock::now() - t0;
            if (!ok) {
                state.SkipWithError("service did not subscribe");
                std::fputs(service.output().c_str(), stderr);
                return;
            }
            storage_time = *service.arrival_of("CouchDB storage connected") - t0;
            rss_now = status_mb(service.pid(), "VmRSS");
            service.kill_hard();  // the start-up audit that follows is not part of this figure
            service.wait_exit(10s);
        };
        // Alternate the order so that neither side gains from the server's warm-up.
        if (couch_first) {
            couch_time = inst.couch_reads();
            start();
        } else {
            start();
            couch_time = inst.couch_reads();
        }
        couch_first = !couch_first;
        state.SetIterationTime(std::chrono::duration<double>(startup_time).count());
        startup += ms(startup_time);
        couch += ms(couch_time);
        storage_line += ms(storage_time);
        rss += rss_now;
    }
    auto n = static_cast<double>(state.iterations());
    g_summary.startup_ms = startup / n;
    g_summary.couch_ms = couch / n;
    g_summary.storage_line_ms = storage_line / n;
    g_summary.rss_subscribed_mb = rss / n;
    state.counters["startup_ms"] = startup / n;
    state.counters["couch_reads_ms"] = couch / n;
    state.counters["ratio"] = startup / couch;
    state.counters["to_storage_line_ms"] = storage_line / n;
    state.counters["rss_MB"] = rss / n;
}

void BM_IdleMemoryAndIdentifyWaitCpu(benchmark::State& state) {
    Installation& inst = *g_installation;
    for (auto _ : state) {
        sim::ModuleSim module(sim::SimOptions{115200, 0});
        ServiceProcess service(inst.env(module));
        if (!service.wait_line("subscribed to legacy + v2 topics", 120s)) {
            state.SkipWithError("service did not subscribe");
            std::fputs(service.output().c_str(), stderr);
            return;
        }
        auto subscribed = Clock::now();
        // The start-up audit restores all 3000 templates to the empty module, one per slot.
        auto deadline = subscribed + 20min;
        while (module.occupied().size() < static_cast<std::size_t>(kEnrollments) && Clock::now() < deadline)
            std::this_thread::sleep_for(200ms);
        if (module.occupied().size() < static_cast<std::size_t>(kEnrollments)) {
            state.SkipWithError("start-up audit did not restore every template");
            return;
        }
        g_summary.audit_s = std::chrono::duration<double>(Clock::now() - subscribed).count();
        // SetTemplate: command and answer, the 504-byte data packet and its answer, 10 bits a byte.
        g_summary.upload_floor_s = kEnrollments * (12.0 * 3 + 504) * 10 / 115200;
        std::this_thread::sleep_for(2s);
        g_summary.rss_idle_mb = status_mb(service.pid(), "VmRSS");
        g_summary.hwm_mb = status_mb(service.pid(), "VmHWM");
        g_summary.anon_idle_mb = status_mb(service.pid(), "RssAnon");
        g_summary.file_idle_mb = status_mb(service.pid(), "RssFile");
        g_summary.threads = status_count(service.pid(), "Threads");

        TestClient controller(inst.broker.port(), "bench-controller");
        controller.publish("/tamsor/enable", "");
        if (!service.wait_line("identify loop started", 10s)) {
            state.SkipWithError("no identify session");
            return;
        }
        std::this_thread::sleep_for(1s);
        module.clear_received();
        auto cpu0 = cpu_seconds(service.pid());
        auto t0 = Clock::now();
        std::this_thread::sleep_for(kCpuWindow);
        auto cpu1 = cpu_seconds(service.pid());
        auto window = std::chrono::duration<double>(Clock::now() - t0).count();
        auto polls = module.count(protocol::Command::IsPressFinger);
        g_summary.cpu_pct = (cpu1 - cpu0) / window * 100.0;
        g_summary.polls_per_s = static_cast<double>(polls) / window;
        g_summary.rss_after_wait_mb = status_mb(service.pid(), "VmRSS");

        service.interrupt();
        service.wait_exit(20s);
        state.SetIterationTime(window);
    }
    state.counters["rss_idle_MB"] = g_summary.rss_idle_mb;
    state.counters["rss_goal_MB"] = kRssGoalMb;
    state.counters["rss_per_goal"] = g_summary.rss_idle_mb / kRssGoalMb;
    state.counters["hwm_MB"] = g_summary.hwm_mb;
    state.counters["cpu_pct"] = g_summary.cpu_pct;
    state.counters["cpu_per_goal"] = g_summary.cpu_pct / kCpuGoalPct;
    state.counters["polls_per_s"] = g_summary.polls_per_s;
}

void print_summary() {
    auto& s = g_summary;
    std::printf("\nzelvo-tamsor whole process, %d enrollments, %d shared templates, module at 115200\n",
                kEnrollments, kTemplates);
    std::printf("%-46s %12s %14s %8s\n", "figure", "value", "next to", "ratio");
    auto row_ms = [](const char* name, double v, double ref) {
        std::printf("%-46s %9.0f ms %11.0f ms %8.2f\n", name, v, ref, v / ref);
    };
    auto row_mb = [](const char* name, double v, double ref) {
        std::printf("%-46s %9.1f MB %11.1f MB %8.2f\n", name, v, ref, v / ref);
    };
    if (s.startup_ms > 0) {
        row_ms("start-up to subscribed / CouchDB reads alone", s.startup_ms, s.couch_ms);
        row_ms("start-up to \"CouchDB storage connected\"", s.storage_line_ms, s.couch_ms);
        row_mb("RSS at subscribed / goal", s.rss_subscribed_mb, kRssGoalMb);
    }
    if (s.rss_idle_mb > 0) {
        row_mb("RSS idle after the start-up audit / goal", s.rss_idle_mb, kRssGoalMb);
        std::printf("%-46s %9.1f MB %11.1f MB\n", "  of which anonymous / mapped files", s.anon_idle_mb,
                    s.file_idle_mb);
        row_mb("RSS after 1 min identify wait / goal", s.rss_after_wait_mb, kRssGoalMb);
        row_mb("peak RSS (VmHWM) / goal", s.hwm_mb, kRssGoalMb);
        std::printf("%-46s %9.0f s  %11.0f s  %8.2f\n", "start-up audit, 3000 restores / wire floor",
                    s.audit_s, s.upload_floor_s, s.audit_s / s.upload_floor_s);
        std::printf("%-46s %9.2f %%  %11.2f %%  %8.2f\n", "CPU, 1 min identify wait / goal", s.cpu_pct,
                    kCpuGoalPct, s.cpu_pct / kCpuGoalPct);
        std::printf("%-46s %9.1f /s\n", "IsPressFinger polls during the wait", s.polls_per_s);
        std::printf("%-46s %12d\n", "threads", s.threads);
    }
}

}  // namespace

BENCHMARK(BM_StartupToSubscribed)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);
BENCHMARK(BM_IdleMemoryAndIdentifyWaitCpu)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    log::init(*log::Filter::parse("warn"), false);
    auto& couch = test::PouchDbServer::shared();
    if (!couch.error().empty()) {
        std::fprintf(stderr, "pouchdb-server: %s\n", couch.error().c_str());
        return 1;
    }
    std::printf("load average at start: %s (%u cores)\n", loadavg().c_str(),
                std::thread::hardware_concurrency());
    std::fflush(stdout);  // the peers are forked next: nothing buffered may be written twice
    {
        Installation installation(couch);
        g_installation = &installation;
        benchmark::RunSpecifiedBenchmarks();
        g_installation = nullptr;
    }
    print_summary();
    std::printf("load average at end: %s\n", loadavg().c_str());
    benchmark::Shutdown();
    return 0;
}
