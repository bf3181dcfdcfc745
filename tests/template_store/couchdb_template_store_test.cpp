// The template store: the document reader and template decoder (pure), then the store against
// pouchdb-server and a scripted server.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/log.hpp"
#include "protocol/data_packet.hpp"
#include "support/async_run.hpp"
#include "support/pouchdb_server.hpp"
#include "support/sample_template.hpp"
#include "support/scripted_http_server.hpp"
#include "template_store/couchdb.hpp"

using namespace tamsor;
using namespace tamsor::template_store;
using tamsor::test::PouchDbServer;
using tamsor::test::sample_template;
using tamsor::test::ScriptedHttpServer;
using tamsor::test::ScriptedResponse;
using json::Json;

namespace {

// Writes the lowest `width` bytes of v, least significant first; for example, le(504, 4) gives F8
// 01 00 00.
Bytes le(std::uint64_t v, std::size_t width) {
    Bytes out;
    for (std::size_t k = 0; k < width; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    return out;
}

// What Python's pickle of the module's data packet looks like: protocol header, frame, the
// byte-string opcode with its length, the packet, then memoize and stop.
Bytes pickle(const Bytes& packet, std::uint8_t opcode, std::uint64_t announced) {
    // The frame length is the packet size plus 12, so 516 for a 504-byte packet.
    Bytes out{0x80, 0x05, 0x95};
    auto frame = le(packet.size() + 12, 8);
    out.insert(out.end(), frame.begin(), frame.end());
    out.push_back(opcode);
    // The announced length takes 4 bytes after 0x42 and 8 after any other opcode. It is taken from
    // `announced` rather than from the packet, so cases can announce a wrong length.
    auto len = le(announced, opcode == 0x42 ? 4 : 8);
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), packet.begin(), packet.end());
    out.push_back(0x94);
    out.push_back(0x2E);
    return out;
}

// The cases below treat this packet as 504 bytes for a 498-byte template.
Bytes packet_of(const Bytes& tmpl) { return protocol::encode_data(tmpl); }

TemplateDoc doc_with(const Bytes& stored, std::optional<std::string> format) {
    // A document for user u1, with no revision and enabled, whose template field holds the base64
    // of `stored`.
    return TemplateDoc{"u1", std::nullopt, base64::encode(stored), std::move(format), true};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pure

TEST(DecodeTemplate, EveryStoredLayout) {
    const Bytes t = sample_template(1), other = sample_template(2);
    Bytes bad_sum = packet_of(t);
    // Byte 502 of the 504-byte packet is incremented; the "checksum off by one" case expects the
    // decoder to reject the result.
    bad_sum[502] = static_cast<std::uint8_t>(bad_sum[502] + 1);
    Bytes bad_start = packet_of(t);
    // Only the second byte changes; "wrong start bytes" expects the packet to be refused for it
    // alone.
    bad_start[1] = 0xA6;
    // Two pickles back to back, with t first and other second: decoding must stop at the first
    // accepted one and return t.
    Bytes two = pickle(packet_of(t), 0x42, 504);
    auto second = pickle(packet_of(other), 0x96, 504);
    two.insert(two.end(), second.begin(), second.end());
    // A rejected pickle followed by a good one: the search must go past the failure and return
    // other.
    Bytes rejected_then_good = pickle(bad_sum, 0x42, 504);
    auto good = pickle(packet_of(other), 0x42, 504);
    rejected_then_good.insert(rejected_then_good.end(), good.begin(), good.end());
    Bytes cut_short{0x00, 0x42, 0xF8, 0x01};  // an opcode too close to the end
    // The 8-byte-length opcode followed by only three bytes, too few to hold its length.
    Bytes cut_short8{0x96, 0xF8, 0x01, 0x00};
    Bytes almost_raw = sample_template(3);
    // 497 bytes, one short of the raw size.
    almost_raw.pop_back();

    struct Case {
        std::string name;
        TemplateDoc doc;
        std::optional<Bytes> expected;
        std::string warning;  // empty: none
        std::vector<std::pair<std::string, std::string>> fields;
    };
    // The len field is the decoded byte count: a 4-byte-length pickle of the 504-byte packet is 3
    // + 8 + 1 + 4 + 504 + 2 = 522 bytes, and the 8-byte-length one is 526. Only the format "raw"
    // and a missing format are decoded; "RAW" and "pickle" are refused as unknown. An 8-byte
    // length whose low 32 bits equal 504 must still be rejected.
    const std::vector<Case> cases{
        {"raw", doc_with(t, "raw"), t, "", {}},
        {"raw of 497 bytes", doc_with(almost_raw, "raw"), std::nullopt,
         "skipping raw template with wrong size", {{"id", "u1"}, {"len", "497"}, {"expected", "498"}}},
        {"RAW is unknown", doc_with(t, "RAW"), std::nullopt,
         "skipping template with unknown format", {{"id", "u1"}, {"format", "RAW"}}},
        {"pickle is unknown", doc_with(pickle(packet_of(t), 0x42, 504), "pickle"), std::nullopt,
         "skipping template with unknown format", {{"format", "pickle"}}},
        {"missing padding", TemplateDoc{"u1", std::nullopt, "AAE", "raw", true}, std::nullopt,
         "skipping template doc with invalid base64", {{"id", "u1"}}},
        {"format-less raw", doc_with(t, std::nullopt), t, "", {}},
        {"BINBYTES", doc_with(pickle(packet_of(t), 0x42, 504), std::nullopt), t, "", {}},
        {"BYTEARRAY8", doc_with(pickle(packet_of(t), 0x96, 504), std::nullopt), t, "", {}},
        {"first accepted candidate wins", doc_with(two, std::nullopt), t, "", {}},
        {"rejected candidate does not stop the search", doc_with(rejected_then_good, std::nullopt),
         other, "", {}},
        {"checksum off by one", doc_with(pickle(bad_sum, 0x42, 504), std::nullopt), std::nullopt,
         "skipping legacy template doc with unreadable pickle", {{"id", "u1"}, {"len", "522"}}},
        {"wrong start bytes", doc_with(pickle(bad_start, 0x96, 504), std::nullopt), std::nullopt,
         "skipping legacy template doc with unreadable pickle", {{"len", "526"}}},
        {"announced 503", doc_with(pickle(packet_of(t), 0x42, 503), std::nullopt), std::nullopt,
         "skipping legacy template doc with unreadable pickle", {}},
        {"announced 505", doc_with(pickle(packet_of(t), 0x96, 505), std::nullopt), std::nullopt,
         "skipping legacy template doc with unreadable pickle", {}},
        {"announced 504 plus 2^32", doc_with(pickle(packet_of(t), 0x96, 504 + (1ull << 32)), std::nullopt),
         std::nullopt, "skipping legacy template doc with unreadable pickle", {}},
        {"opcode at the end", doc_with(cut_short, std::nullopt), std::nullopt,
         "skipping legacy template doc with unreadable pickle", {{"len", "4"}}},
        {"8-byte opcode at the end", doc_with(cut_short8, std::nullopt), std::nullopt,
         "skipping legacy template doc with unreadable pickle", {{"len", "4"}}},
        {"empty", doc_with({}, std::nullopt), std::nullopt,
         "skipping legacy template doc with unreadable pickle", {{"len", "0"}}},
        {"bare packet", doc_with(packet_of(t), std::nullopt), std::nullopt,
         "skipping legacy template doc with unreadable pickle", {{"len", "504"}}},
    };
    for (const auto& c : cases) {
        // Each case gets its own capture, so only the warnings from that one decode are counted.
        log::Capture capture;
        EXPECT_EQ(decode_template(c.doc), c.expected) << c.name;
        auto records = capture.records();
        std::vector<log::Record> warnings;
        for (const auto& r : records)
            if (r.level == log::Level::Warn) warnings.push_back(r);
        if (c.warning.empty()) {
            // gtest evaluates the streamed message only when the expectation fails, so front() is
            // reached only when a warning exists.
            EXPECT_TRUE(warnings.empty()) << c.name << ": " << warnings.front().message;
            continue;
        }
        // A rejected document yields exactly one warning from the store's log target; only the
        // fields listed for the case are compared.
        ASSERT_EQ(warnings.size(), 1u) << c.name;
        EXPECT_EQ(warnings[0].message, c.warning) << c.name;
        EXPECT_EQ(warnings[0].target, "tamsor::template_store::couchdb");
        for (const auto& [name, value] : c.fields) EXPECT_EQ(warnings[0].field(name), value) << c.name;
    }
}

TEST(DecodeTemplate, LegacyDecodingIsLoggedAtDebug) {
    log::Capture capture;
    // The legacy pickle decodes without any warning but leaves one debug line naming the document.
    ASSERT_TRUE(decode_template(doc_with(pickle(packet_of(sample_template(4)), 0x42, 504), std::nullopt)));
    auto lines = capture.find("decoded legacy pickle template");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Debug);
    EXPECT_EQ(lines[0].field("id"), "u1");
}

TEST(TemplateDocs, ReaderAndWriter) {
    struct Case {
        std::string_view doc;
        std::string_view error;  // empty: readable
    };
    // Extra members such as "x", a null format and enabled false are accepted; errors name the
    // missing or mistyped field in the reader's wording.
    for (const auto& c : std::initializer_list<Case>{
             {R"({"_id":"a","template":"AAE="})", ""},
             {R"({"_id":"a","template":"AAE=","format":null,"enabled":false,"x":{}})", ""},
             {R"({"_id":"a"})", "missing field `template`"},
             {R"({"_id":"a","template":null})", "invalid type: null, expected a string"},
             {R"({"_id":"a","template":"AAE=","enabled":null})", "invalid type: null, expected a boolean"},
             {R"({"_id":"a","template":"AAE=","enabled":"no"})",
              R"(invalid type: string "no", expected a boolean)"},
             {R"({"_id":"a","template":"AAE=","format":1})", "invalid type: integer `1`, expected a string"},
             {R"([])", "invalid type: sequence, expected struct TemplateDoc"},
         }) {
        auto d = read_template_doc(Json::parse(c.doc));
        // A readable document maps to the empty string, so one column covers both outcomes.
        EXPECT_EQ(d ? "" : d.error().message, c.error) << c.doc;
    }
    auto d = read_template_doc(Json::parse(R"({"_id":"a","template":"AAE="})"));
    // Absent format and enabled read as no format and enabled.
    EXPECT_EQ(*d, (TemplateDoc{"a", std::nullopt, "AAE=", std::nullopt, true}));

    EXPECT_EQ(write_template_doc({"u", "2-x", "AAE=", "raw", true}),
              R"({"_id":"u","_rev":"2-x","template":"AAE=","format":"raw","enabled":true})");
    // An absent revision and format are left out of the written JSON, not written as null.
    EXPECT_EQ(write_template_doc({"u", std::nullopt, "", std::nullopt, false}),
              R"({"_id":"u","template":"","enabled":false})");
    // The page start is the id as JSON, percent-encoded byte by byte.
    EXPECT_EQ(list_target("user_templates", std::nullopt, 1000),
              "/user_templates/_all_docs?include_docs=true&limit=1000");
    // The id u"9 as JSON is "u\"9", whose quotes and backslash become %22 and %5C.
    EXPECT_EQ(list_target("user_templates", "u\"9", 40),
              "/user_templates/_all_docs?include_docs=true&limit=40&startkey=%22u%5C%229%22");
    EXPECT_EQ(list_target("t", "B é&+", 2),
              "/t/_all_docs?include_docs=true&limit=2&startkey=%22B%20%C3%A9%26%2B%22");
    // Asks for the _id of at most one document whose _id is above null.
    EXPECT_EQ(presence_query(), R"({"fields":["_id"],"limit":1,"selector":{"_id":{"$gt":null}}})");
}

// ---------------------------------------------------------------------------------------------
// Against pouchdb-server

class TemplatesOnCouch : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed server start shows up here as the reason in error(), which fails every test of
        // the fixture.
        ASSERT_EQ(couch().error(), "");
        // Each test gets its own database on the shared server, so documents left by other tests
        // never show up.
        db = couch().unique_db("user_templates");
        auto s = run(CouchDbTemplateStore::connect(couch().base_url(), db));
        ASSERT_TRUE(s) << s.error().message();
        store = *s;
    }
    static PouchDbServer& couch() { return PouchDbServer::shared(); }
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return test::run_on(io, std::move(task), std::chrono::seconds(30));
    }

    // The store is declared after io and so destroyed before it, as run_on requires of objects
    // holding connections.
    boost::asio::io_context io;
    std::string db;
    std::shared_ptr<CouchDbTemplateStore> store;
};

TEST_F(TemplatesOnCouch, SaveThenGet) {
    log::Capture capture;
    // Slash, query mark, colon, space, hash and non-ASCII bytes check that the store escapes the
    // id in the URL path.
    const std::string id = "a/b?c:d e#é";
    auto t = sample_template(5);
    // Both reads run on the empty database before anything is saved.
    EXPECT_FALSE(*run(store->has_documents()));
    EXPECT_EQ(*run(store->get(id)), std::nullopt);
    ASSERT_TRUE(run(store->save(id, t)));
    EXPECT_EQ(*run(store->get(id)), t);
    EXPECT_TRUE(*run(store->has_documents()));
    // The id read back from _all_docs proves the escaped path stored the exact id, not a decoded
    // variant.
    EXPECT_EQ(couch().all_doc_ids(db), std::vector<std::string>{id});

    auto doc = *couch().get_doc(db, id);
    EXPECT_EQ(doc["template"], base64::encode(t));
    EXPECT_EQ(doc["format"], "raw");
    EXPECT_EQ(doc["enabled"], true);
    EXPECT_EQ(capture.find("template saved")[0].field("user_id"), id);
    auto found = capture.find("template found");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].field("len"), "498");
}

TEST_F(TemplatesOnCouch, SaveReplacesDisabledAndLegacyDocuments) {
    auto t = sample_template(6);
    // owner is a member the store does not know; the save below must drop it.
    couch().put_doc(db, "off", {{"template", base64::encode(sample_template(7))}, {"format", "raw"},
                                {"enabled", false}, {"owner", "someone"}});
    couch().put_doc(db, "old", {{"template", base64::encode(pickle(packet_of(sample_template(8)), 0x42, 504))}});

    log::Capture capture;
    // A disabled document reads as absent, yet has_documents still counts it.
    EXPECT_EQ(*run(store->get("off")), std::nullopt);
    auto disabled = capture.find("template disabled — treating as absent");
    ASSERT_EQ(disabled.size(), 1u);
    EXPECT_EQ(disabled[0].field("user_id"), "off");
    EXPECT_TRUE(*run(store->has_documents()));
    // A format-less pickle is decoded on get, as in DecodeTemplate.
    EXPECT_EQ(*run(store->get("old")), sample_template(8));

    for (std::string id : {"off", "old"}) {
        ASSERT_TRUE(run(store->save(id, t))) << id;
        auto doc = *couch().get_doc(db, id);
        // A revision starting with "2-" shows the save updated the existing document rather than
        // creating a new one.
        EXPECT_TRUE(doc["_rev"].get<std::string>().starts_with("2-")) << id;
        EXPECT_EQ(doc["format"], "raw");
        EXPECT_EQ(doc["enabled"], true);
        EXPECT_FALSE(doc.contains("owner"));
        EXPECT_EQ(*run(store->get(id)), t) << id;
    }
}

TEST_F(TemplatesOnCouch, UnreadableDocumentFailsItsReadsButNotTheNextSave) {
    couch().put_doc(db, "broken", {{"format", "raw"}});
    couch().put_doc(db, "wrong_type", {{"template", 12}, {"enabled", "yes"}});
    couch().put_doc(db, "undecodable", {{"template", "AAE"}});
    auto broken = run(store->get("broken"));
    ASSERT_FALSE(broken);
    // A document without a template field fails the read with the reader's message behind the
    // backend prefix.
    EXPECT_EQ(broken.error().message(),
              "template store backend error: error decoding response body: missing field `template`");
    // Invalid base64, unlike a missing field, reads as absent rather than failing.
    EXPECT_EQ(*run(store->get("undecodable")), std::nullopt);
    // Another writer's leftover must not block the person's enrollments for ever: a save needs
    // only the revision.
    for (std::string id : {"broken", "wrong_type"}) {
        ASSERT_FALSE(run(store->get(id))) << id;
        // The save goes through although the earlier get of the same id failed.
        auto save = run(store->save(id, sample_template(1)));
        ASSERT_TRUE(save) << id << ": " << save.error().message();
        EXPECT_EQ(*run(store->get(id)), sample_template(1)) << id;
    }
}

TEST_F(TemplatesOnCouch, ListKeepsTheUsableTemplates) {
    auto raw = sample_template(10), pickled = sample_template(11), plain = sample_template(12);
    Bytes short_raw = sample_template(13);
    short_raw.pop_back();
    couch().bulk_docs(db, {
        {{"_id", "a-raw"}, {"template", base64::encode(raw)}, {"format", "raw"}},
        {{"_id", "b-disabled"}, {"template", base64::encode(raw)}, {"format", "raw"}, {"enabled", false}},
        {{"_id", "c-pickle"}, {"template", base64::encode(pickle(packet_of(pickled), 0x96, 504))}},
        {{"_id", "d-plain"}, {"template", base64::encode(plain)}},
        {{"_id", "e-no-template"}, {"format", "raw"}},
        {{"_id", "f-number"}, {"template", 42}},
        {{"_id", "g-base64"}, {"template", "AAE"}},
        {{"_id", "h-format"}, {"template", base64::encode(raw)}, {"format", "RAW"}},
        {{"_id", "i-short"}, {"template", base64::encode(short_raw)}, {"format", "raw"}},
    });

    log::Capture capture;
    // With an empty callback, every usable template comes back with its bytes.
    auto list = run(store->list({}));
    ASSERT_TRUE(list) << list.error().message();
    // Each with its document's revision, which tells a replaced template from the one in a slot.
    for (auto& t : *list) {
        EXPECT_EQ(t.rev, couch().get_doc(db, t.user_id)->at("_rev").get<std::string>()) << t.user_id;
        // The revision is cleared once checked, so the comparison below leaves it out.
        t.rev.clear();
    }
    // Of the nine documents only these three survive; every other one is skipped with its own log
    // line.
    EXPECT_EQ(*list, (std::vector<StoredTemplate>{{"a-raw", raw}, {"c-pickle", pickled}, {"d-plain", plain}}));

    std::map<std::string, std::string> malformed;
    for (const auto& r : capture.find("skipping malformed template doc"))
        malformed[*r.field("id")] = *r.field("error");
    EXPECT_EQ(malformed, (std::map<std::string, std::string>{
                             {"e-no-template", "missing field `template`"},
                             {"f-number", "invalid type: integer `42`, expected a string"}}));
    EXPECT_EQ(capture.find("skipping template doc with invalid base64")[0].field("id"), "g-base64");
    EXPECT_EQ(capture.find("skipping template with unknown format")[0].field("id"), "h-format");
    EXPECT_EQ(capture.find("skipping raw template with wrong size")[0].field("id"), "i-short");
    auto skipped = capture.find("skipped disabled templates");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].field("skipped_disabled"), "1");
    auto loaded = capture.find("loaded templates from user_templates DB");
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].level, log::Level::Info);
    EXPECT_EQ(loaded[0].field("count"), "3");
    // legacy counts the two format-less documents, c-pickle and d-plain.
    EXPECT_EQ(loaded[0].field("legacy"), "2");
    // Nine documents are far below the limit, so no truncation warning may appear.
    EXPECT_FALSE(capture.contains("template list may be truncated — consider pruning orphaned docs"));
}

// Ids whose byte order differs from a language-aware collation ("B" < "a" < "b" in bytes,
// "a" < "B" < "b" in a collation), with digits, punctuation and non-ASCII letters, and a design
// document among them: at every page size, page boundaries fall between any two of them, and
// every template comes once, in byte order.
TEST_F(TemplatesOnCouch, MixedCaseIdsAreListedOnceAtEveryPageSize) {
    const std::vector<std::string> ids{"a",  "B",  "b",  "Z",   "é",  "E",  "e",   "1",  "10",
                                       "9",  "A1", "a1", "aB",  "Ab", "ab", "AB",  "-x", "~",
                                       "Éa", "ä",  "z",  "a b", "a-", "a_", "x_",  "ZZ", "zZ"};
    std::vector<Json> docs;
    for (std::size_t i = 0; i < ids.size(); ++i)
        docs.push_back({{"_id", ids[i]}, {"template", base64::encode(sample_template(static_cast<int>(i)))},
                        {"format", "raw"}});
    // A design document holds no template and must never appear in the list.
    docs.push_back({{"_id", "_design/x"}, {"views", {{"v", {{"map", "function (d) {}"}}}}}});
    couch().bulk_docs(db, docs);
    // std::string compares characters as unsigned bytes, so this is the byte order the list must
    // follow, with é, É and ä after every ASCII id.
    std::vector<std::string> sorted = ids;
    std::sort(sorted.begin(), sorted.end());

    // Page sizes 1, 2, 3 and 7 place page boundaries between every pair of neighbouring ids, and
    // LIST_PAGE fits them all on one page.
    for (std::size_t page : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, LIST_PAGE}) {
        SCOPED_TRACE(page);
        // The page size is changed on the same store for each round; the documents stay the same.
        store->set_list_page(page);
        log::Capture capture;
        // Only ids starting with a lower-case ASCII letter want their bytes.
        auto list = run(store->list([](const UserId& id, const std::string&, const Bytes&) {
            return id[0] >= 'a' && id[0] <= 'z' ? Keep::Template : Keep::Id;
        }));
        ASSERT_TRUE(list) << list.error().message();
        std::vector<std::string> listed;
        for (const auto& t : *list) {
            listed.push_back(t.user_id);
            const auto at = static_cast<std::size_t>(
                std::find(ids.begin(), ids.end(), t.user_id) - ids.begin());
            ASSERT_LT(at, ids.size()) << t.user_id;
            const bool wanted = t.user_id[0] >= 'a' && t.user_id[0] <= 'z';
            // Ids kept only as Id come back with empty bytes; wanted ones carry the template of
            // their index in ids.
            EXPECT_EQ(t.bytes, wanted ? sample_template(static_cast<int>(at)) : Bytes{}) << t.user_id;
        }
        EXPECT_EQ(listed, sorted);
        EXPECT_FALSE(capture.contains("skipping malformed template doc"));
        // The count includes ids kept without bytes but not the design document.
        EXPECT_EQ(capture.find("loaded templates from user_templates DB")[0].field("count"),
                  std::to_string(ids.size()));
    }
}

// ---------------------------------------------------------------------------------------------
// Against a scripted server

class TemplatesScripted : public ::testing::Test {
protected:
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return test::run_on(io, std::move(task), std::chrono::seconds(60));
    }
    std::shared_ptr<CouchDbTemplateStore> connect() {
        // The first scripted answer goes to the store's request during connect, which accepts 412;
        // ConstructionFailures shows that 500 fails it.
        server.push({412, "{}"});
        auto s = run(CouchDbTemplateStore::connect(server.base_url(), "user_templates"));
        if (!s) throw std::runtime_error(s.error().message());
        return *s;
    }

    ScriptedHttpServer server;
    // The io_context is declared after the server, so stores made on it are gone before the server
    // thread stops.
    boost::asio::io_context io;
};

TEST_F(TemplatesScripted, ConstructionFailures) {
    server.push({500, "nope"});
    auto refused = run(CouchDbTemplateStore::connect(server.base_url(), "user_templates"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "template store backend error: CouchDB returned 500 Internal Server Error: nope");
    auto bad_url = run(CouchDbTemplateStore::connect("mqtt://host", "user_templates"));
    ASSERT_FALSE(bad_url);
    // A URL with a scheme other than http fails before any request is made.
    EXPECT_TRUE(bad_url.error().message().starts_with("template store backend error: invalid CouchDB URL"));
}

// The list comes in pages of `_all_docs`, each from the last id of the one before (read again
// and skipped), until a short page or the limit; the truncation warning counts the documents
// read.
TEST_F(TemplatesScripted, ListIsReadInPagesUpToTheLimit) {
    auto store = connect();
    const std::string b64 = base64::encode(sample_template(1));
    // Zero padding makes byte order match numeric order, so u00009 sorts before u00010.
    auto id = [](std::size_t i) { return fmt::format("u{:05}", i); };
    auto row = [&](std::size_t i) {
        return Json{{"id", id(i)}, {"key", id(i)}, {"value", {{"rev", "1-a"}}},
                    {"doc", {{"_id", id(i)}, {"_rev", "1-a"}, {"template", b64}, {"format", "raw"}}}};
    };
    // LIST_LIMIT / LIST_PAGE full pages reach the limit exactly.
    const std::vector<std::size_t> full(LIST_LIMIT / LIST_PAGE, LIST_PAGE);
    struct Case {
        const char* name;
        std::vector<std::size_t> pages;  // new documents per answer
        bool repeats = true;             // answers after the first start with the last one read
        bool one_disabled = false;
        bool warned = false;
    };
    for (const auto& c : std::vector<Case>{
             {"nothing at all", {0}},
             {"a short second page", {LIST_PAGE, 3}},
             {"a full page, then only the repeat", {LIST_PAGE, 0}},
             {"the last one read was deleted meanwhile", {LIST_PAGE, 3}, false},
             {"the limit reached", full, true, false, true},
             // Still 10 000 documents read: the ones after them are never seen.
             {"the limit with one disabled", full, true, true, true},
         }) {
        SCOPED_TRACE(c.name);
        std::size_t next = 0;
        for (std::size_t n : c.pages) {
            std::vector<Json> rows;
            // Pages after the first begin with the last row of the page before, as an _all_docs
            // query from that startkey returns it; the store must drop the repeat.
            if (next != 0 && c.repeats) rows.push_back(row(next - 1));
            for (std::size_t i = 0; i < n; ++i, ++next) rows.push_back(row(next));
            // next equals LIST_PAGE only after the first page, which has no repeated row, so
            // rows[17] is document 17.
            if (c.one_disabled && next == LIST_PAGE) rows[17]["doc"]["enabled"] = false;  // first page
            server.push({200, json::dump(Json{{"offset", 0}, {"rows", rows}, {"total_rows", next}})});
        }
        const auto before = server.requests().size();
        log::Capture capture;
        auto list = run(store->list({}));
        ASSERT_TRUE(list);
        // Every document read is listed except the one disabled, whatever the repeats.
        EXPECT_EQ(list->size(), next - (c.one_disabled ? 1 : 0));
        for (std::size_t i = 1; i < list->size(); ++i)
            ASSERT_LT((*list)[i - 1].user_id, (*list)[i].user_id) << "each template once";
        auto requests = server.requests();
        // Exactly one request per scripted page: the store stops on a short page or at the limit
        // without asking again.
        ASSERT_EQ(requests.size() - before, c.pages.size());
        std::optional<std::string> from;
        std::size_t read = 0;
        for (std::size_t p = 0; p < c.pages.size(); ++p) {
            EXPECT_EQ(requests[before + p].method, "GET") << p;
            // The first request asks for LIST_PAGE rows without a startkey. Each later one starts
            // at the last id read and asks for LIST_PAGE + 1 to make up for the repeated row;
            // after a first page of LIST_PAGE ids, the second starts at id(LIST_PAGE - 1).
            EXPECT_EQ(requests[before + p].target,
                      list_target("user_templates", from, LIST_PAGE + (from ? 1 : 0)))
                << p;
            read += c.pages[p];
            from = id(read - 1);
        }
        auto warn = capture.find("template list may be truncated — consider pruning orphaned docs");
        // Only the cases that reach the limit warn; the expected fields show LIST_LIMIT is 10000.
        ASSERT_EQ(warn.size(), c.warned ? 1u : 0u);
        if (c.warned) {
            EXPECT_EQ(warn[0].field("count"), "10000");
            EXPECT_EQ(warn[0].field("limit"), "10000");
        }
    }
}

// Rows of `_all_docs` that hold no template: design documents and rows without their document
// pass silently; a row or document of the wrong shape is a malformed document.
TEST_F(TemplatesScripted, RowsWithoutATemplateAreSkipped) {
    auto store = connect();
    const std::string b64 = base64::encode(sample_template(2));
    // B is the only usable row. The design document, the deleted row with a null doc and the row
    // without a doc pass silently. no-template, the bare 7 and the string doc are malformed, and
    // off is disabled.
    server.push({200, R"({"total_rows":8,"offset":0,"rows":[)"
                      R"({"id":"B","key":"B","value":{"rev":"1-a"},"doc":{"_id":"B","_rev":"1-a","template":")" + b64 + R"(","format":"raw"}},)"
                      R"({"id":"_design/v","key":"_design/v","value":{"rev":"1-a"},"doc":{"_id":"_design/v","views":{}}},)"
                      R"({"id":"gone","key":"gone","value":{"rev":"2-b","deleted":true},"doc":null},)"
                      R"({"id":"nodoc","key":"nodoc","value":{"rev":"1-c"}},)"
                      R"({"id":"no-template","key":"no-template","value":{"rev":"1-d"},"doc":{"_id":"no-template"}},)"
                      R"(7,)"
                      R"({"id":"text","key":"text","value":{"rev":"1-e"},"doc":"x"},)"
                      R"({"id":"off","key":"off","value":{"rev":"1-f"},"doc":{"_id":"off","template":")" + b64 + R"(","enabled":false}}]})"});
    log::Capture capture;
    auto list = run(store->list({}));
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(*list, (std::vector<StoredTemplate>{{"B", sample_template(2), "1-a"}}));
    std::map<std::string, std::string> malformed;
    for (const auto& r : capture.find("skipping malformed template doc"))
        malformed[*r.field("id")] = *r.field("error");
    EXPECT_EQ(malformed, (std::map<std::string, std::string>{
                             {"no-template", "missing field `template`"},
                             {"<no _id>", "invalid type: integer `7`, expected struct AllDocsRow"},
                             {"text", R"(invalid type: string "x", expected struct TemplateDoc)"}}));
    EXPECT_EQ(capture.find("skipped disabled templates")[0].field("skipped_disabled"), "1");
    EXPECT_EQ(capture.find("loaded templates from user_templates DB")[0].field("count"), "1");
    // A single short page means a single request, made without a startkey.
    EXPECT_EQ(server.requests().back().target, list_target("user_templates", std::nullopt, LIST_PAGE));
}

TEST_F(TemplatesScripted, BrokenAnswersFailWithoutPerDocumentWarnings) {
    // Whole-answer failures fail list outright; none of these broken bodies is read document by
    // document.
    auto store = connect();
    using Mode = ScriptedResponse::Mode;
    struct Case {
        ScriptedResponse answer;
        std::string message;
    };
    for (const auto& c : std::vector<Case>{
             {{500, "x"}, "template store backend error: CouchDB returned 500 Internal Server Error: x"},
             {{502, "x", Mode::TruncatedBody}, "template store backend error: CouchDB returned 502 Bad Gateway: "},
             {{200, R"({"rows":[{"id":"a","doc":{"_id":"a"}}],"rows":[]})"},
              "template store backend error: error decoding response body: duplicate field `rows`"},
             {{200, R"({"rows":[{"id":"a","doc":{"_id":"a"}},{"id":"b","doc":{"_id":"b","template":"AAE="}})"},
              "template store backend error: error decoding response body: "},
             {{200, R"({"docs":[{"_id":"a"}]})"},
              "template store backend error: error decoding response body: missing field `rows`"},
             {{200, R"([{"id":"a","doc":{"_id":"a"}}])"},
              "template store backend error: error decoding response body: invalid type: sequence, expected struct AllDocsResponse"},
         }) {
        server.push(c.answer);
        log::Capture capture;
        auto list = run(store->list({}));
        ASSERT_FALSE(list);
        // Only the start is compared, leaving the parser's detail after the prefix free.
        EXPECT_TRUE(list.error().message().starts_with(c.message)) << list.error().message();
        EXPECT_FALSE(capture.contains("skipping malformed template doc"));
    }
}

TEST_F(TemplatesScripted, ConcurrentChangeBetweenReadAndWriteFailsTheSave) {
    auto store = connect();
    auto t = sample_template(3);
    // The first answer goes to the save's read of the current document, the second to its PUT.
    server.push({200, R"({"_id":"u","_rev":"3-x","template":"","format":"raw","enabled":false,"more":1})"});
    server.push({409, R"({"error":"conflict","reason":"Document update conflict."})"});
    auto r = run(store->save("u", t));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              R"(template store backend error: CouchDB returned 409 Conflict: {"error":"conflict","reason":"Document update conflict."})");
    auto put = server.requests().back();
    EXPECT_EQ(put.method + " " + put.target, "PUT /user_templates/u");
    // The PUT carries the revision it read and only the store's own fields, so "more" is dropped
    // and enabled is set; the 409 comes back unchanged inside the error.
    EXPECT_EQ(put.body, R"({"_id":"u","_rev":"3-x","template":")" + base64::encode(t) +
                            R"(","format":"raw","enabled":true})");
}

TEST_F(TemplatesScripted, HasDocumentsAsksForOneId) {
    auto store = connect();
    server.push({200, R"({"docs":[{"_id":"x"}]})"});
    server.push({200, R"({"docs":[]})"});
    server.push({200, R"({"rows":[]})"});
    // One id means true, an empty docs list false, and an answer without docs is an error.
    EXPECT_TRUE(*run(store->has_documents()));
    EXPECT_FALSE(*run(store->has_documents()));
    auto bad = run(store->has_documents());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "template store backend error: error decoding response body: missing field `docs`");
    // Each of the three requests sends the presence query as its body.
    EXPECT_EQ(server.requests().back().body, presence_query());
}
