// The contract: the cache file (pure and on disk), the fetch against pouchdb-server and a
// scripted server, and the start-up sequence that joins them.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>

#include "common/log.hpp"
#include "contract/contract.hpp"
#include "support/async_run.hpp"
#include "support/pouchdb_server.hpp"
#include "support/scripted_http_server.hpp"

using namespace tamsor;
using namespace tamsor::contract;
using tamsor::test::PouchDbServer;
using tamsor::test::ScriptedHttpServer;
using tamsor::test::ScriptedResponse;
namespace fs = std::filesystem;

namespace {

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/tamsor-contract-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    std::string file(std::string_view name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Cache file

TEST(ContractCache, ExactFileFormat) {
    EXPECT_EQ(render_cache({"C12", "K3"}), "{\n  \"container_id\": \"C12\",\n  \"contract\": \"K3\"\n}");
    EXPECT_EQ(render_cache({"a\"b\\c", "é\n"}),
              "{\n  \"container_id\": \"a\\\"b\\\\c\",\n  \"contract\": \"é\\n\"\n}");
    EXPECT_EQ(parse_cache(render_cache({"a\"b\\c", "é\n"})), (CacheEntry{"a\"b\\c", "é\n"}));
}

TEST(ContractCache, Parsing) {
    struct Case {
        std::string_view text;
        std::optional<CacheEntry> entry;
    };
    for (const auto& c : std::initializer_list<Case>{
             {R"({"container_id":"C1","contract":"K1"})", CacheEntry{"C1", "K1"}},
             {"  {\"contract\":\"K1\",\"container_id\":\"C1\",\"x\":[1]}\n\n", CacheEntry{"C1", "K1"}},
             {"{}", std::nullopt},
             {R"({"container_id":"C1"})", std::nullopt},
             {R"({"container_id":"C1","contract":null})", std::nullopt},
             {R"({"container_id":"C1","contract":5})", std::nullopt},
             {R"({"container_id":"C1","contract":"K1","contract":"K2"})", std::nullopt},
             {R"({"container_id":"C1","contract":"K1"} {})", std::nullopt},
             {R"(["C1","K1"])", std::nullopt},
             {"not json", std::nullopt},
             {"", std::nullopt},
         }) {
        EXPECT_EQ(parse_cache(c.text), c.entry) << c.text;
    }
}

TEST(ContractCache, LoadAnswersOnlyForTheSameContainer) {
    TempDir dir;
    auto path = dir.file("contract.json");
    log::Capture capture;

    EXPECT_EQ(load_contract_cache(path, "C12"), std::nullopt);  // no file
    write_file(path, "{ invalid");
    EXPECT_EQ(load_contract_cache(path, "C12"), std::nullopt);
    write_file(path, "{}");
    EXPECT_EQ(load_contract_cache(path, "C12"), std::nullopt);
    write_file(path, "{\"container_id\":\"C12\",\"contract\":\"K\xff\"}");  // not UTF-8
    EXPECT_EQ(load_contract_cache(path, "C12"), std::nullopt);
    EXPECT_TRUE(capture.records().empty()) << capture.records().front().message;

    write_file(path, render_cache({"C12", "K3"}));
    EXPECT_EQ(load_contract_cache(path, "C12"), "K3");
    auto loaded = capture.find("contract loaded from cache");
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].target, "tamsor::contract");
    EXPECT_EQ(loaded[0].field("contract"), "K3");
    EXPECT_EQ(loaded[0].field("cache"), path);

    EXPECT_EQ(load_contract_cache(path, "c12"), std::nullopt);
    auto stale = capture.find("cache stale, refetching");
    ASSERT_EQ(stale.size(), 1u);
    EXPECT_EQ(stale[0].level, log::Level::Warn);
    EXPECT_EQ(stale[0].field("cached"), "C12");
    EXPECT_EQ(stale[0].field("current"), "c12");
}

TEST(ContractCache, StoreCreatesDirectoriesAndReplacesTheFile) {
    TempDir dir;
    auto path = dir.file("fresh/data/dir/contract.json");
    log::Capture capture;
    store_contract_cache(path, "C12", "K3");
    EXPECT_EQ(read_file(path), "{\n  \"container_id\": \"C12\",\n  \"contract\": \"K3\"\n}");
    store_contract_cache(path, "C13", "K4");
    EXPECT_EQ(read_file(path), render_cache({"C13", "K4"}));
    auto cached = capture.find("contract cached");
    ASSERT_EQ(cached.size(), 2u);
    EXPECT_EQ(cached[0].field("cache"), path);
    EXPECT_EQ(cached[0].field("contract"), "K3");

    // A bare file name has no directory part to create.
    auto cwd = fs::current_path();
    fs::current_path(dir.file(""));
    store_contract_cache("contract.json", "C1", "K1");
    fs::current_path(cwd);
    EXPECT_EQ(read_file(dir.file("contract.json")), render_cache({"C1", "K1"}));
}

TEST(ContractCache, UnwritableLocationIsOnlyLogged) {
    TempDir dir;
    // A regular file where a directory is needed: unwritable even for root.
    write_file(dir.file("blocker"), "");
    log::Capture capture;
    store_contract_cache(dir.file("blocker/contract.json"), "C12", "K3");
    auto failed = capture.find("failed to write contract cache");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, log::Level::Warn);
    EXPECT_EQ(failed[0].field("error"), "Not a directory");
    EXPECT_FALSE(capture.contains("contract cached"));
}

// ---------------------------------------------------------------------------------------------
// Fetch

class ContractFetch : public ::testing::Test {
protected:
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return test::run_on(io, std::move(task), std::chrono::seconds(30));
    }
    std::string error_of(const std::expected<std::string, ContractError>& r) {
        return r ? "" : r.error().message();
    }

    boost::asio::io_context io;
};

TEST_F(ContractFetch, AgainstCouchDb) {
    auto& couch = PouchDbServer::shared();
    ASSERT_EQ(couch.error(), "");
    auto db = couch.unique_db("containers");
    couch.create_db(db);
    couch.put_doc(db, "C12", {{"contract", "K3"}, {"site", "lobby"}});
    couch.put_doc(db, "C/13?x#y", {{"contract", "K4"}});
    couch.put_doc(db, "C14", {{"contract", nullptr}});
    couch.put_doc(db, "C15", {{"name", "no contract"}});
    couch.put_doc(db, "C16", {{"contract", 16}});

    log::Capture capture;
    EXPECT_EQ(run(fetch_contract(couch.base_url() + "//", db, "C12")), "K3");
    auto fetching = capture.find("fetching contract from CouchDB");
    ASSERT_EQ(fetching.size(), 1u);
    EXPECT_EQ(fetching[0].field("url"), fmt::format("http://127.0.0.1:{}/{}/C12", couch.port(), db));

    // Encoded like a document id: the id cannot address another path.
    EXPECT_EQ(run(fetch_contract(couch.base_url(), db, "C/13?x#y")), "K4");
    EXPECT_EQ(capture.find("fetching contract from CouchDB")[1].field("url"),
              fmt::format("http://127.0.0.1:{}/{}/C%2F13%3Fx%23y", couch.port(), db));

    EXPECT_EQ(error_of(run(fetch_contract(couch.base_url(), db, "C14"))),
              "container C14 has no 'contract' field");
    EXPECT_EQ(error_of(run(fetch_contract(couch.base_url(), db, "C15"))),
              "container C15 has no 'contract' field");
    EXPECT_EQ(error_of(run(fetch_contract(couch.base_url(), db, "C16"))),
              "error decoding response body: invalid type: integer `16`, expected a string");
    EXPECT_EQ(error_of(run(fetch_contract(couch.base_url(), db, "C99"))),
              "container C99: 404 Not Found {\"error\":\"not_found\",\"reason\":\"missing\"}\n");
}

TEST_F(ContractFetch, ScriptedFailures) {
    using Mode = ScriptedResponse::Mode;
    ScriptedHttpServer server;
    struct Case {
        ScriptedResponse answer;
        std::string message;
    };
    for (const auto& c : std::vector<Case>{
             {{404, R"({"error":"not_found","reason":"deleted"})"},
              R"(container C1: 404 Not Found {"error":"not_found","reason":"deleted"})"},
             {{500, "x", Mode::TruncatedBody}, "container C1: 500 Internal Server Error "},
             {{204, ""}, "error decoding response body: "},
             {{200, R"({"contract":"K1","contract":"K2"})"},
              "error decoding response body: duplicate field `contract`"},
         }) {
        server.push(c.answer);
        auto r = run(fetch_contract(server.base_url("admin:pw"), "containers", "C1"));
        ASSERT_FALSE(r) << c.message;
        EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
    }
    server.push({201, R"({"contract":"K1"})"});
    EXPECT_EQ(run(fetch_contract(server.base_url("admin:pw"), "containers", "C1")), "K1");
    for (const auto& req : server.requests()) {
        EXPECT_EQ(req.target, "/containers/C1");
        EXPECT_EQ(req.authorization, "Basic YWRtaW46cHc=");
    }

    std::uint16_t port;
    {
        ScriptedHttpServer gone;
        port = gone.port();
    }
    auto refused = run(fetch_contract(fmt::format("http://admin:pw@127.0.0.1:{}", port), "containers", "C1"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              fmt::format("error sending request for url (http://127.0.0.1:{}/containers/C1): "
                          "Connection refused",
                          port));
}

TEST_F(ContractFetch, ObtainUsesTheCacheBeforeCouchDb) {
    ScriptedHttpServer server;
    TempDir dir;
    auto path = dir.file("data/contract.json");
    log::Capture capture;

    // No cache: fetched and written.
    server.push({200, R"({"contract":"K3"})"});
    EXPECT_EQ(run(obtain_contract(server.base_url(), "containers", "C12", path)), "K3");
    EXPECT_EQ(read_file(path), render_cache({"C12", "K3"}));
    // Same container: the cache answers without a request.
    EXPECT_EQ(run(obtain_contract(server.base_url(), "containers", "C12", path)), "K3");
    EXPECT_EQ(server.requests().size(), 1u);
    // Another container: stale, fetched again and rewritten.
    server.push({200, R"({"contract":"K9"})"});
    EXPECT_EQ(run(obtain_contract(server.base_url(), "containers", "C13", path)), "K9");
    EXPECT_EQ(read_file(path), render_cache({"C13", "K9"}));
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(capture.find("cache stale, refetching").size(), 1u);

    // A failed fetch is the error and leaves the cache alone.
    server.push({200, R"({"contract":null})"});
    EXPECT_EQ(error_of(run(obtain_contract(server.base_url(), "containers", "C14", path))),
              "container C14 has no 'contract' field");
    EXPECT_EQ(read_file(path), render_cache({"C13", "K9"}));
}
