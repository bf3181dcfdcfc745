// Decoding and routing cost per MQTT message. Each benchmark reports its CPU time per message
// next to the 5 us budget (`of_budget` = time / 5 us), so that MQTT handling stays small beside
// the module's own time.
#include <benchmark/benchmark.h>

#include <ctime>
#include <string>

#include "transport/codec.hpp"
#include "transport/router.hpp"

namespace {

using namespace tamsor;
using namespace tamsor::transport;
namespace resp = dispatcher::resp;

constexpr double kBudgetNs = 5000.0;

// CPU time of this thread: the machine is shared, wall time would count the neighbours too.
double thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Runs `body` once per iteration and reports CPU ns per message and the share of the budget.
template <class F>
void per_message(benchmark::State& state, F&& body) {
    const double start = thread_cpu_ns();
    for (auto _ : state) body();
    const double ns = (thread_cpu_ns() - start) / static_cast<double>(state.iterations());
    state.counters["ns_per_msg"] = ns;
    state.counters["of_budget"] = ns / kBudgetNs;
}

// A user document of about 2 KB, as a users database might hold it.
json::Json user_document() {
    json::Json doc = json::Json::object();
    doc["_id"] = "user:12.345.678-9";
    doc["_rev"] = "7-0f3c9a1b2d4e5f60718293a4b5c6d7e8";
    doc["name"] = "Ana María Pérez González";
    doc["rut"] = "12.345.678-9";
    doc["enabled"] = true;
    doc["position"] = 4;
    json::Json lockers = json::Json::array();
    for (int i = 0; i < 24; ++i) {
        json::Json l = json::Json::object();
        l["cabinet"] = "cab-" + std::to_string(i % 4);
        l["door"] = i;
        l["since"] = "2024-03-0" + std::to_string(1 + i % 9) + "T08:00:00Z";
        l["notes"] = "assigned by the front desk";
        lockers.push_back(std::move(l));
    }
    doc["lockers"] = std::move(lockers);
    return doc;
}

void BM_V2Request_DecodeAndReply(benchmark::State& state) {
    const std::string topic = "/tamsor/v2/request/3f2a-17";
    const std::string payload = R"({"command":"verify_user","user_id":"12.345.678-9","security_level":3})";
    per_message(state, [&] {
        auto d = decode(topic, payload);
        auto& r = std::get<decoded::Request>(d);
        auto pubs = route_reply(r.origin, resp::Verified{});
        benchmark::DoNotOptimize(pubs);
    });
}
BENCHMARK(BM_V2Request_DecodeAndReply);

void BM_V2Request_DecodeOnly(benchmark::State& state) {
    const std::string topic = "/tamsor/v2/request/3f2a-17";
    const std::string payload = R"({"command":"verify_user","user_id":"12.345.678-9","security_level":3})";
    per_message(state, [&] {
        auto d = decode(topic, payload);
        benchmark::DoNotOptimize(d);
    });
}
BENCHMARK(BM_V2Request_DecodeOnly);

void BM_LegacyEnroll_DecodeAndReply(benchmark::State& state) {
    const std::string payload = R"({"user":null,"badge":"04A1B2C3D4","contract":"ct-2024-001"})";
    per_message(state, [&] {
        auto d = decode(topics::ENROLL, payload);
        auto& e = std::get<decoded::Enroll>(d);
        auto pubs = route_reply(e.origin, resp::EnrolledAt{12});
        benchmark::DoNotOptimize(pubs);
    });
}
BENCHMARK(BM_LegacyEnroll_DecodeAndReply);

void BM_IdentifiedEvent_2KB(benchmark::State& state) {
    const dispatcher::DispatcherEvent event =
        dispatcher::ev::Identified{"12.345.678-9", 17, user_document()};
    state.counters["doc_bytes"] =
        static_cast<double>(json::dump(*std::get<dispatcher::ev::Identified>(event).user).size());
    per_message(state, [&] {
        auto pubs = route_event(event);
        benchmark::DoNotOptimize(pubs);
    });
}
BENCHMARK(BM_IdentifiedEvent_2KB);

// What the identified payload would cost written the plain way (copy, set, general writer):
// the reference for the single-pass writer above.
void BM_IdentifiedEvent_2KB_CopyAndDump(benchmark::State& state) {
    const json::Json doc = user_document();
    per_message(state, [&] {
        json::Json payload = json::Json::object();
        payload["user"] = doc;
        payload["user"]["position"] = 17;
        auto text = json::dump(payload);
        benchmark::DoNotOptimize(text);
    });
}
BENCHMARK(BM_IdentifiedEvent_2KB_CopyAndDump);

void BM_SmallEvent(benchmark::State& state) {
    const dispatcher::DispatcherEvent event = dispatcher::ev::EnrollStepComplete{2};
    per_message(state, [&] {
        auto pubs = route_event(event);
        benchmark::DoNotOptimize(pubs);
    });
}
BENCHMARK(BM_SmallEvent);

}  // namespace

BENCHMARK_MAIN();
