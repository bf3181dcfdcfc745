// The enrollment store: document readers and the memory copy (pure), then the whole store
// against pouchdb-server and, for answers a real server will not give, a scripted server.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "common/base64.hpp"
#include "common/log.hpp"
#include "storage/couchdb_storage.hpp"
#include "support/async_run.hpp"
#include "support/pouchdb_server.hpp"
#include "support/sample_template.hpp"
#include "support/scripted_http_server.hpp"

using namespace tamsor;
using namespace tamsor::storage;
using namespace tamsor::couchdb;
using tamsor::test::PouchDbServer;
using tamsor::test::sample_template;
using tamsor::test::ScriptedHttpServer;
using tamsor::test::ScriptedResponse;
using json::Json;

namespace {

// Wraps documents in the `{"docs": [...]}` body that a `_find` answer is decoded from. An answer
// without `docs` fails to connect, as ConstructionFailures shows.
std::string find_answer(const std::vector<Json>& docs) {
    return json::dump(Json{{"docs", docs}});
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pure

TEST(EnrollmentDocs, ReadersOfBothDialects) {
    // One JSON document is read by both readers. An empty expected message means that reader
    // accepts it; otherwise it is the exact error text.
    struct Case {
        std::string_view doc;
        std::string_view fleet_error;     // empty: reads as a fleet document
        std::string_view position_error;  // empty: reads as a position document
    };
    // The fleet reader accepts `n` from 0 to 65535 and rejects 70000, -1, "5" and 1.5 as not u16.
    // It ignores unknown members and accepts null `rut`/`type`. The position reader needs
    // `position` and ignores `n`. Both require a string `_id` and an object.
    for (const auto& c : std::initializer_list<Case>{
             {R"({"_id":"u","n":5})", "", "missing field `position`"},
             {R"({"_id":"u","rut":"other","n":0,"template_b64":null,"type":"x","extra":[1]})", "",
              "missing field `position`"},
             {R"({"_id":"u","n":65535})", "", "missing field `position`"},
             {R"({"_id":"u","n":70000})", "invalid value: integer `70000`, expected u16",
              "missing field `position`"},
             {R"({"_id":"u","n":-1})", "invalid value: integer `-1`, expected u16",
              "missing field `position`"},
             {R"({"_id":"u","n":"5"})", R"(invalid type: string "5", expected u16)",
              "missing field `position`"},
             {R"({"_id":"u","n":1.5})", "invalid type: floating point `1.5`, expected u16",
              "missing field `position`"},
             {R"({"_id":"u","position":12,"type":"enrollment"})", "missing field `n`", ""},
             {R"({"_id":7,"n":1})", "invalid type: integer `7`, expected a string",
              "invalid type: integer `7`, expected a string"},
             {R"({"n":1})", "missing field `_id`", "missing field `_id`"},
             {R"({"_id":"u","n":1,"rut":null,"type":null})", "", "missing field `position`"},
             // A wrong type is reported before a missing member.
             {R"({"_id":"u","n":1,"template_b64":5})", "invalid type: integer `5`, expected a string",
              "invalid type: integer `5`, expected a string"},
             {R"("u")", R"(invalid type: string "u", expected struct EnrollmentDoc)",
              R"(invalid type: string "u", expected struct PositionDoc)"},
         }) {
        // Each document is parsed once, and the same value is given to both readers so their
        // verdicts are compared side by side.
        auto value = Json::parse(c.doc);
        auto fleet = read_enrollment_doc(value);
        auto position = read_position_doc(value);
        // Mapping success to "" lets one EXPECT cover both outcomes. Streaming `c.doc` names the
        // failing case.
        EXPECT_EQ(fleet ? "" : fleet.error().message, c.fleet_error) << c.doc;
        EXPECT_EQ(position ? "" : position.error().message, c.position_error) << c.doc;
    }
}

// The fleet reader fills defaults: `type` becomes "enrollment", there is no `_rev`, and a missing
// `rut` becomes "". `to_enrollment` takes the user id from `_id`, so "alice" wins over `rut`
// "bob".
TEST(EnrollmentDocs, DefaultsAndTheUserIdComesFromId) {
    auto doc = read_enrollment_doc(Json::parse(R"({"_id":"alice","rut":"bob","n":7})"));
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->rut, "bob");
    EXPECT_EQ(doc->type, "enrollment");
    EXPECT_FALSE(doc->rev);
    auto e = to_enrollment(*doc);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (Enrollment{"alice", 7, std::nullopt}));

    auto no_rut = read_enrollment_doc(Json::parse(R"({"_id":"carol","n":1})"));
    ASSERT_TRUE(no_rut);
    EXPECT_EQ(no_rut->rut, "");
}

TEST(EnrollmentDocs, ToEnrollmentRefusesOutOfRangeSlotsAndBadBase64) {
    // Members in aggregate order are `_id`, `_rev`, `rut`, `n`, `template_b64`, `type`. This
    // matches the comparison under WrittenInTheFixedMemberOrder.
    EnrollmentDoc doc{"u", std::nullopt, "u", 3000, std::nullopt, "enrollment"};
    // Slot 3000 is refused and 2999 is accepted below, so valid slots run from 0 to 2999.
    auto slot = to_enrollment(doc);
    ASSERT_FALSE(slot);
    EXPECT_EQ(slot.error().message(), "stored slot 3000 is out of range — DB corruption?");

    doc.n = 2999;
    // "AAE" lacks its padding, so decoding fails before any size check.
    doc.template_b64 = "AAE";  // padding missing
    auto b64 = to_enrollment(doc);
    ASSERT_FALSE(b64);
    EXPECT_TRUE(b64.error().message().starts_with("base64 decode failed: ")) << b64.error().message();

    // A copy the module could not take is dropped; the mapping stands.
    for (std::size_t size : {std::size_t{0}, std::size_t{2}, std::size_t{497}, std::size_t{499}}) {
        // Copies of 0, 2, 497 and 499 bytes decode but are not a size the module takes. They are
        // dropped and the enrollment is still returned. A `sample_template` copy is kept.
        doc.template_b64 = base64::encode(Bytes(size, 7));
        auto odd = to_enrollment(doc);
        ASSERT_TRUE(odd) << size;
        EXPECT_EQ(*odd, (Enrollment{"u", 2999, std::nullopt})) << size;
    }
    doc.template_b64 = base64::encode(sample_template(4));
    auto ok = to_enrollment(doc);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->template_, sample_template(4));
}

TEST(EnrollmentDocs, WrittenInTheFixedMemberOrder) {
    // Members always come out in the fixed order. `_rev` and `template_b64` are left out when
    // absent, as the second case shows. Non-ASCII "é" is written unescaped.
    EXPECT_EQ(write_enrollment_doc({"u/1", "1-a", "u/1", 3, "AAE=", "enrollment"}),
              R"({"_id":"u/1","_rev":"1-a","rut":"u/1","n":3,"template_b64":"AAE=","type":"enrollment"})");
    // `to_document` sets `rut` to the user id.
    EXPECT_EQ(write_enrollment_doc(to_document(Enrollment{"é", 0, std::nullopt})),
              R"({"_id":"é","rut":"é","n":0,"type":"enrollment"})");
    // Migration keeps the id, revision and template, moves `position` 12 into `n`, and sets `rut`
    // to the id and `type` to "enrollment".
    EXPECT_EQ(migrate_position_doc({"p", "2-b", 12, "AAE="}),
              (EnrollmentDoc{"p", "2-b", "p", 12, "AAE=", "enrollment"}));
    // The selector matches documents of type "enrollment" or any with an `n` member, so both
    // dialects are fetched. Documents with neither, such as "unrelated" in the hydration test, are
    // never returned. The limit of 6000 is checked as written.
    EXPECT_EQ(hydrate_query(),
              R"({"limit":6000,"selector":{"$or":[{"type":"enrollment"},{"n":{"$exists":true}}]}})");
}

// `lowest_free_slot` returns the smallest slot from 0 up that no entry holds, or nullopt when all
// 3000 are taken. An entry at 3000 does not count: {0, 3000} gives 1.
TEST(EnrollmentCache, LowestFreeSlot) {
    struct Case {
        std::vector<SlotPosition> taken;
        std::optional<SlotPosition> free;
    };
    // Both vectors are built by loop so that the last-free case (2999) and the full case reach the
    // upper bound.
    std::vector<SlotPosition> all(3000), all_but_last(2999);
    for (SlotPosition s = 0; s < 3000; ++s) all[s] = s;
    for (SlotPosition s = 0; s < 2999; ++s) all_but_last[s] = s;
    for (const auto& c : std::vector<Case>{
             {{}, 0},
             {{0, 1, 2, 5}, 3},
             {{1, 2}, 0},
             {{0, 3000}, 1},
             {all_but_last, 2999},
             {all, std::nullopt},
         }) {
        // A fresh cache is used per case. User ids are derived from the slot so no two entries
        // share a user.
        Cache cache;
        for (auto s : c.taken) cache.put(Enrollment{"u" + std::to_string(s), s, std::nullopt});
        EXPECT_EQ(cache.lowest_free_slot(), c.free) << c.taken.size();
    }
}

// `put` keeps `by_position` and `by_user` in step. Putting "b" at slot 5 evicts "a" from both
// maps. Moving "b" to 9 removes its old slot 5, leaving one entry in each.
TEST(EnrollmentCache, ReplacedEntriesLeaveBothMaps) {
    Cache cache;
    cache.put({"a", 5, std::nullopt});
    cache.put({"b", 5, std::nullopt});  // same slot, another user
    EXPECT_EQ(cache.by_position.size(), 1u);
    EXPECT_FALSE(cache.by_user.contains("a"));
    EXPECT_EQ(cache.by_user.at("b"), 5);

    cache.put({"b", 9, std::nullopt});  // same user, another slot
    EXPECT_FALSE(cache.by_position.contains(5));
    EXPECT_EQ(cache.by_position.at(9).user_id, "b");
    EXPECT_EQ(cache.by_user.size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Against pouchdb-server

TEST(SlotRevisions, KeptPerSlotAndForgottenWhenTooLong) {
    // An unknown slot reads as "". A 35-character revision is kept, while a 40-character one is
    // forgotten and reads back as "". Slot 2999 is stored and 3000 is not.
    SlotRevisions revs;
    EXPECT_EQ(revs.at(5), "");
    revs.set(5, "12-0123456789abcdef0123456789abcdef");
    revs.set(6, "1-abcdef");
    revs.set(6, "2-b");  // a shorter one leaves nothing of the longer behind
    EXPECT_EQ(revs.at(5), "12-0123456789abcdef0123456789abcdef");
    EXPECT_EQ(revs.at(6), "2-b");
    revs.set(5, std::string(40, 'x'));
    EXPECT_EQ(revs.at(5), "");
    revs.set(2999, "1-z");
    EXPECT_EQ(revs.at(2999), "1-z");
    revs.set(3000, "1-z");  // beyond the module: ignored
    EXPECT_EQ(revs.at(3000), "");
}

// Shares one pouchdb-server across the suite and gives each test its own database name, so
// documents never leak between tests.
class StorageOnCouch : public ::testing::Test {
protected:
    // Starts the shared server before the first test; the returned reference is not needed here.
    static void SetUpTestSuite() { (void)PouchDbServer::shared(); }

    void SetUp() override {
        // A server that failed to start fails every test with its own error text, instead of with
        // a confusing connect error.
        ASSERT_EQ(couch().error(), "");
        db = couch().unique_db("tamsors");
    }
    static PouchDbServer& couch() { return PouchDbServer::shared(); }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        // Drives the coroutine on this fixture's `io`, with a 30-second limit.
        return test::run_on(io, std::move(task), std::chrono::seconds(30));
    }
    std::shared_ptr<CouchDbStorage> connect() {
        // `connect` is handed a base URL ending in "/". It creates the database itself; the
        // empty-database test never calls `create_db`.
        auto store = run(CouchDbStorage::connect(couch().base_url() + "/", db));
        // Throwing stops the test at the first failed connect, with the storage error as the
        // reason.
        if (!store) throw std::runtime_error(store.error().message());
        return *store;
    }

    boost::asio::io_context io;
    std::string db;
};

// On a fresh database nothing is migrated. Exactly one "loaded" record is logged under the target
// shown, with count and migrated both 0.
TEST_F(StorageOnCouch, EmptyDatabaseLoadsNothing) {
    log::Capture capture;
    auto store = connect();
    EXPECT_EQ(*run(store->count()), 0u);
    EXPECT_EQ(*run(store->find_free_slot()), SlotPosition{0});
    EXPECT_FALSE(capture.contains("rewrote position-dialect docs to the fleet dialect (n)"));
    auto loaded = capture.find("loaded enrollments from CouchDB");
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].target, "tamsor::storage::couchdb");
    EXPECT_EQ(loaded[0].field("count"), "0");
    EXPECT_EQ(loaded[0].field("migrated"), "0");
}

// Eight documents exercise each reader path. Only "fleet", "old" (migrated) and "short-copy" load,
// giving a count of 3. "old-far" is skipped as out of range, three are logged as malformed, and
// "unrelated" does not match the query so it is never seen.
TEST_F(StorageOnCouch, HydratesBothDialectsAndRewritesPositionDocuments) {
    couch().create_db(db);
    auto t1 = sample_template(1), t2 = sample_template(2);
    couch().put_doc(db, "fleet", {{"rut", "someone-else"}, {"n", 0}, {"template_b64", base64::encode(t1)},
                                  {"type", "enrollment"}});
    couch().put_doc(db, "old", {{"position", 12}, {"template_b64", base64::encode(t2)},
                                {"type", "enrollment"}, {"note", "kept?"}});
    couch().put_doc(db, "old-far", {{"position", 3000}, {"type", "enrollment"}});
    couch().put_doc(db, "fleet-far", {{"n", 3000}, {"type", "enrollment"}});
    // `n` 70000 fails the fleet reader. The logged error is the position reader's "missing field
    // `position`", so that reader's message is the one reported when both fail.
    couch().put_doc(db, "huge", {{"n", 70000}, {"type", "enrollment"}});
    // There is no `type`, but `n` makes the selector match it, so its bad base64 is reported.
    couch().put_doc(db, "bad-b64", {{"n", 4}, {"template_b64", "AAE"}});
    couch().put_doc(db, "short-copy", {{"n", 5}, {"template_b64", "AAE="}, {"type", "enrollment"}});
    couch().put_doc(db, "unrelated", {{"hello", "world"}});

    log::Capture capture;
    auto store = connect();

    EXPECT_EQ(*run(store->count()), 3u);
    // The `rut` "someone-else" is ignored; the user id comes from `_id`.
    EXPECT_EQ(*run(store->get_by_position(0)), (Enrollment{"fleet", 0, t1}));
    EXPECT_EQ(*run(store->get_by_position(5)), (Enrollment{"short-copy", 5, std::nullopt}));
    auto short_copy = capture.find("ignoring an enrollment's template copy of the wrong size");
    ASSERT_EQ(short_copy.size(), 1u);
    EXPECT_EQ(short_copy[0].field("id"), "short-copy");
    EXPECT_EQ(*run(store->get_by_user("old")), (Enrollment{"old", 12, t2}));
    // Slot 0 is taken and 1 is free. Slots 5 and 12 are held too, so the answer is 1.
    EXPECT_EQ(*run(store->find_free_slot()), SlotPosition{1});

    // Rewritten in place as a fleet document.
    auto rewritten = couch().get_doc(db, "old");
    // A revision starting with "2-" means one update rewrote the document in place. `position` is
    // gone and the template is carried over.
    ASSERT_TRUE(rewritten);
    EXPECT_EQ((*rewritten)["n"], 12);
    EXPECT_EQ((*rewritten)["rut"], "old");
    EXPECT_EQ((*rewritten)["type"], "enrollment");
    EXPECT_EQ((*rewritten)["template_b64"], base64::encode(t2));
    EXPECT_FALSE(rewritten->contains("position"));
    EXPECT_TRUE((*rewritten)["_rev"].get<std::string>().starts_with("2-"));
    // The out-of-range position document is left as it was.
    auto far = couch().get_doc(db, "old-far");
    EXPECT_EQ((*far)["position"], 3000);
    EXPECT_TRUE((*far)["_rev"].get<std::string>().starts_with("1-"));

    auto range = capture.find("skipping enrollment doc with out-of-range slot");
    ASSERT_EQ(range.size(), 1u);
    EXPECT_EQ(range[0].level, log::Level::Warn);
    EXPECT_EQ(range[0].field("id"), "old-far");
    EXPECT_EQ(range[0].field("slot"), "3000");

    std::map<std::string, std::string> malformed;
    // Collected by id, so each malformed document's error can be checked on its own.
    for (const auto& r : capture.find("skipping malformed enrollment doc"))
        malformed[*r.field("id")] = *r.field("error");
    EXPECT_EQ(malformed.size(), 3u);
    EXPECT_EQ(malformed["fleet-far"], "stored slot 3000 is out of range — DB corruption?");
    EXPECT_EQ(malformed["huge"], "missing field `position`");
    EXPECT_TRUE(malformed["bad-b64"].starts_with("base64 decode failed: ")) << malformed["bad-b64"];

    auto rewrote = capture.find("rewrote position-dialect docs to the fleet dialect (n)");
    ASSERT_EQ(rewrote.size(), 1u);
    EXPECT_EQ(rewrote[0].field("migrated"), "1");
    auto loaded = capture.find("loaded enrollments from CouchDB");
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].field("count"), "3");
    EXPECT_EQ(loaded[0].field("migrated"), "1");

    // The next start finds only fleet documents.
    capture.clear();
    auto again = connect();
    EXPECT_EQ(*run(again->count()), 3u);
    EXPECT_FALSE(capture.contains("rewrote position-dialect docs to the fleet dialect (n)"));
}

// Each write reaches CouchDB and memory. `template_b64` is written only when a copy exists, as
// "bob" shows. The free slot moves past both inserts.
TEST_F(StorageOnCouch, InsertAndDeletesReachCouchDbAndMemory) {
    auto store = connect();
    auto t = sample_template(9);
    ASSERT_TRUE(run(store->insert({"alice", 0, t})));
    ASSERT_TRUE(run(store->insert({"bob", 1, std::nullopt})));

    auto alice = couch().get_doc(db, "alice");
    ASSERT_TRUE(alice);
    EXPECT_EQ((*alice)["rut"], "alice");
    EXPECT_EQ((*alice)["n"], 0);
    EXPECT_EQ((*alice)["template_b64"], base64::encode(t));
    EXPECT_EQ((*alice)["type"], "enrollment");
    EXPECT_FALSE(couch().get_doc(db, "bob")->contains("template_b64"));
    EXPECT_EQ(*run(store->find_free_slot()), SlotPosition{2});

    ASSERT_TRUE(run(store->delete_by_position(0)));
    EXPECT_FALSE(couch().get_doc(db, "alice"));
    EXPECT_FALSE(*run(store->get_by_user("alice")));
    EXPECT_FALSE(*run(store->get_by_position(0)));

    // Already gone from CouchDB: the delete still succeeds and clears the mapping.
    auto rev = (*couch().get_doc(db, "bob"))["_rev"].get<std::string>();
    ASSERT_EQ(couch().call(boost::beast::http::verb::delete_, "/" + db + "/bob?rev=" + rev).status,
              200u);
    // Succeeds although the document is already gone, and clears the mapping, so count drops to 0.
    ASSERT_TRUE(run(store->delete_by_user("bob")));
    EXPECT_EQ(*run(store->count()), 0u);

    // Deleting what is not mapped is a success.
    EXPECT_TRUE(run(store->delete_by_user("nobody")));
    // Slot 2999 holds nothing, so deleting it succeeds as a no-op.
    EXPECT_TRUE(run(store->delete_by_position(2999)));
}

TEST_F(StorageOnCouch, ChecksOfInsertComeFromMemory) {
    auto store = connect();
    ASSERT_TRUE(run(store->insert({"alice", 3, std::nullopt})));
    struct Case {
        Enrollment e;
        std::string_view message;
    };
    // The slot is checked before the user. Re-inserting alice at 3 reports the slot, and only a
    // free slot reaches the user check.
    for (const auto& c : std::initializer_list<Case>{
             {{"alice", 3, std::nullopt}, "slot 3 is already occupied"},  // slot wins
             {{"bob", 3, std::nullopt}, "slot 3 is already occupied"},
             {{"alice", 4, std::nullopt}, "user alice is already enrolled"},
         }) {
        auto r = run(store->insert(c.e));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST_F(StorageOnCouch, LeftoverDocumentMakesInsertFailWithoutTouchingMemory) {
    couch().create_db(db);
    // `n` is a string, so the document is skipped at load, yet it still exists in CouchDB under
    // "left".
    couch().put_doc(db, "left", {{"n", "not a number"}, {"type", "enrollment"}});
    auto store = connect();
    ASSERT_EQ(*run(store->count()), 0u);

    // Memory shows "left" absent, so insert passes its checks, but the PUT without a revision
    // meets the existing document and gets 409.
    auto r = run(store->insert({"left", 3, sample_template(3)}));
    ASSERT_FALSE(r);
    // The 409 is carried as a Backend error wrapping CouchDB's UnexpectedStatus.
    auto* backend = std::get_if<EnrollmentStoreError::Backend>(&r.error().kind);
    ASSERT_TRUE(backend);
    auto* status = std::get_if<CouchDbError::UnexpectedStatus>(&backend->error.kind);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 409u);
    EXPECT_TRUE(r.error().message().starts_with("backend error: CouchDB returned 409 Conflict: {"))
        << r.error().message();
    // A failed write leaves memory as it was: no entry, slot 3 free, first free slot 0.
    EXPECT_EQ(*run(store->count()), 0u);
    EXPECT_FALSE(*run(store->get_by_position(3)));
    EXPECT_EQ(*run(store->find_free_slot()), SlotPosition{0});
}

TEST_F(StorageOnCouch, UserIdWithReservedCharactersIsOneDocument) {
    // Slash, query, colon, space, hash, non-ASCII, plus and percent must all be encoded in the
    // path to stay one document id.
    const std::string id = "a/b?c:d e#é+%";
    {
        // The first store lives in its own scope and is released before the second connects and
        // reloads the document from CouchDB.
        auto store = connect();
        ASSERT_TRUE(run(store->insert({id, 7, std::nullopt})));
    }
    EXPECT_EQ(couch().all_doc_ids(db), std::vector<std::string>{id});
    auto store = connect();
    EXPECT_EQ(*run(store->get_by_user(id)), (Enrollment{id, 7, std::nullopt}));
    ASSERT_TRUE(run(store->delete_by_user(id)));
    EXPECT_TRUE(couch().all_doc_ids(db).empty());
}

// ---------------------------------------------------------------------------------------------
// Against a scripted server

// What this board knows of each document's revision makes a rewrite or a delete one request
// (counted below, against a scripted server); a document written meanwhile by someone else
// leaves it stale, and it is read again.
TEST_F(StorageOnCouch, ADocumentWrittenElsewhereIsStillRewrittenAndDeleted) {
    auto store = connect();
    ASSERT_TRUE(run(store->insert({"alice", 0, sample_template(1)})));
    ASSERT_TRUE(run(store->insert({"bob", 1, sample_template(2)})));
    // Bumps each document's revision with an outside write, so the revisions the store holds are
    // no longer current.
    for (const char* name : {"alice", "bob"}) {
        auto doc = *couch().get_doc(db, name);
        doc["note"] = "touched";
        couch().put_doc(db, name, doc);
    }
    ASSERT_TRUE(run(store->replace_copy("alice", sample_template(3))));
    EXPECT_EQ((*couch().get_doc(db, "alice"))["template_b64"], base64::encode(sample_template(3)));
    ASSERT_TRUE(run(store->delete_by_user("bob")));
    EXPECT_FALSE(couch().get_doc(db, "bob"));
    ASSERT_TRUE(run(store->delete_by_user("alice")));
    EXPECT_FALSE(couch().get_doc(db, "alice"));
}

// Queues scripted answers that the server gives in order. `requests()` records each request for
// checking.
class StorageScripted : public ::testing::Test {
protected:
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return test::run_on(io, std::move(task), std::chrono::seconds(30));
    }
    // ensure_database answered 412, then the given _find answer, then `more`.
    std::expected<std::shared_ptr<CouchDbStorage>, CouchDbError> connect(
        ScriptedResponse find, std::vector<ScriptedResponse> more = {}) {
        // 412 "file_exists" answers the database-creation request, and `connect` treats it as the
        // database already being there.
        server.push({412, R"({"error":"file_exists"})"});
        server.push(std::move(find));
        for (auto& m : more) server.push(std::move(m));
        // Credentials ride in the base URL.
        return run(CouchDbStorage::connect(server.base_url("admin:pw"), "tamsors"));
    }

    ScriptedHttpServer server;
    boost::asio::io_context io;
};

// Each case gets a fresh server so leftover answers cannot leak between cases. Only the message
// prefix is compared.
TEST_F(StorageScripted, ConstructionFailures) {
    using Mode = ScriptedResponse::Mode;
    struct Case {
        std::vector<ScriptedResponse> answers;
        std::string message;
    };
    for (const auto& c : std::vector<Case>{
             {{{401, R"({"error":"unauthorized"})"}},
              R"(CouchDB returned 401 Unauthorized: {"error":"unauthorized"})"},
             {{{201, "{}"}, {500, "down"}}, "CouchDB returned 500 Internal Server Error: down"},
             {{{201, "{}"}, {500, "down", Mode::TruncatedBody}},
              "CouchDB returned 500 Internal Server Error: "},
             {{{201, "{}"}, {200, R"({"rows":[]})"}},
              "HTTP error: error decoding response body: missing field `docs`"},
             {{{201, "{}"}, {200, R"({"docs":[{"_id":"a","n":1}])"}},
              "HTTP error: error decoding response body: "},
         }) {
        ScriptedHttpServer fresh;
        for (const auto& a : c.answers) fresh.push(a);
        auto store = run(CouchDbStorage::connect(fresh.base_url(), "tamsors"));
        ASSERT_FALSE(store) << c.message;
        EXPECT_TRUE(store.error().message().starts_with(c.message)) << store.error().message();
    }
}

TEST_F(StorageScripted, RefusedMigrationIsLoggedAndTheMappingLoadedAnyway) {
    log::Capture capture;
    // One position document is the only find result, and its rewrite is answered 409.
    auto store = connect({200, find_answer({{{"_id", "old"}, {"_rev", "1-a"}, {"position", 12},
                                              {"type", "enrollment"}}})},
                         {{409, R"({"error":"conflict"})"}});
    ASSERT_TRUE(store) << store.error().message();
    // The refused rewrite still loads the mapping from the position document.
    EXPECT_EQ(*run((*store)->get_by_position(12)), (Enrollment{"old", 12, std::nullopt}));

    auto reqs = server.requests();
    // The requests are: creation, `_find` with the hydrate query, the rewrite PUT, then the read
    // of stored slot revisions.
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[1].body, hydrate_query());
    EXPECT_EQ(reqs[2].method + " " + reqs[2].target, "PUT /tamsors/old");
    // Then the revisions the slots hold.
    EXPECT_EQ(reqs[3].method + " " + reqs[3].target, "GET /tamsors/_local/zelvo-tamsor-slots");
    // The rewrite carries the revision read by `_find`, so it replaces that exact revision. No
    // `template_b64` is written because the document had none.
    EXPECT_EQ(reqs[2].body,
              R"({"_id":"old","_rev":"1-a","rut":"old","n":12,"type":"enrollment"})");

    auto warn = capture.find("could not migrate position-dialect doc — will retry next boot");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].field("id"), "old");
    EXPECT_EQ(warn[0].field("error"), R"(CouchDB returned 409 Conflict: {"error":"conflict"})");
    EXPECT_FALSE(capture.contains("rewrote position-dialect docs to the fleet dialect (n)"));
    // A refused rewrite is not counted as migrated.
    EXPECT_EQ(capture.find("loaded enrollments from CouchDB")[0].field("migrated"), "0");
}

TEST_F(StorageScripted, DocumentWithoutStringIdIsLoggedAsNoId) {
    log::Capture capture;
    // A missing `_id`, a numeric `_id` and a bare string are each logged with the "<no _id>"
    // placeholder.
    auto store = connect({200, find_answer({{{"n", 1}}, {{"_id", 5}, {"n", 2}}, "text"})});
    ASSERT_TRUE(store);
    auto warns = capture.find("skipping malformed enrollment doc");
    ASSERT_EQ(warns.size(), 3u);
    for (const auto& w : warns) EXPECT_EQ(w.field("id"), "<no _id>");
    EXPECT_EQ(*run((*store)->count()), 0u);
}

TEST_F(StorageScripted, LaterDocumentsReplaceEarlierOnesInBothMaps) {
    log::Capture capture;
    // Documents are applied in answer order. "b" replaces "a" at slot 5, and "c" is unaffected.
    auto store = connect({200, find_answer({{{"_id", "a"}, {"n", 5}}, {{"_id", "b"}, {"n", 5}},
                                            {{"_id", "c"}, {"n", 6}}})});
    ASSERT_TRUE(store);
    // The operator is told, so that the database can be cleaned.
    auto claims = capture.find("two enrollments claim one slot");
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0].level, log::Level::Warn);
    EXPECT_EQ(claims[0].field("position"), "5");
    EXPECT_EQ(claims[0].field("kept_user_id"), "b");
    EXPECT_EQ(claims[0].field("dropped_user_id"), "a");
    EXPECT_EQ(*run((*store)->count()), 2u);
    EXPECT_EQ((*run((*store)->get_by_position(5)))->user_id, "b");
    EXPECT_FALSE(*run((*store)->get_by_user("a")));
    // "a" holds no slot in memory, so deleting it touches neither CouchDB nor "b".
    auto before = server.requests().size();
    ASSERT_TRUE(run((*store)->delete_by_user("a")));
    EXPECT_EQ(server.requests().size(), before);
    EXPECT_EQ((*run((*store)->get_by_user("b")))->position, 5);
}

TEST_F(StorageScripted, FullModuleHasNoFreeSlotAndLookupsMakeNoRequest) {
    std::vector<Json> docs;
    // 3000 documents fill every slot from 0 to 2999.
    for (int s = 0; s < 3000; ++s) docs.push_back({{"_id", "u" + std::to_string(s)}, {"n", s}});
    auto store = connect({200, find_answer(docs)});
    ASSERT_TRUE(store);
    // From here every call is answered from memory, so the request count must not move.
    auto before = server.requests().size();
    EXPECT_EQ(*run((*store)->count()), 3000u);
    EXPECT_EQ(*run((*store)->find_free_slot()), std::nullopt);
    // The list holds all 3000 entries, and its first entry is "u0" at slot 0.
    EXPECT_EQ(run((*store)->list())->size(), 3000u);
    EXPECT_EQ(run((*store)->list())->front().user_id, "u0");
    EXPECT_EQ((*run((*store)->get_by_user("u2999")))->position, 2999);
    EXPECT_TRUE(run((*store)->delete_by_user("nobody")));
    EXPECT_EQ(server.requests().size(), before);
}

TEST_F(StorageScripted, RewritesAndDeletesUseTheRevisionsReadOrWritten) {
    // A 404 for the stored revisions is not fatal; the store starts from the revisions `_find`
    // returned.
    auto store = connect({200, find_answer({{{"_id", "a"}, {"_rev", "1-a"}, {"n", 0}}})},
                         {{404, R"({"error":"not_found"})"}});  // no `_local` revisions yet
    ASSERT_TRUE(store);
    // Answers are queued in the order the four calls below make their requests.
    server.push({201, R"({"ok":true,"id":"b","rev":"1-b"})"});  // insert b
    server.push({201, R"({"ok":true,"id":"a","rev":"2-a"})"});  // a's copy replaced
    server.push({200, R"({"ok":true})"});                       // a deleted
    server.push({200, R"({"ok":true})"});                       // b deleted
    // Counts only the requests made after connecting.
    const auto before = server.requests().size();
    ASSERT_TRUE(run((*store)->insert({"b", 1, std::nullopt})));
    ASSERT_TRUE(run((*store)->replace_copy("a", sample_template(4))));
    ASSERT_TRUE(run((*store)->delete_by_user("a")));
    ASSERT_TRUE(run((*store)->delete_by_position(1)));
    std::vector<std::string> seen;
    auto reqs = server.requests();
    for (auto i = before; i < reqs.size(); ++i) seen.push_back(reqs[i].method + " " + reqs[i].target);
    // Each operation is one request. The deletes use the revisions the writes returned: "2-a" from
    // the copy replacement and "1-b" from the insert.
    EXPECT_EQ(seen, (std::vector<std::string>{"PUT /tamsors/b", "PUT /tamsors/a", "DELETE /tamsors/a?rev=2-a",
                                              "DELETE /tamsors/b?rev=1-b"}));
    // The copy replacement carries "1-a", the revision read at load.
    EXPECT_TRUE(reqs[before + 1].body.starts_with(R"({"_id":"a","_rev":"1-a",)")) << reqs[before + 1].body;
}
