#include "template_store/couchdb.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/log.hpp"

namespace tamsor::template_store {

namespace asio = boost::asio;
using couchdb::CouchDbError;

namespace {

constexpr std::string_view kTarget = "tamsor::template_store::couchdb";
constexpr std::size_t kPacketSize = 504;

std::unexpected<TemplateBackendError> backend(std::string error) {
    return std::unexpected(TemplateBackendError{std::move(error)});
}
std::unexpected<TemplateBackendError> backend(const CouchDbError& error) {
    return backend(couchdb::backend_text(error));
}

std::uint64_t read_le(const Bytes& b, std::size_t at, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < width; ++k) v |= std::uint64_t{b[at + k]} << (8 * k);
    return v;
}

// A module data packet at `p`: start bytes and the checksum over its first 502 bytes.
bool packet_at(const Bytes& b, std::size_t p) {
    if (b.size() < p || b.size() - p < kPacketSize) return false;
    if (b[p] != 0x5A || b[p + 1] != 0xA5) return false;
    std::uint32_t sum = 0;
    for (std::size_t k = p; k < p + kPacketSize - 2; ++k) sum += b[k];
    return static_cast<std::uint16_t>(sum) == read_le(b, p + kPacketSize - 2, 2);
}

// The older writer pickled the whole packet as a byte string: BINBYTES (0x42, 4-byte length) or
// BYTEARRAY8 (0x96, 8-byte length), always announced as 504 bytes.
std::optional<std::size_t> find_pickled_packet(const Bytes& b) {
    for (std::size_t i = 0; i < b.size(); ++i) {
        std::size_t width = b[i] == 0x42 ? 4 : b[i] == 0x96 ? 8 : 0;
        if (width == 0 || b.size() - i < width + 1) continue;
        if (read_le(b, i + 1, width) != kPacketSize) continue;
        std::size_t p = i + 1 + width;
        if (packet_at(b, p)) return p;
    }
    return std::nullopt;
}

}  // namespace

json::Result<TemplateDoc> read_template_doc(const json::Json& value) {
    auto obj = json::as_object(value, "struct TemplateDoc");
    if (!obj) return std::unexpected(obj.error());
    json::DocReader r(**obj);
    TemplateDoc doc;
    doc.id = r.req_string("_id");
    doc.rev = r.opt_string("_rev");
    doc.template_b64 = r.req_string("template");
    doc.format = r.opt_string("format");
    doc.enabled = r.opt_bool("enabled").value_or(true);
    if (auto e = r.error()) return std::unexpected(*e);
    return doc;
}

std::string write_template_doc(const TemplateDoc& doc) {
    json::OrderedJson j = json::OrderedJson::object();
    j["_id"] = doc.id;
    if (doc.rev) j["_rev"] = *doc.rev;
    j["template"] = doc.template_b64;
    if (doc.format) j["format"] = *doc.format;
    j["enabled"] = doc.enabled;
    return json::dump(j);
}

void log_note(const DecodeNote& note) {
    using Kind = DecodeNote::Kind;
    switch (note.kind) {
        case Kind::InvalidBase64:
            TLOG_WARN(kTarget, "skipping template doc with invalid base64", log::kv("id", note.id));
            break;
        case Kind::WrongRawSize:
            TLOG_WARN(kTarget, "skipping raw template with wrong size", log::kv("id", note.id),
                      log::kv("len", note.len), log::kv("expected", TEMPLATE_SIZE));
            break;
        case Kind::UnknownFormat:
            TLOG_WARN(kTarget, "skipping template with unknown format", log::kv("id", note.id),
                      log::kv("format", note.format));
            break;
        case Kind::UnreadablePickle:
            TLOG_WARN(kTarget, "skipping legacy template doc with unreadable pickle",
                      log::kv("id", note.id), log::kv("len", note.len));
            break;
        case Kind::LegacyPickle:
            TLOG_DEBUG(kTarget, "decoded legacy pickle template", log::kv("id", note.id));
            break;
    }
}

std::optional<Bytes> decode_template(const TemplateDoc& doc,
                                     const std::function<void(DecodeNote)>& note) {
    using Kind = DecodeNote::Kind;
    auto decoded = base64::decode(doc.template_b64);
    if (!decoded) {
        note({Kind::InvalidBase64, doc.id});
        return std::nullopt;
    }
    Bytes& bytes = *decoded;
    if (doc.format) {
        if (*doc.format == "raw") {
            if (bytes.size() == TEMPLATE_SIZE) return std::move(bytes);
            note({Kind::WrongRawSize, doc.id, bytes.size()});
            return std::nullopt;
        }
        note({Kind::UnknownFormat, doc.id, 0, *doc.format});
        return std::nullopt;
    }
    if (auto p = find_pickled_packet(bytes)) {
        note({Kind::LegacyPickle, doc.id});
        auto first = bytes.begin() + static_cast<std::ptrdiff_t>(*p + 4);
        return Bytes(first, first + TEMPLATE_SIZE);
    }
    if (bytes.size() == TEMPLATE_SIZE) return std::move(bytes);
    note({Kind::UnreadablePickle, doc.id, bytes.size()});
    return std::nullopt;
}

std::optional<Bytes> decode_template(const TemplateDoc& doc) {
    return decode_template(doc, [](DecodeNote n) { log_note(n); });
}

namespace {
json::Json every_document() { return {{"_id", {{"$gt", nullptr}}}}; }

constexpr std::string_view kDesignPrefix = "_design/";

// GET of one `_all_docs` page: any 2xx gives the body, not yet parsed.
asio::awaitable<TemplateResult<std::string>> fetch_page(couchdb::CouchClient& client,
                                                        std::string target) {
    auto r = co_await client.request(boost::beast::http::verb::get, std::move(target));
    if (!r) co_return backend(std::move(r.error()));
    if (!r->success()) co_return backend(couchdb::unexpected_status(*r));
    if (r->body_error) co_return backend(couchdb::body_read_error(*r->body_error));
    co_return std::move(r->body);
}
}  // namespace

std::string list_target(std::string_view db, const std::optional<std::string>& from,
                        std::size_t limit) {
    std::string target =
        couchdb::database_path(db) + "/_all_docs?include_docs=true&limit=" + std::to_string(limit);
    if (from) target += "&startkey=" + couchdb::percent_encode(json::dump(json::Json(*from)));
    return target;
}

std::string presence_query() {
    return json::dump(json::Json{
        {"fields", json::Json::array({"_id"})}, {"limit", 1}, {"selector", every_document()}});
}

CouchDbTemplateStore::CouchDbTemplateStore(std::unique_ptr<couchdb::CouchClient> client_,
                                           std::string db_)
    : client(std::move(client_)), base_url(client->base_url()), db(std::move(db_)) {}

asio::awaitable<TemplateResult<std::shared_ptr<CouchDbTemplateStore>>> CouchDbTemplateStore::connect(
    std::string_view base_url, std::string db) {
    auto client = couchdb::CouchClient::create(base_url);
    if (!client) co_return backend(client.error());
    auto store = std::make_shared<CouchDbTemplateStore>(std::move(*client), std::move(db));
    if (auto r = co_await couchdb::ensure_database(*store->client, store->db); !r)
        co_return backend(r.error());
    co_return store;
}

asio::awaitable<TemplateResult<std::optional<TemplateDoc>>> CouchDbTemplateStore::read(
    const UserId& user_id) {
    auto body = co_await couchdb::read_document(*client, db, user_id);
    if (!body) co_return backend(body.error());
    if (!*body) co_return std::optional<TemplateDoc>{};
    auto parsed = couchdb::parse_document(**body, {"_id", "_rev", "template", "format", "enabled"});
    if (!parsed) co_return backend(couchdb::decoding_error(parsed.error()));
    auto doc = read_template_doc(*parsed);
    if (!doc) co_return backend(couchdb::decoding_error(doc.error()));
    co_return std::optional<TemplateDoc>{std::move(*doc)};
}

asio::awaitable<TemplateResult<std::optional<Bytes>>> CouchDbTemplateStore::get(
    const UserId& user_id) {
    auto doc = co_await read(user_id);
    if (!doc) co_return std::unexpected(std::move(doc.error()));
    if (!*doc) co_return std::optional<Bytes>{};
    if (!(*doc)->enabled) {
        TLOG_DEBUG(kTarget, "template disabled — treating as absent", log::kv("user_id", user_id));
        co_return std::optional<Bytes>{};
    }
    auto bytes = decode_template(**doc);
    if (bytes) TLOG_DEBUG(kTarget, "template found", log::kv("user_id", user_id),
                          log::kv("len", bytes->size()));
    co_return bytes;
}

std::optional<SharedTemplate> CouchDbTemplateStore::template_of(const json::Json& doc) const {
    if (doc.is_null()) return std::nullopt;
    auto parsed = read_template_doc(doc);
    if (!parsed) {
        std::string id = "<no _id>";
        if (auto it = doc.find("_id"); it != doc.end() && it->is_string()) id = it->get<std::string>();
        TLOG_WARN(kTarget, "skipping malformed template doc", log::kv("id", id),
                  log::kv("error", parsed.error().message));
        return std::nullopt;
    }
    if (!parsed->enabled) return std::nullopt;
    auto bytes = decode_template(*parsed);
    if (!bytes) return std::nullopt;
    return SharedTemplate{std::move(*bytes), parsed->rev.value_or("")};
}

asio::awaitable<TemplateResult<std::vector<std::optional<SharedTemplate>>>>
CouchDbTemplateStore::get_many(std::span<const UserId> user_ids) {
    std::vector<std::optional<SharedTemplate>> out;
    if (user_ids.empty()) co_return out;
    json::Json keys = json::Json::array();
    for (const auto& id : user_ids) keys.push_back(id);
    json::Json request_body = json::Json::object();
    request_body["keys"] = std::move(keys);
    auto r = co_await client->request(boost::beast::http::verb::post,
                                      couchdb::database_path(db) + "/_all_docs?include_docs=true",
                                      json::dump(request_body));
    if (!r) co_return backend(std::move(r.error()));
    if (!r->success()) co_return backend(couchdb::unexpected_status(*r));
    if (r->body_error) co_return backend(couchdb::body_read_error(*r->body_error));
    // Rows come in the order of the keys; one without a document (absent, deleted) is nobody's.
    out.reserve(user_ids.size());
    auto rows = json::read_array_elements(
        r->body, "rows",
        [&](json::Json&& row) {
            std::optional<SharedTemplate> shared;
            if (row.is_object())
                if (auto doc = row.find("doc"); doc != row.end()) shared = template_of(*doc);
            out.push_back(std::move(shared));
        },
        "struct AllDocsResponse");
    if (!rows) co_return backend(couchdb::decoding_error(rows.error()));
    if (out.size() != user_ids.size())
        co_return backend(std::string("error decoding response body: `rows` does not answer every key"));
    co_return out;
}

asio::awaitable<TemplateResult<std::string>> CouchDbTemplateStore::save(const UserId& user_id,
                                                                 const Bytes& bytes) {
    // Only the revision of what is there counts: a document left by another writer with an
    // unreadable template is simply replaced.
    auto body = co_await couchdb::read_document(*client, db, user_id);
    if (!body) co_return backend(body.error());
    std::optional<std::string> rev;
    if (*body) {
        auto parsed = couchdb::parse_document(**body, {"_rev"});
        if (!parsed) co_return backend(couchdb::decoding_error(parsed.error()));
        auto obj = json::as_object(*parsed);
        if (!obj) co_return backend(couchdb::decoding_error(obj.error()));
        auto current = json::opt_string(**obj, "_rev");
        if (!current) co_return backend(couchdb::decoding_error(current.error()));
        rev = std::move(*current);
    }
    TemplateDoc doc{user_id, std::move(rev), base64::encode(bytes), "raw", true};
    auto written = co_await client->request(boost::beast::http::verb::put,
                                            couchdb::document_path(db, user_id), write_template_doc(doc));
    if (!written) co_return backend(std::move(written.error()));
    if (written->status != 201 && written->status != 202)
        co_return backend(couchdb::unexpected_status(*written));
    TLOG_DEBUG(kTarget, "template saved", log::kv("user_id", user_id));
    // The revision now current, which is what the slot holds.
    co_return couchdb::written_revision(written->body);
}

asio::awaitable<TemplateResult<std::vector<StoredTemplate>>> CouchDbTemplateStore::list(
    const WantBytes& want_bytes) {
    // One pass over each page, each document decoded as soon as it is read. What is to be
    // logged about single documents waits until every page proved readable, so that a broken
    // answer fails without warnings about its documents.
    struct Malformed {
        std::string id;
        std::string error;
    };
    using Note = std::variant<Malformed, DecodeNote>;
    std::vector<Note> notes;
    const bool debug = log::enabled(kTarget, log::Level::Debug);
    auto keep_note = [&](DecodeNote n) {
        if (n.kind != DecodeNote::Kind::LegacyPickle || debug) notes.emplace_back(std::move(n));
    };

    std::vector<StoredTemplate> out;
    std::size_t skipped_disabled = 0;
    std::size_t listed = 0;  // usable templates, kept or not
    std::size_t legacy = 0;
    std::size_t read_total = 0;          // documents read, the repeated rows not counted again
    std::optional<std::string> from;     // where the page starts: the last id before it
    std::optional<std::string> last_id;  // of the page's last row, where the next starts
    bool first_of_page = true;
    // Rows are {"id":..,"key":..,"value":{"rev":..},"doc":{..}}.
    auto on_row = [&](json::Json&& row) {
        const bool first = std::exchange(first_of_page, false);
        last_id.reset();
        if (!row.is_object()) {
            ++read_total;
            notes.emplace_back(Malformed{
                "<no _id>", fmt::format("invalid type: {}, expected struct AllDocsRow",
                                        json::describe(row))});
            return;
        }
        if (auto id = row.find("id"); id != row.end() && id->is_string())
            last_id = id->get<std::string>();
        if (first && from && last_id == from) return;
        // Design documents share the database but hold views, not templates. A row without its
        // document (one deleted meanwhile, on some servers) has nothing to list. Neither counts
        // towards the limit.
        if (last_id && last_id->starts_with(kDesignPrefix)) return;
        auto doc = row.find("doc");
        if (doc == row.end() || doc->is_null()) return;
        ++read_total;
        auto parsed = read_template_doc(*doc);
        if (!parsed) {
            notes.emplace_back(
                Malformed{last_id.value_or("<no _id>"), std::move(parsed.error().message)});
            return;
        }
        if (!parsed->enabled) {
            ++skipped_disabled;
            return;
        }
        // Decoded either way: a template that does not decode is not listed at all.
        auto bytes = decode_template(*parsed, keep_note);
        if (!bytes) return;
        if (!parsed->format) ++legacy;
        const Keep keep = want_bytes ? want_bytes(parsed->id, parsed->rev.value_or(""), *bytes) : Keep::Template;
        ++listed;
        if (keep == Keep::Nothing) return;
        if (keep != Keep::Template) *bytes = Bytes();
        std::string rev = keep == Keep::Id ? std::string() : parsed->rev.value_or("");
        out.push_back(StoredTemplate{std::move(parsed->id), std::move(*bytes), std::move(rev)});
    };

    // Pages of `_all_docs`, which orders ids by their bytes on every CouchDB, whereas `_find`
    // compares `_id` in its selectors by the language-aware collation on some versions and
    // would skip ids of mixed case against its byte-ordered index. Each page starts at the
    // last id of the one before (the start key is inclusive: that row is read again and
    // skipped). Pages, because an 8 MB answer would hold the event loop for tens of
    // milliseconds on the board while it is parsed, and the process would hold the whole body
    // at once.
    for (;;) {
        const std::size_t wanted = std::min(list_page, LIST_LIMIT - read_total);
        const std::size_t limit = wanted + (from ? 1 : 0);
        auto body = co_await fetch_page(*client, list_target(db, from, limit));
        if (!body) co_return std::unexpected(std::move(body.error()));
        first_of_page = true;
        auto rows = json::read_array_elements(*body, "rows", on_row, "struct AllDocsResponse");
        if (!rows) co_return backend(couchdb::decoding_error(rows.error()));
        // A last row without an id cannot say where the next page starts.
        if (*rows < limit || read_total >= LIST_LIMIT || !last_id) break;
        from = std::move(last_id);
    }

    for (const auto& n : notes) {
        if (const auto* m = std::get_if<Malformed>(&n))
            TLOG_WARN(kTarget, "skipping malformed template doc", log::kv("id", m->id),
                      log::kv("error", m->error));
        else
            log_note(std::get<DecodeNote>(n));
    }
    if (skipped_disabled != 0)
        TLOG_DEBUG(kTarget, "skipped disabled templates", log::kv("skipped_disabled", skipped_disabled));
    // Counted in documents read, disabled and unreadable ones included: those past the limit
    // are never seen, whatever was kept of the ones before.
    if (read_total >= LIST_LIMIT)
        TLOG_WARN(kTarget, "template list may be truncated — consider pruning orphaned docs",
                  log::kv("count", read_total), log::kv("limit", LIST_LIMIT));
    TLOG_INFO(kTarget, "loaded templates from user_templates DB", log::kv("count", listed),
              log::kv("legacy", legacy));
    co_return out;
}

asio::awaitable<TemplateResult<bool>> CouchDbTemplateStore::has_documents() {
    auto body = co_await couchdb::query(*client, db, presence_query());
    if (!body) co_return backend(body.error());
    auto count = json::read_find_docs(*body, {});
    if (!count) co_return backend(couchdb::decoding_error(count.error()));
    co_return *count > 0;
}

}  // namespace tamsor::template_store
