// Loading from CouchDB (pouchdb-server on loopback): `hydrate_cache` over 3000 enrollment
// documents and template `list` over 10000 template documents, each next to the same `_find`
// fetched without parsing (the floor), and the heap peak of `list` next to the size of the
// answer it parses. Figures only; nothing is asserted.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "../seed_data.hpp"
#include "common/base64.hpp"
#include "common/log.hpp"
#include "protocol/data_packet.hpp"
#include "storage/couchdb_storage.hpp"
#include "support/async_run.hpp"
#include "support/pouchdb_server.hpp"
#include "template_store/couchdb.hpp"

// ---------------------------------------------------------------------------------------------
// Heap accounting: bytes currently allocated through operator new, and the peak since a reset.

namespace {
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void note_alloc(void* p) {
    auto now = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
               static_cast<std::int64_t>(malloc_usable_size(p));
    auto peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}
void note_free(void* p) { g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p))); }

void* counted_alloc(std::size_t n, std::size_t align) {
    void* p = align > alignof(std::max_align_t)
                  ? std::aligned_alloc(align, (n + align - 1) / align * align)
                  : std::malloc(n == 0 ? 1 : n);
    if (!p) throw std::bad_alloc();
    note_alloc(p);
    return p;
}
void counted_free(void* p) {
    if (!p) return;
    note_free(p);
    std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n, 0); }
void* operator new[](std::size_t n) { return counted_alloc(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
    return counted_alloc(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
    return counted_alloc(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }

// ---------------------------------------------------------------------------------------------

using namespace tamsor;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kEnrollments = 3000;
constexpr int kTemplates = 10000;

struct Env {
    boost::asio::io_context io;
    std::string enroll_db;
    std::string template_db;
    std::unique_ptr<couchdb::CouchClient> raw;  // the floor: same requests, no parsing
    std::shared_ptr<storage::CouchDbStorage> enrollments;
    std::shared_ptr<template_store::CouchDbTemplateStore> templates;

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return test::run_on(io, std::move(task), std::chrono::minutes(5));
    }
    std::string fetch(const std::string& db, const std::string& body) {
        auto r = run(raw->request(http::verb::post, couchdb::find_path(db), body));
        if (!r || r->status != 200) throw std::runtime_error("fetch failed");
        return std::move(r->body);
    }
};
Env* g_env = nullptr;

using bench_data::legacy_pickle;
using bench_data::sample_template;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void seed(test::PouchDbServer& couch, Env& env) {
    env.enroll_db = couch.unique_db("bench_tamsors");
    env.template_db = couch.unique_db("bench_templates");
    couch.create_db(env.enroll_db);
    couch.create_db(env.template_db);
    std::vector<json::Json> docs;
    for (int i = 0; i < kEnrollments; ++i) {
        docs.push_back(bench_data::enrollment_doc(i));
    }
    couch.bulk_docs(env.enroll_db, docs);
    docs.clear();
    for (int i = 0; i < kTemplates; ++i) {
        docs.push_back(bench_data::template_doc(i));
    }
    couch.bulk_docs(env.template_db, docs);
}

void BM_HydrateCache3000(benchmark::State& state) {
    Env& env = *g_env;
    double fetch_total = 0, op_total = 0;
    bool fetch_first = true;
    for (auto _ : state) {
        // Alternate the order so that neither side gains from the server's warm-up.
        Clock::duration fetch_time{}, op_time{};
        std::size_t body_size = 0;
        auto fetch = [&] {
            auto t0 = Clock::now();
            body_size = env.fetch(env.enroll_db, storage::hydrate_query()).size();
            fetch_time = Clock::now() - t0;
        };
        auto hydrate = [&] {
            auto t0 = Clock::now();
            auto r = env.run(env.enrollments->hydrate_cache());
            op_time = Clock::now() - t0;
            if (!r || *env.run(env.enrollments->count()) != kEnrollments)
                state.SkipWithError("hydrate failed");
        };
        if (fetch_first) {
            fetch();
            hydrate();
        } else {
            hydrate();
            fetch();
        }
        fetch_first = !fetch_first;
        fetch_total += ms(fetch_time);
        op_total += ms(op_time);
        state.counters["body_MB"] = static_cast<double>(body_size) / 1e6;
    }
    auto n = static_cast<double>(state.iterations());
    state.counters["fetch_ms"] = fetch_total / n;
    state.counters["hydrate_ms"] = op_total / n;
    state.counters["ratio"] = op_total / fetch_total;
}

void BM_TemplateList10000(benchmark::State& state) {
    Env& env = *g_env;
    double fetch_total = 0, op_total = 0;
    std::int64_t peak = 0;
    std::size_t body_size = 0;
    bool fetch_first = true;
    for (auto _ : state) {
        Clock::duration fetch_time{}, op_time{};
        auto fetch = [&] {
            auto t0 = Clock::now();
            body_size = env.fetch(env.template_db, template_store::list_query()).size();
            fetch_time = Clock::now() - t0;
        };
        auto list = [&] {
            auto baseline = g_live.load();
            g_peak.store(baseline);
            auto t0 = Clock::now();
            auto r = env.run(env.templates->list());
            op_time = Clock::now() - t0;
            peak = std::max(peak, g_peak.load() - baseline);
            if (!r || r->size() != static_cast<std::size_t>(kTemplates))
                state.SkipWithError("list failed");
        };
        if (fetch_first) {
            fetch();
            list();
        } else {
            list();
            fetch();
        }
        fetch_first = !fetch_first;
        fetch_total += ms(fetch_time);
        op_total += ms(op_time);
    }
    auto n = static_cast<double>(state.iterations());
    state.counters["fetch_ms"] = fetch_total / n;
    state.counters["list_ms"] = op_total / n;
    state.counters["ratio"] = op_total / fetch_total;
    state.counters["body_MB"] = static_cast<double>(body_size) / 1e6;
    state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
    state.counters["peak_per_body"] = static_cast<double>(peak) / static_cast<double>(body_size);
}

// The parsing and decoding alone, on an answer already in memory: what `list` adds to the fetch.
void BM_TemplateDecodeOnly10000(benchmark::State& state) {
    Env& env = *g_env;
    auto body = env.fetch(env.template_db, template_store::list_query());
    for (auto _ : state) {
        std::vector<template_store::StoredTemplate> out;
        auto read = couchdb::read_find_docs(body, [&](json::Json&& d) {
            auto doc = template_store::read_template_doc(d);
            if (!doc) return;
            if (auto bytes = template_store::decode_template(*doc, [](auto) {}))
                out.push_back({std::move(doc->id), std::move(*bytes)});
        });
        if (!read || out.size() != static_cast<std::size_t>(kTemplates))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out);
    }
    state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
}

// The same for the enrollment answer.
void BM_EnrollmentDecodeOnly3000(benchmark::State& state) {
    Env& env = *g_env;
    auto body = env.fetch(env.enroll_db, storage::hydrate_query());
    for (auto _ : state) {
        storage::Cache cache;
        auto read = couchdb::read_find_docs(body, [&](json::Json&& d) {
            if (auto doc = storage::read_enrollment_doc(d))
                if (auto e = storage::to_enrollment(*doc)) cache.put(std::move(*e));
        });
        if (!read || cache.by_position.size() != static_cast<std::size_t>(kEnrollments))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(cache);
    }
    state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
}

}  // namespace

BENCHMARK(BM_HydrateCache3000)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_EnrollmentDecodeOnly3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TemplateList10000)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_TemplateDecodeOnly10000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    log::init(*log::Filter::parse("warn"), false);
    auto& couch = test::PouchDbServer::shared();
    if (!couch.error().empty()) {
        std::fprintf(stderr, "pouchdb-server: %s\n", couch.error().c_str());
        return 1;
    }
    {
        Env env;
        g_env = &env;
        seed(couch, env);
        env.raw = std::move(*couchdb::CouchClient::create(couch.base_url()));
        auto enrollments = env.run(storage::CouchDbStorage::connect(couch.base_url(), env.enroll_db));
        auto templates =
            env.run(template_store::CouchDbTemplateStore::connect(couch.base_url(), env.template_db));
        if (!enrollments || !templates) {
            std::fprintf(stderr, "connect failed\n");
            return 1;
        }
        env.enrollments = *enrollments;
        env.templates = *templates;
        benchmark::RunSpecifiedBenchmarks();
        env.enrollments.reset();
        env.templates.reset();
        env.raw.reset();
        g_env = nullptr;
    }
    benchmark::Shutdown();
    return 0;
}
