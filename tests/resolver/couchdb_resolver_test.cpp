// The resolvers of both modes: document readers (pure), then against pouchdb-server and, where
// the number of requests matters or a failure must be provoked, a scripted server.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "common/log.hpp"
#include "resolver/couchdb.hpp"
#include "support/async_run.hpp"
#include "support/pouchdb_server.hpp"
#include "support/scripted_http_server.hpp"

using namespace tamsor;
using namespace tamsor::resolver;
using tamsor::test::PouchDbServer;
using tamsor::test::ScriptedHttpServer;
using tamsor::test::ScriptedResponse;
using json::Json;

// ---------------------------------------------------------------------------------------------
// Pure

TEST(ResolverDocs, UserDocAndWhoIsDisabled) {
    // Each case is a raw document and the exact error text read_user_doc must give, or empty when
    // it must read. disabled is checked only for documents that read.
    struct Case {
        std::string_view doc;
        std::string_view error;  // empty: readable
        bool disabled = false;
    };
    // A user is disabled only when enabled is false or status is exactly "deleted". "Deleted", a
    // trailing space and "soft deleted" all stay enabled. A missing enabled and a null name are
    // accepted. A null or string enabled, a non-string name and a missing _id are errors.
    for (const auto& c : std::initializer_list<Case>{
             {R"({"_id":"a"})", "", false},
             {R"({"_id":"a","enabled":true,"name":null})", "", false},
             {R"({"_id":"a","enabled":false})", "", true},
             {R"({"_id":"a","enabled":true,"status":"deleted"})", "", true},
             {R"({"_id":"a","status":"Deleted"})", "", false},
             {R"({"_id":"a","status":"deleted "})", "", false},
             {R"({"_id":"a","status":"soft deleted"})", "", false},
             {R"({"_id":"a","enabled":null})", "invalid type: null, expected a boolean"},
             {R"({"_id":"a","enabled":"false"})", R"(invalid type: string "false", expected a boolean)"},
             {R"({"_id":"a","name":7})", "invalid type: integer `7`, expected a string"},
             {R"({"name":"x"})", "missing field `_id`"},
         }) {
        auto d = read_user_doc(Json::parse(c.doc));
        // ASSERT stops the test on a mismatch, before d is used below.
        ASSERT_EQ(d ? "" : d.error().message, c.error) << c.doc;
        if (d) {
            EXPECT_EQ(d->disabled(), c.disabled) << c.doc;
        }
    }
}

TEST(ResolverDocs, CredentialDoc) {
    struct Case {
        std::string_view doc;
        std::string_view error;
    };
    // A credential needs _id, badge and contract as strings. user_id may be null and unknown
    // members such as x are ignored, but enabled must be a boolean when present.
    for (const auto& c : std::initializer_list<Case>{
             {R"({"_id":"C7::B9","badge":"B9","contract":"C7"})", ""},
             {R"({"_id":"C7::B9","badge":"B9","contract":"C7","user_id":null,"user_name":"Bo","x":1})", ""},
             {R"({"_id":"C7::B9","contract":"C7"})", "missing field `badge`"},
             {R"({"_id":"C7::B9","badge":"B9","contract":null})", "invalid type: null, expected a string"},
             {R"({"_id":"C7::B9","badge":"B9","contract":"C7","enabled":1})",
              "invalid type: integer `1`, expected a boolean"},
         }) {
        auto d = read_credential_doc(Json::parse(c.doc));
        EXPECT_EQ(d ? "" : d.error().message, c.error) << c.doc;
    }
    // A credential with no enabled member counts as enabled.
    EXPECT_TRUE(read_credential_doc(Json::parse(R"({"_id":"i","badge":"b","contract":"c"})"))->enabled);
}

// credential_id joins contract and badge with "::". contract_of takes everything before the first
// "::", or the whole id when there is none. So "C7:B9", with a single colon, is its own contract,
// and "::B9" has an empty one.
TEST(ResolverDocs, CredentialIdsAndTheirContract) {
    EXPECT_EQ(credential_id("C7", "B9"), "C7::B9");
    struct Case {
        std::string_view id, contract;
    };
    for (auto [id, contract] : std::initializer_list<Case>{
             {"C7::B9", "C7"}, {"C7", "C7"}, {"::B9", ""}, {"C7::B9::X", "C7"}, {"C7:B9", "C7:B9"}, {"", ""}}) {
        EXPECT_EQ(contract_of(id), contract) << id;
    }
}

// ---------------------------------------------------------------------------------------------
// Against pouchdb-server

class ResolversOnCouch : public ::testing::Test {
protected:
    // Runs once for the suite. If the shared server failed to start, it returns without seeding,
    // and SetUp then fails every test with the server's error. Fresh names from unique_db keep
    // this suite's data apart from other users of the same server.
    static void SetUpTestSuite() {
        auto& couch = PouchDbServer::shared();
        if (!couch.error().empty()) return;
        users = couch.unique_db("users");
        credentials = couch.unique_db("credentials");
        couch.create_db(users);
        couch.create_db(credentials);
        // The users cover each verdict: enabled true, enabled false, status "deleted", a
        // differently cased status, no flags at all, an id needing URL encoding, and an enabled of
        // the wrong type.
        couch.bulk_docs(users, {
            {{"_id", "alice"}, {"name", "Alice"}, {"enabled", true}, {"extra", {{"k", 1}}}},
            {{"_id", "off"}, {"name", "Off"}, {"enabled", false}},
            {{"_id", "soft"}, {"enabled", true}, {"status", "deleted"}},
            {{"_id", "shouty"}, {"status", "Deleted"}},
            {{"_id", "plain"}},
            {{"_id", "a/b?c:d e é"}, {"name", "Weird"}},
            {{"_id", "unreadable"}, {"enabled", "yes"}},
        });
        // "gone" is created and then deleted with its current revision, leaving a deleted document
        // rather than one that never existed.
        couch.put_doc(users, "gone", {{"name", "Gone"}});
        couch.call(boost::beast::http::verb::delete_,
                   "/" + users + "/gone?rev=" + couch.get_doc(users, "gone")->at("_rev").get<std::string>());
        // C7::B9 is disabled, C7::B1 and C8::B1 share a badge across two contracts, and the id
        // "C7" has no "::" separator.
        couch.bulk_docs(credentials, {
            {{"_id", "C7::B9"}, {"user_id", "u9"}, {"user_name", "Bob"}, {"badge", "B9"},
             {"contract", "C7"}, {"enabled", false}},
            {{"_id", "C7::B1"}, {"badge", "B1"}, {"contract", "C7"}},
            {{"_id", "C8::B1"}, {"badge", "B1"}, {"contract", "C8"}, {"enabled", true}},
            {{"_id", "C7"}, {"badge", "-"}, {"contract", "C7"}},
        });
    }

    // A new resolver pair for each test keeps state, such as a contract set on the Vamo resolver,
    // from reaching the next test.
    void SetUp() override {
        ASSERT_EQ(PouchDbServer::shared().error(), "");
        normal = *NormalResolver::create(PouchDbServer::shared().base_url(), users);
        vamo = *VamoResolver::create(PouchDbServer::shared().base_url(), credentials);
    }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        // Drives the coroutine on this fixture's io_context, with a 30-second limit.
        return test::run_on(io, std::move(task), std::chrono::seconds(30));
    }
    // Gives "" on success, so errors and successes compare with one EXPECT_EQ.
    std::string error_of(const ResolverResult<ResolvedUser>& r) { return r ? "" : r.error().message(); }

    // Static so the database names chosen in SetUpTestSuite reach every test.
    static inline std::string users, credentials;
    boost::asio::io_context io;
    std::shared_ptr<NormalResolver> normal;
    std::shared_ptr<VamoResolver> vamo;
};

TEST_F(ResolversOnCouch, NormalModeResolve) {
    // Collects the log records emitted during this test so they can be checked below.
    log::Capture capture;
    // The last two fields, badge and contract, stay empty in normal mode; Vamo resolutions below
    // fill them.
    EXPECT_EQ(*run(normal->resolve(UserId("alice"))),
              (ResolvedUser{"alice", "Alice", std::nullopt, std::nullopt}));
    EXPECT_EQ(*run(normal->resolve(UserId("a/b?c:d e é"))),
              (ResolvedUser{"a/b?c:d e é", "Weird", std::nullopt, std::nullopt}));
    // shouty has no name, and its "Deleted" status does not disable it.
    EXPECT_EQ(*run(normal->resolve(UserId("shouty"))), (ResolvedUser{"shouty", std::nullopt}));
    EXPECT_EQ(error_of(run(normal->resolve(UserId("off")))), "user disabled: off");
    EXPECT_EQ(error_of(run(normal->resolve(UserId("soft")))), "user disabled: soft");
    EXPECT_EQ(error_of(run(normal->resolve(UserId("ghost")))), "user not found: ghost");
    // Giving badge input to the normal resolver is an error, not a lookup.
    EXPECT_EQ(error_of(run(normal->resolve(BadgeInput{"B9", "C7"}))),
              "resolver input mismatch: expected user_id (normal mode) for this mode");

    // Only the three successful resolutions log this message, at debug level under the couchdb
    // target, with the user id as a field. The two disabled users log a separate message, in call
    // order.
    auto resolved = capture.find("resolved user from users DB");
    ASSERT_EQ(resolved.size(), 3u);
    EXPECT_EQ(resolved[0].level, log::Level::Debug);
    EXPECT_EQ(resolved[0].target, "tamsor::resolver::couchdb");
    EXPECT_EQ(resolved[0].field("user_id"), "alice");
    auto disabled = capture.find("user is disabled/soft-deleted");
    ASSERT_EQ(disabled.size(), 2u);
    EXPECT_EQ(disabled[1].field("user_id"), "soft");
}

TEST_F(ResolversOnCouch, NormalModeEnabledAndDocuments) {
    struct Case {
        std::string id;
        bool enabled;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"alice", true}, {"plain", true}, {"shouty", true}, {"off", false}, {"soft", false},
             {"ghost", false}, {"a/b?c:d e é", true}}) {
        // A missing user answers false rather than failing, unlike resolve, which reports it as
        // not found.
        auto r = run(normal->is_enabled(c.id));
        ASSERT_TRUE(r) << c.id << ": " << r.error().message();
        EXPECT_EQ(*r, c.enabled) << c.id;
    }
    // The result holds an optional. The stored document comes back unchanged, with unknown members
    // and CouchDB's _rev; a missing id gives an empty optional.
    auto doc = run(normal->fetch_user_doc("alice"));
    ASSERT_TRUE(doc && *doc);
    EXPECT_EQ((**doc)["extra"]["k"], 1);
    EXPECT_EQ((**doc)["name"], "Alice");
    EXPECT_TRUE((**doc).contains("_rev"));
    EXPECT_EQ(*run(normal->fetch_user_doc("ghost")), std::nullopt);
}

// The bulk check must answer exactly as asking one by one would, in the order asked, across
// batches, for every kind of document (and for a users database that does not exist).
TEST_F(ResolversOnCouch, BulkEnabledAnswersAsOneByOne) {
    // Renders a verdict or an error message as text, so bulk and single answers compare directly.
    auto text = [](const ResolverResult<bool>& r) {
        return r ? std::string(*r ? "true" : "false") : r.error().message();
    };
    // The list includes the deleted "gone", the unreadable document and alice twice, so each
    // duplicate must get its own answer in its own position.
    std::vector<UserId> ids{"alice", "plain", "shouty", "off", "soft", "ghost", "a/b?c:d e é",
                            "unreadable", "gone", "alice"};
    auto bulk = run(normal->are_enabled(ids));
    ASSERT_EQ(bulk.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(text(bulk[i]), text(run(normal->is_enabled(ids[i])))) << ids[i];
    // Index 7 is "unreadable".
    EXPECT_FALSE(bulk[7]);  // the unreadable document is an error, not a verdict

    // ENABLED_BATCH + 1 ids force a second batch. Only the last id, alice, is in it, so its true
    // verdict shows that the second batch's answers land at the end.
    std::vector<UserId> many(ENABLED_BATCH + 1, "ghost");
    many.back() = "alice";
    auto across = run(normal->are_enabled(many));
    ASSERT_EQ(across.size(), many.size());
    EXPECT_EQ(std::count_if(across.begin(), across.end(), [](const auto& r) { return r && !*r; }),
              static_cast<long>(ENABLED_BATCH));
    EXPECT_TRUE(across.back() && *across.back());

    // A users database that does not exist answers false for every id instead of an error.
    auto nowhere = *NormalResolver::create(PouchDbServer::shared().base_url(), "no_such_users_db");
    std::vector<UserId> two{"alice", "ghost"};
    for (const auto& r : run(nowhere->are_enabled(two))) EXPECT_EQ(text(r), "false");
    // An empty list gives an empty answer.
    EXPECT_TRUE(run(normal->are_enabled({})).empty());
}

TEST_F(ResolversOnCouch, VamoModeResolve) {
    log::Capture capture;
    // A disabled credential still resolves: admission is decided by is_enabled.
    EXPECT_EQ(*run(vamo->resolve(BadgeInput{"B9", "C7"})), (ResolvedUser{"C7::B9", "Bob", "B9", "C7"}));
    // The contract rule does not apply to resolve: with C7 set, a C8 badge still resolves.
    vamo->set_contract("C7");
    EXPECT_EQ(*run(vamo->resolve(BadgeInput{"B1", "C8"})),
              (ResolvedUser{"C8::B1", std::nullopt, "B1", "C8"}));
    // The not-found message names the credential id, built as contract::badge.
    EXPECT_EQ(error_of(run(vamo->resolve(BadgeInput{"B0", "C7"}))), "badge not found: C7::B0");
    EXPECT_EQ(error_of(run(vamo->resolve(UserId("C7::B9")))),
              "resolver input mismatch: expected badge+contract (vamo mode) for this mode");

    // Each record carries credential_id, badge and contract as separate fields.
    auto resolved = capture.find("resolved user from credentials DB");
    ASSERT_EQ(resolved.size(), 2u);
    EXPECT_EQ(resolved[0].field("credential_id"), "C7::B9");
    EXPECT_EQ(resolved[0].field("badge"), "B9");
    EXPECT_EQ(resolved[0].field("contract"), "C7");
}

TEST_F(ResolversOnCouch, VamoModeEnabled) {
    struct Case {
        std::optional<std::string> contract;
        std::string id;
        bool enabled;
    };
    // With a contract set, the id's contract part must equal it exactly, case included, before the
    // credential's own flag is looked at. An id without "::" is compared whole.
    for (const auto& c : std::vector<Case>{
             {std::nullopt, "C8::B1", true},
             {std::nullopt, "C7::B1", true},
             {std::nullopt, "C7::B9", false},  // the credential is disabled
             {std::nullopt, "C7::B0", false},  // no such credential
             {"C7", "C8::B1", false},          // another contract
             {"C7", "C7::B1", true},
             {"C7", "C7", true},  // no "::": the whole id is compared
             {"C8", "C8::B1", true},
             {"c8", "C8::B1", false},  // case-sensitive
         }) {
        // nullopt removes the rule, leaving the credential's enabled flag and its existence to
        // decide.
        vamo->set_contract(c.contract);
        auto r = run(vamo->is_enabled(c.id));
        ASSERT_TRUE(r) << c.id << ": " << r.error().message();
        EXPECT_EQ(*r, c.enabled) << c.contract.value_or("-") << " " << c.id;
    }
    // In Vamo mode fetch_user_doc reads the credential document, so user_id is one of its members.
    auto doc = run(vamo->fetch_user_doc("C7::B9"));
    ASSERT_TRUE(doc && *doc);
    EXPECT_EQ((**doc)["user_id"], "u9");
}

// ---------------------------------------------------------------------------------------------
// Against a scripted server

class ResolversScripted : public ::testing::Test {
protected:
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return test::run_on(io, std::move(task), std::chrono::seconds(30));
    }
    // Lists the requests the server received as "METHOD target", in arrival order.
    std::vector<std::string> targets() {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }

    // Each call below makes one request and consumes the next pushed response, so responses are
    // pushed in the order the calls are made.
    ScriptedHttpServer server;
    boost::asio::io_context io;
};

// A contract mismatch answers false before any request. A 404 for a missing credential gives
// false, not an error. Ids are percent-encoded in the path, so "::" appears as %3A%3A.
TEST_F(ResolversScripted, ContractRuleDecidesWithoutARequest) {
    auto vamo = *VamoResolver::create(server.base_url(), "credentials");
    vamo->set_contract("C7");
    EXPECT_FALSE(*run(vamo->is_enabled("C8::B9")));
    EXPECT_TRUE(server.requests().empty());

    server.push({200, R"({"_id":"C7::B9","badge":"B9","contract":"C7"})"});
    server.push({404, R"({"error":"not_found"})"});
    EXPECT_TRUE(*run(vamo->is_enabled("C7::B9")));
    EXPECT_FALSE(*run(vamo->is_enabled("C7")));
    // Clearing the contract sends the C8 id to the server again.
    vamo->set_contract(std::nullopt);
    server.push({404, R"({"error":"not_found"})"});
    EXPECT_FALSE(*run(vamo->is_enabled("C8::B9")));
    EXPECT_EQ(targets(), (std::vector<std::string>{"GET /credentials/C7%3A%3AB9", "GET /credentials/C7",
                                                   "GET /credentials/C8%3A%3AB9"}));
}

// Mismatched input fails before any request. The last call shows the path built as
// contract::badge, with the space and the slash percent-encoded.
TEST_F(ResolversScripted, InputMismatchMakesNoRequest) {
    auto normal = *NormalResolver::create(server.base_url(), "users");
    auto vamo = *VamoResolver::create(server.base_url(), "credentials");
    EXPECT_FALSE(run(normal->resolve(BadgeInput{"B9", "C7"})));
    EXPECT_FALSE(run(vamo->resolve(UserId("u"))));
    EXPECT_TRUE(server.requests().empty());
    server.push({404, "{}"});
    EXPECT_FALSE(run(vamo->resolve(BadgeInput{"B/9", "C 7"})));
    EXPECT_EQ(targets(), std::vector<std::string>{"GET /credentials/C%207%3A%3AB%2F9"});
}

// Each failure goes through both resolve and is_enabled, and the two must report the same message.
// A truncated body leaves nothing after the status text, and a repeated _id is rejected when the
// typed document is read.
TEST_F(ResolversScripted, BackendFailures) {
    using Mode = ScriptedResponse::Mode;
    auto normal = *NormalResolver::create(server.base_url(), "users");
    struct Case {
        ScriptedResponse answer;
        std::string message;
    };
    for (const auto& c : std::vector<Case>{
             {{500, "x"}, "resolver backend error: CouchDB returned 500 Internal Server Error: x"},
             {{401, "x", Mode::TruncatedBody}, "resolver backend error: CouchDB returned 401 Unauthorized: "},
             {{200, R"({"_id":"u","enabled":"yes"})"},
              R"(resolver backend error: error decoding response body: invalid type: string "yes", expected a boolean)"},
             {{200, R"({"_id":"u","_id":"v"})"},
              "resolver backend error: error decoding response body: duplicate field `_id`"},
         }) {
        // op 0 calls resolve and op 1 calls is_enabled; each call needs its own pushed response.
        for (int op = 0; op < 2; ++op) {
            server.push(c.answer);
            std::string message = op == 0 ? run(normal->resolve(UserId("u"))).error().message()
                                           : run(normal->is_enabled("u")).error().message();
            EXPECT_EQ(message, c.message) << op;
        }
    }
    server.push({500, "x"});
    EXPECT_EQ(run(normal->fetch_user_doc("u")).error().message(),
              "resolver backend error: CouchDB returned 500 Internal Server Error: x");
    // Any JSON value is a user document for fetch_user_doc, repeated members included.
    server.push({200, R"({"_id":"u","_id":"v","n":[1]})"});
    // Of the repeated members, the last one is kept, so _id reads as "v".
    EXPECT_EQ(**run(normal->fetch_user_doc("u")), Json::parse(R"({"_id":"v","n":[1]})"));
    server.push({200, R"({"_id":)"});
    // Malformed JSON gives a decoding message whose tail comes from the parser, so only the prefix
    // is fixed.
    EXPECT_TRUE(run(normal->fetch_user_doc("u")).error().message().starts_with(
        "resolver backend error: error decoding response body: "));

    // A bulk check that fails fails for everyone it asked about, with the request's reason.
    std::vector<UserId> ids{"u", "v"};
    // The bulk check sends all ids in one request, and its rows must answer every key in the order
    // asked. Whatever fails, the same error is given to every id.
    for (const auto& c : std::vector<Case>{
             {{500, "x"}, "resolver backend error: CouchDB returned 500 Internal Server Error: x"},
             {{200, R"({"rows":[{"key":"u","doc":null}]})"},
              "resolver backend error: error decoding response body: `rows` does not answer every key"},
             {{200, R"({"rows":[{"key":"v","doc":null},{"key":"u","doc":null}]})"},
              "resolver backend error: error decoding response body: rows out of order"},
         }) {
        server.push(c.answer);
        auto answers = run(normal->are_enabled(ids));
        ASSERT_EQ(answers.size(), 2u);
        for (const auto& a : answers) EXPECT_EQ(a ? std::string("answer") : a.error().message(), c.message);
    }
    // The bulk request is a POST to _all_docs with include_docs=true.
    EXPECT_EQ(server.requests().back().method + " " + server.requests().back().target,
              "POST /users/_all_docs?include_docs=true");

    // A gopher URL is rejected when the resolver is created, and the error text must not echo the
    // password from its user info.
    auto bad = NormalResolver::create("gopher://admin:pw@host", "users");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("resolver backend error: invalid CouchDB URL"));
    EXPECT_EQ(bad.error().message().find("pw"), std::string::npos);
}
