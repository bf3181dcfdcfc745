// Loading from CouchDB (pouchdb-server on loopback): `hydrate_cache` over 3000 enrollment
// documents and template `list` over 10000 template documents, each next to the same documents
// fetched in one request without parsing (the floor: `_find` and `_all_docs`), and the heap peak of `list` next to the size of the
// answer it parses. Then the JSON module's own paths beside the library's means on the same
// 10000 templates: the streaming `_find` reader against nlohmann's parser with a callback that
// drops each element once handed over, and the document writer against json::dump. A summary
// with the ratios, and what the start-up parse holds the event loop, closes the run.
// Figures only; nothing is asserted.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <vector>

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
    std::string get(const std::string& target) {
        auto r = run(raw->request(http::verb::get, target));
        if (!r || r->status != 200) throw std::runtime_error("get failed");
        return std::move(r->body);
    }
};

// Every template document in one `_find` answer, for the JSON readers' own rows.
std::string all_templates_query() {
    return json::dump(json::Json{{"limit", template_store::LIST_LIMIT},
                                 {"selector", {{"_id", {{"$gt", nullptr}}}}}});
}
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
            body_size = env.get(template_store::list_target(env.template_db, std::nullopt,
                                                           template_store::LIST_LIMIT))
                            .size();
            fetch_time = Clock::now() - t0;
        };
        auto list = [&] {
            auto baseline = g_live.load();
            g_peak.store(baseline);
            auto t0 = Clock::now();
            auto r = env.run(env.templates->list({}));
            op_time = Clock::now() - t0;
            peak = std::max(peak, g_peak.load() - baseline);
            if (!r || r->size() != static_cast<std::size_t>(kTemplates))
                state.SkipWithError(r ? ("list gave " + std::to_string(r->size())).c_str() : r.error().message().c_str());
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

// ---------------------------------------------------------------------------------------------
// The JSON module's own paths against the library's means.

using FindReader = json::Result<std::size_t> (*)(std::string_view,
                                                 const std::function<void(json::Json&&)>&);

// The library's way to read a `_find` answer without its whole tree: nlohmann's parser with a
// callback that hands each `docs` element over and drops it. Enough of the reader's rules to
// do the same work (a top-level object, one `docs` array, nesting limit); its error texts are
// the library's.
json::Result<std::size_t> read_find_docs_with_callback(
    std::string_view body, const std::function<void(json::Json&&)>& on_doc) {
    using Json = json::Json;
    using Event = Json::parse_event_t;
    struct Refused {
        std::string message;
    };
    if (auto nul = json::nul_byte(body)) return std::unexpected(std::move(*nul));
    bool top_object = false, docs_seen = false, at_docs = false, in_docs = false;
    std::size_t count = 0;
    // Depth counts the containers around the event; `docs` elements are at 2.
    auto callback = [&](int depth, Event event, Json& parsed) {
        switch (event) {
            case Event::object_start:
            case Event::array_start:
                if (depth >= 256) throw Refused{"recursion limit exceeded"};
                if (depth == 0) top_object = event == Event::object_start;
                if (depth == 1 && event == Event::array_start && at_docs) in_docs = true;
                return true;
            case Event::key:
                if (depth == 1) {
                    at_docs = parsed.get_ref<const std::string&>() == "docs";
                    if (at_docs && docs_seen) throw Refused{"duplicate field `docs`"};
                    docs_seen = docs_seen || at_docs;
                }
                return true;
            case Event::object_end:
            case Event::array_end:
                if (depth == 1 && in_docs) {
                    in_docs = false;
                    return true;
                }
                [[fallthrough]];
            case Event::value:
                if (depth != 2 || !in_docs) return true;
                ++count;
                if (on_doc) on_doc(std::move(parsed));
                return false;
        }
        return true;
    };
    Json top;
    try {
        top = Json::parse(body.begin(), body.end(), callback, true, false);
    } catch (const Refused& r) {
        return json::data_error(r.message);
    } catch (const Json::exception& e) {
        return std::unexpected(json::error_from(e));
    }
    if (!top_object || !docs_seen || !top["docs"].is_array())
        return json::data_error("not a _find answer");
    return count;
}

// Median wall time per pass of each row, for the closing summary.
std::map<std::string, double> g_median_ms;

template <class F>
void timed_passes(benchmark::State& state, const char* row, F&& pass) {
    std::vector<double> times;
    for (auto _ : state) {
        auto t0 = Clock::now();
        pass();
        times.push_back(ms(Clock::now() - t0));
    }
    std::sort(times.begin(), times.end());
    if (!times.empty()) g_median_ms[row] = times[times.size() / 2];
}

// The parsing and decoding alone, on an answer already in memory: what `list` adds to the fetch,
// all of it on the event loop.
void template_decode(benchmark::State& state, const char* row, FindReader reader) {
    Env& env = *g_env;
    auto body = env.fetch(env.template_db, all_templates_query());
    timed_passes(state, row, [&] {
        std::vector<template_store::StoredTemplate> out;
        auto read = reader(body, [&](json::Json&& d) {
            auto doc = template_store::read_template_doc(d);
            if (!doc) return;
            if (auto bytes = template_store::decode_template(*doc, [](auto) {}))
                out.push_back({std::move(doc->id), std::move(*bytes)});
        });
        if (!read || out.size() != static_cast<std::size_t>(kTemplates))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out);
    });
    state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
}

void BM_TemplateDecodeOnly10000(benchmark::State& state) {
    template_decode(state, "decode, hand-written reader", json::read_find_docs);
}

void BM_TemplateDecodeOnly10000_ParserCallback(benchmark::State& state) {
    template_decode(state, "decode, parser callback", read_find_docs_with_callback);
}

// The reader alone: each element handed over and dropped. The heap peak shows that neither
// holds more than one element beside the body.
void find_read(benchmark::State& state, const char* row, FindReader reader) {
    Env& env = *g_env;
    auto body = env.fetch(env.template_db, all_templates_query());
    std::int64_t peak = 0;
    timed_passes(state, row, [&] {
        std::size_t members = 0;
        auto baseline = g_live.load();
        g_peak.store(baseline);
        auto read = reader(body, [&](json::Json&& d) { members += d.size(); });
        peak = std::max(peak, g_peak.load() - baseline);
        if (!read || *read != static_cast<std::size_t>(kTemplates))
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(members);
    });
    state.counters["peak_KB"] = static_cast<double>(peak) / 1e3;
}

void BM_FindRead10000_HandWritten(benchmark::State& state) {
    find_read(state, "_find read, hand-written", json::read_find_docs);
}

void BM_FindRead10000_ParserCallback(benchmark::State& state) {
    find_read(state, "_find read, parser callback", read_find_docs_with_callback);
}

// Each of the 10000 template documents written out once, as read from the answer.
std::vector<json::Json> template_values() {
    Env& env = *g_env;
    std::vector<json::Json> docs;
    (void)json::read_find_docs(env.fetch(env.template_db, all_templates_query()),
                               [&](json::Json&& d) { docs.push_back(std::move(d)); });
    return docs;
}

template <class Write>
void doc_write(benchmark::State& state, const char* row, Write&& write) {
    const auto docs = template_values();
    std::size_t bytes = 0;
    timed_passes(state, row, [&] {
        bytes = 0;
        for (const auto& d : docs) {
            std::string text = write(d);
            bytes += text.size();
            benchmark::DoNotOptimize(text);
        }
    });
    state.counters["written_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_DocWrite10000_HandWritten(benchmark::State& state) {
    doc_write(state, "writer, hand-written", [](const json::Json& d) {
        json::DocumentWriter w;
        w.value(d);
        return w.str();
    });
}

void BM_DocWrite10000_Dump(benchmark::State& state) {
    doc_write(state, "writer, json::dump", [](const json::Json& d) { return json::dump(d); });
}

// The parsing and decoding of the enrollment answer alone: what `hydrate_cache` adds to the
// fetch.
void BM_EnrollmentDecodeOnly3000(benchmark::State& state) {
    Env& env = *g_env;
    auto body = env.fetch(env.enroll_db, storage::hydrate_query());
    timed_passes(state, "enrollment decode", [&] {
        storage::Cache cache;
        auto read = json::read_find_docs(body, [&](json::Json&& d) {
            if (auto doc = storage::read_enrollment_doc(d))
                if (auto e = storage::to_enrollment(*doc)) cache.put(std::move(*e));
        });
        if (!read || cache.by_position.size() != static_cast<std::size_t>(kEnrollments))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(cache);
    });
    state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
}

}  // namespace

BENCHMARK(BM_HydrateCache3000)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_EnrollmentDecodeOnly3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TemplateList10000)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_TemplateDecodeOnly10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TemplateDecodeOnly10000_ParserCallback)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindRead10000_HandWritten)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindRead10000_ParserCallback)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DocWrite10000_HandWritten)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DocWrite10000_Dump)->Unit(benchmark::kMillisecond);

namespace {

// The board runs this code 3 to 5 times slower per core than the machine the figures come from.
constexpr double kBoardSlowdownLow = 3.0;
constexpr double kBoardSlowdownHigh = 5.0;
// What one piece of work may hold the event loop for on the board.
constexpr double kLoopBudgetMs = 20.0;

void print_summary() {
    auto row = [](const char* name) {
        auto it = g_median_ms.find(name);
        return it == g_median_ms.end() ? 0.0 : it->second;
    };
    std::printf("\nJSON paths on %d templates, median ms per pass\n", kTemplates);
    std::printf("%-32s %12s %12s %10s\n", "", "hand-written", "library", "ratio");
    const struct {
        const char* what;
        const char* own;
        const char* library;
    } pairs[] = {
        {"_find read (elements dropped)", "_find read, hand-written",
         "_find read, parser callback"},
        {"_find read + template decode", "decode, hand-written reader", "decode, parser callback"},
        {"documents written", "writer, hand-written", "writer, json::dump"},
    };
    for (const auto& p : pairs) {
        double own = row(p.own), library = row(p.library);
        if (own <= 0 || library <= 0) continue;
        std::printf("%-32s %12.2f %12.2f %9.2fx\n", p.what, own, library, library / own);
    }
    // `list` reads the template list a page at a time (at start-up and with every sync the
    // watcher asks for, while requests are served); each page is read and decoded in one go on
    // the event loop. `hydrate_cache` reads every enrollment once, before anything is served.
    const struct {
        const char* what;
        const char* row;
        int documents;
        int piece;  // documents read in one go
    } held[] = {{"templates (list)", "decode, hand-written reader", kTemplates,
                 static_cast<int>(template_store::LIST_PAGE)},
                {"enrollments (hydrate_cache)", "enrollment decode", kEnrollments, kEnrollments}};
    for (const auto& h : held)
        if (double all = row(h.row); all > 0) {
            const double here = all * h.piece / h.documents;
            std::printf("`_find` of %d %s: %.1f ms here in all; %d at a time hold the event loop "
                        "%.1f ms here, %.0f-%.0f ms on the board (budget %.0f ms)\n",
                        h.documents, h.what, all, h.piece, here, here * kBoardSlowdownLow,
                        here * kBoardSlowdownHigh, kLoopBudgetMs);
        }
}

}  // namespace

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
        print_summary();
        env.enrollments.reset();
        env.templates.reset();
        env.raw.reset();
        g_env = nullptr;
    }
    benchmark::Shutdown();
    return 0;
}
