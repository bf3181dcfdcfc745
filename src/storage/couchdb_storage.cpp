/*
 * Keeps the board's enrollments, each a user id mapped to one module slot with an optional
 * template copy, as CouchDB documents keyed by user id, and answers every read from an in-memory
 * Cache. connect must run first: it ensures the database, then hydrate_cache loads every
 * enrollment, rewriting position-style documents into the n form, then load_revisions reads
 * per-user template revisions, filtered against that cache. Writes go to CouchDB first and touch
 * the cache only once they succeed. Each slot's document revision is kept in a SlotRevisions table
 * for later overwrites and deletes.
 */
#include "storage/couchdb_storage.hpp"

#include <variant>
#include <vector>

#include "common/base64.hpp"
#include "common/log.hpp"

namespace tamsor::storage {

using namespace couchdb;

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tamsor::storage::couchdb";
constexpr int kHydrateLimit = 6000;

std::unexpected<EnrollmentStoreError> backend(CouchDbError error) {
    return std::unexpected(EnrollmentStoreError{EnrollmentStoreError::Backend{std::move(error)}});
}

}  // namespace

json::Result<EnrollmentDoc> read_enrollment_doc(const json::Json& value) {
    auto obj = json::as_object(value, "struct EnrollmentDoc");
    if (!obj) return std::unexpected(obj.error());
    json::DocReader r(**obj);
    EnrollmentDoc doc;
    // Only `_id` and `n` are required, `n` as a u16; rut defaults to an empty string and type to
    // "enrollment". A document with `position` but no `n` fails here.
    doc.id = r.req_string("_id");
    doc.rev = r.opt_string("_rev");
    doc.rut = r.opt_string("rut").value_or("");
    doc.n = r.req_int<std::uint16_t>("n", "u16");
    doc.template_b64 = r.opt_string("template_b64");
    doc.type = r.opt_string("type").value_or("enrollment");
    if (auto e = r.error()) return std::unexpected(*e);
    return doc;
}

json::Result<PositionDoc> read_position_doc(const json::Json& value) {
    auto obj = json::as_object(value, "struct PositionDoc");
    if (!obj) return std::unexpected(obj.error());
    json::DocReader r(**obj);
    PositionDoc doc;
    doc.id = r.req_string("_id");
    doc.rev = r.opt_string("_rev");
    doc.position = r.req_int<std::uint16_t>("position", "u16");
    doc.template_b64 = r.opt_string("template_b64");
    if (auto e = r.error()) return std::unexpected(*e);
    return doc;
}

std::string write_enrollment_doc(const EnrollmentDoc& doc) {
    json::OrderedJson j = json::OrderedJson::object();
    j["_id"] = doc.id;
    // `_rev` and `template_b64` are written only when present; the other four members always are.
    if (doc.rev) j["_rev"] = *doc.rev;
    j["rut"] = doc.rut;
    j["n"] = doc.n;
    if (doc.template_b64) j["template_b64"] = *doc.template_b64;
    j["type"] = doc.type;
    return json::dump(j);
}

EnrollmentDoc migrate_position_doc(const PositionDoc& doc) {
    // The user id doubles as rut and position becomes n; the revision is kept so the rewrite
    // targets the same document.
    return EnrollmentDoc{doc.id, doc.rev, doc.id, doc.position, doc.template_b64, "enrollment"};
}

std::expected<Enrollment, CouchDbError> to_enrollment(const EnrollmentDoc& doc) {
    // A slot at or past SLOT_COUNT or a template that is not base64 makes the whole document an
    // error, while a decoded copy of the wrong size only loses the copy.
    if (doc.n >= SLOT_COUNT) return std::unexpected(CouchDbError{CouchDbError::InvalidSlot{doc.n}});
    std::optional<Bytes> template_;
    if (doc.template_b64) {
        auto decoded = base64::decode(*doc.template_b64);
        if (!decoded)
            return std::unexpected(CouchDbError{CouchDbError::Base64{std::move(decoded.error())}});
        // A copy of another size could never be written to the module: the mapping stands
        // without it.
        if (decoded->size() == TEMPLATE_SIZE) template_ = std::move(*decoded);
    }
    return Enrollment{doc.id, doc.n, std::move(template_)};
}

EnrollmentDoc to_document(const Enrollment& e) {
    EnrollmentDoc doc;
    doc.id = e.user_id;
    // No revision is set here: callers that overwrite an existing document add it themselves.
    doc.rut = e.user_id;
    doc.n = e.position;
    if (e.template_) doc.template_b64 = base64::encode(*e.template_);
    return doc;
}

std::string hydrate_query() {
    // json::Json writes members in ascending order: `limit`, then `selector`.
    json::Json q = {
        {"limit", kHydrateLimit},
        {"selector",
         {{"$or", json::Json::array({{{"type", "enrollment"}}, {{"n", {{"$exists", true}}}}})}}},
    };
    return json::dump(q);
}

void Cache::put(Enrollment e) {
    // Keeps by_user and by_position one-to-one. Example: slot 5 holds A and B sits at 7; putting B
    // at 5 drops A's by_user entry (it points at 5), then drops slot 7 (held by B), then maps B to
    // 5. A's entry is dropped only while it still points at this slot.
    if (auto p = by_position.find(e.position);
        p != by_position.end() && p->second.user_id != e.user_id) {
        if (auto u = by_user.find(p->second.user_id); u != by_user.end() && u->second == e.position)
            by_user.erase(u);
    }
    if (auto u = by_user.find(e.user_id); u != by_user.end() && u->second != e.position) {
        if (auto p = by_position.find(u->second);
            p != by_position.end() && p->second.user_id == e.user_id)
            by_position.erase(p);
    }
    by_user[e.user_id] = e.position;
    SlotPosition slot = e.position;
    by_position.insert_or_assign(slot, std::move(e));
}

std::optional<SlotPosition> Cache::lowest_free_slot() const {
    // Walks slots in ascending key order and stops at the first gap: occupied {0, 1, 3} gives 2,
    // none occupied gives 0. A table filled from 0 to SLOT_COUNT - 1 leaves the counter at
    // SLOT_COUNT, which answers nothing.
    std::uint32_t candidate = 0;
    for (const auto& [key, _] : by_position) {
        if (key != candidate) break;
        candidate = std::uint32_t{key} + 1;
    }
    if (candidate < SLOT_COUNT) return static_cast<SlotPosition>(candidate);
    return std::nullopt;
}

CouchDbStorage::CouchDbStorage(std::unique_ptr<CouchClient> client_, std::string db_)
    : client(std::move(client_)),
      base_url(client->base_url()),
      db(std::move(db_)),
      held(*client, db, "zelvo-tamsor-slots") {}

asio::awaitable<std::expected<std::shared_ptr<CouchDbStorage>, CouchDbError>> CouchDbStorage::connect(
    std::string_view base_url, std::string db) {
    auto client = CouchClient::create(base_url);
    if (!client) co_return std::unexpected(CouchDbError{CouchDbError::Http{client.error()}});
    auto store = std::make_shared<CouchDbStorage>(std::move(*client), std::move(db));
    if (auto r = co_await ensure_database(*store->client, store->db); !r)
        co_return std::unexpected(std::move(r.error()));
    // Order matters: the database must exist before the query, and load_revisions runs after
    // hydrate_cache because it keeps revisions only for users the cache holds. A failure to read
    // revisions is only logged, so connect still succeeds.
    if (auto r = co_await store->hydrate_cache(); !r) co_return std::unexpected(std::move(r.error()));
    co_await store->load_revisions();
    co_return store;
}

asio::awaitable<CouchResult<void>> CouchDbStorage::hydrate_cache() {
    auto body = co_await query(*client, db, hydrate_query());
    if (!body) co_return std::unexpected(std::move(body.error()));
    // Each element is read as it is parsed (no tree of the whole answer), a fleet document
    // decoded at once (its base64 copy never waits beside the decoded one); migrations and log
    // lines follow once the answer as a whole proved readable.
    struct Decoded {
        std::expected<Enrollment, CouchDbError> enrollment;
        bool copy_dropped = false;  // a template copy of the wrong size was left out
    };
    struct Element {
        std::string log_id;
        std::variant<Decoded, PositionDoc, std::string> doc;  // string: the reading error
        std::string rev;
    };
    std::vector<Element> elements;
    auto read = json::read_find_docs(*body, [&elements](json::Json&& value) {
        // Defaults for a value without a string `_id` or `_rev`: the placeholder only shows in log
        // lines, and the empty revision is kept as none.
        Element e{"<no _id>", std::string(), std::string()};
        if (value.is_object()) {
            auto it = value.find("_id");
            if (it != value.end() && it->is_string()) e.log_id = it->get<std::string>();
            if (auto rev = value.find("_rev"); rev != value.end() && rev->is_string())
                e.rev = rev->get<std::string>();
        }
        // The n form is tried first, so a document carrying both `n` and `position` is read as
        // n-form.
        if (auto fleet = read_enrollment_doc(value)) {
            auto enrollment = to_enrollment(*fleet);
            // Set when a template string was present and the document decoded, yet the copy was
            // left out, which to_enrollment does only for a wrong size.
            const bool dropped = enrollment && fleet->template_b64 && !enrollment->template_;
            e.doc = Decoded{std::move(enrollment), dropped};
        } else if (auto position = read_position_doc(value)) {
            e.doc = std::move(*position);
        } else {
            // The first reading's error is dropped.
            e.doc = std::move(position.error().message);
        }
        elements.push_back(std::move(e));
    });
    // An answer that cannot be read as a whole fails the load; single unreadable documents were
    // only recorded and are skipped below.
    if (!read) co_return std::unexpected(CouchDbError{CouchDbError::Http{decoding_error(read.error())}});
    body->clear();
    body->shrink_to_fit();

    // Built aside and swapped in at the end: the migration writes wait for CouchDB, and the
    // store is not shared with anyone before this load has finished.
    Cache loaded;
    SlotRevisions revs;
    std::size_t migrated = 0;
    for (Element& element : elements) {
        const std::string& log_id = element.log_id;
        if (auto* error = std::get_if<std::string>(&element.doc)) {
            TLOG_WARN(kTarget, "skipping malformed enrollment doc", log::kv("id", log_id),
                      log::kv("error", *error));
            continue;
        }
        if (auto* position = std::get_if<PositionDoc>(&element.doc)) {
            // An out-of-range position is skipped before any write, so it is neither rewritten nor
            // loaded.
            if (position->position >= SLOT_COUNT) {
                TLOG_WARN(kTarget, "skipping enrollment doc with out-of-range slot",
                          log::kv("id", log_id), log::kv("slot", position->position));
                continue;
            }
            EnrollmentDoc rewritten = migrate_position_doc(*position);
            auto written =
                co_await write_document(*client, db, rewritten.id, write_enrollment_doc(rewritten));
            // On success the rewritten document's new revision replaces the old one for this slot.
            if (written) {
                ++migrated;
                element.rev = std::move(*written);
            } else {
                // A failed rewrite still loads the enrollment, with its old revision; the document
                // stays in position form until a later load rewrites it.
                TLOG_WARN(kTarget,
                          "could not migrate position-dialect doc — will retry next boot",
                          log::kv("id", log_id), log::kv("error", written.error().message()));
            }
            auto migrated_enrollment = to_enrollment(rewritten);
            const bool dropped =
                migrated_enrollment && rewritten.template_b64 && !migrated_enrollment->template_;
            element.doc = Decoded{std::move(migrated_enrollment), dropped};
        }
        auto& [enrollment, copy_dropped] = std::get<Decoded>(element.doc);
        if (!enrollment) {
            TLOG_WARN(kTarget, "skipping malformed enrollment doc", log::kv("id", log_id),
                      log::kv("error", enrollment.error().message()));
            continue;
        }
        if (copy_dropped)
            TLOG_WARN(kTarget, "ignoring an enrollment's template copy of the wrong size",
                      log::kv("id", log_id), log::kv("expected", TEMPLATE_SIZE));
        // Later documents win, since put keeps the newest claimant of a slot; the warning names
        // the earlier one as dropped, so the answer's order decides who keeps the slot.
        if (auto held = loaded.by_position.find(enrollment->position);
            held != loaded.by_position.end() && held->second.user_id != enrollment->user_id)
            TLOG_WARN(kTarget, "two enrollments claim one slot",
                      log::kv("position", enrollment->position),
                      log::kv("kept_user_id", enrollment->user_id),
                      log::kv("dropped_user_id", held->second.user_id));
        // Revisions are keyed by slot, so a duplicate claim also replaces the slot's revision with
        // the kept document's.
        revs.set(enrollment->position, element.rev);
        loaded.put(std::move(*enrollment));
    }

    if (migrated != 0)
        TLOG_INFO(kTarget, "rewrote position-dialect docs to the fleet dialect (n)",
                  log::kv("migrated", migrated));
    // Cache and revisions are swapped in together only after every element is handled; the error
    // return above leaves the previous ones untouched.
    cache = std::move(loaded);
    doc_revs = std::move(revs);
    TLOG_INFO(kTarget, "loaded enrollments from CouchDB", log::kv("count", cache.by_position.size()),
              log::kv("migrated", migrated));
    co_return CouchResult<void>{};
}

asio::awaitable<StoreResult<std::vector<Enrollment>>> CouchDbStorage::list() {
    std::vector<Enrollment> out;
    out.reserve(cache.by_position.size());
    for (const auto& [_, e] : cache.by_position) out.push_back(e);
    co_return out;
}

asio::awaitable<StoreResult<std::vector<Enrollment>>> CouchDbStorage::list_slots() {
    std::vector<Enrollment> out;
    out.reserve(cache.by_position.size());
    // Same order as list, with templates left out so only the mapping is copied.
    for (const auto& [_, e] : cache.by_position) out.push_back(Enrollment{e.user_id, e.position, std::nullopt});
    co_return out;
}

asio::awaitable<StoreResult<std::optional<Enrollment>>> CouchDbStorage::get_by_position(
    SlotPosition slot) {
    auto it = cache.by_position.find(slot);
    if (it == cache.by_position.end()) co_return std::optional<Enrollment>{};
    co_return std::optional<Enrollment>{it->second};
}

asio::awaitable<StoreResult<std::optional<Enrollment>>> CouchDbStorage::get_by_user(
    const UserId& user_id) {
    // by_user gives the slot, by_position the enrollment; a slot missing from by_position is
    // answered as not enrolled.
    auto u = cache.by_user.find(user_id);
    if (u == cache.by_user.end()) co_return std::optional<Enrollment>{};
    auto p = cache.by_position.find(u->second);
    if (p == cache.by_position.end()) co_return std::optional<Enrollment>{};
    co_return std::optional<Enrollment>{p->second};
}

asio::awaitable<StoreResult<void>> CouchDbStorage::insert(Enrollment enrollment) {
    // Both checks run on the cache before any request, so a taken slot or an already enrolled user
    // never reaches CouchDB. The document is written under the user id without a revision.
    if (cache.by_position.contains(enrollment.position))
        co_return std::unexpected(
            EnrollmentStoreError{EnrollmentStoreError::SlotOccupied{enrollment.position}});
    if (cache.by_user.contains(enrollment.user_id))
        co_return std::unexpected(
            EnrollmentStoreError{EnrollmentStoreError::UserAlreadyEnrolled{enrollment.user_id}});
    auto written = co_await write_document(*client, db, enrollment.user_id,
                                           write_enrollment_doc(to_document(enrollment)));
    if (!written) co_return backend(std::move(written.error()));

    // Revision and cache change only after the write succeeded; a failed write leaves the store as
    // it was.
    doc_revs.set(enrollment.position, *written);
    cache.put(std::move(enrollment));
    TLOG_DEBUG(kTarget, "enrollment inserted", log::kv("count", cache.by_position.size()));
    co_return StoreResult<void>{};
}

asio::awaitable<StoreResult<void>> CouchDbStorage::remove(const UserId& user_id) {
    // Deletes with the revision kept for the user's slot, empty when the user is not cached. The
    // mapping is left alone here; callers drop it after this succeeds.
    auto deleted = co_await delete_document(*client, db, user_id, doc_revision(user_id));
    if (!deleted) co_return backend(std::move(deleted.error()));
    keep_doc_revision(user_id, std::string());
    co_return StoreResult<void>{};
}

asio::awaitable<StoreResult<void>> CouchDbStorage::delete_by_position(SlotPosition slot) {
    auto held = cache.by_position.find(slot);
    // An empty slot is success, with no request.
    if (held == cache.by_position.end()) co_return StoreResult<void>{};
    UserId user_id = held->second.user_id;
    if (auto r = co_await remove(user_id); !r) co_return r;

    // Looked up again after the delete, because the cache may have changed while the request was
    // waiting.
    if (auto it = cache.by_position.find(slot); it != cache.by_position.end()) {
        cache.by_user.erase(it->second.user_id);
        cache.by_position.erase(it);
    }
    co_return StoreResult<void>{};
}

asio::awaitable<StoreResult<void>> CouchDbStorage::delete_by_user(const UserId& user_id) {
    // An unknown user is success, with no request.
    if (!cache.by_user.contains(user_id)) co_return StoreResult<void>{};
    if (auto r = co_await remove(user_id); !r) co_return r;

    if (auto it = cache.by_user.find(user_id); it != cache.by_user.end()) {
        cache.by_position.erase(it->second);
        cache.by_user.erase(it);
    }
    co_return StoreResult<void>{};
}

asio::awaitable<void> CouchDbStorage::load_revisions() {
    // A failed read keeps the revisions already in memory; a missing document, or one without a
    // `revisions` object, leaves them empty.
    auto doc = co_await held.read();
    if (!doc) {
        TLOG_WARN(kTarget, "could not read the slots' template revisions",
                  log::kv("error", doc.error().message()));
        co_return;
    }
    revisions.clear();
    if (!*doc) co_return;
    auto it = (*doc)->find("revisions");
    if (it == (*doc)->end() || !it->is_object()) co_return;
    for (const auto& [user_id, rev] : it->items())
        if (rev.is_string() && cache.by_user.contains(user_id)) revisions[user_id] = rev.get<std::string>();
}

asio::awaitable<StoreResult<void>> CouchDbStorage::note_revisions(
    std::vector<std::pair<UserId, std::string>> held_now) {
    // Memory keeps every noted revision, but the written document lists only users still enrolled,
    // so a removed user's revision leaves CouchDB with the next write.
    for (auto& [user_id, rev] : held_now) revisions[user_id] = std::move(rev);
    // Written whole: the people of this board without a template copy, a few hundred at most.
    json::Json body = json::Json::object();
    json::Json& held_revisions = body["revisions"] = json::Json::object();
    for (const auto& [user, held_rev] : revisions)
        if (cache.by_user.contains(user)) held_revisions[user] = held_rev;
    auto written = co_await held.write(std::move(body));
    if (!written) co_return backend(std::move(written.error()));
    co_return StoreResult<void>{};
}

asio::awaitable<StoreResult<void>> CouchDbStorage::replace_copy(const UserId& user_id, Bytes copy) {
    auto held = cache.by_user.find(user_id);
    // An unknown user is success, and nothing is written.
    if (held == cache.by_user.end()) co_return StoreResult<void>{};
    Enrollment replaced{user_id, held->second, std::move(copy)};
    EnrollmentDoc doc = to_document(replaced);
    if (auto rev = doc_revision(user_id); !rev.empty()) doc.rev = std::move(rev);
    auto written = co_await write_document(*client, db, user_id, write_enrollment_doc(doc));
    // Only a 409 conflict is retried, once; every other failure, a second conflict included, is
    // returned as a Backend error.
    const auto* refused = written ? nullptr : std::get_if<CouchDbError::UnexpectedStatus>(&written.error().kind);
    if (refused && refused->status == 409) {
        // Not the revision this board knows: written over the current one.
        auto body = co_await read_document(*client, db, user_id);
        if (!body) co_return backend(std::move(body.error()));
        // The current revision comes from CouchDB; if the document is gone, the write goes without
        // one.
        doc.rev.reset();
        if (*body) {
            auto parsed = parse_document(**body, {"_rev"});
            if (!parsed) co_return backend(CouchDbError{CouchDbError::Http{decoding_error(parsed.error())}});
            if (auto it = parsed->find("_rev"); it != parsed->end() && it->is_string())
                doc.rev = it->get<std::string>();
        }
        written = co_await write_document(*client, db, user_id, write_enrollment_doc(doc));
    }
    if (!written) co_return backend(std::move(written.error()));
    // Looked up again: the mapping may have changed while the document was written.
    held = cache.by_user.find(user_id);
    // If the user left or moved during the write, the document stays written but neither revision
    // nor cache changes, and the call still succeeds.
    if (held == cache.by_user.end() || held->second != replaced.position) co_return StoreResult<void>{};
    keep_doc_revision(user_id, std::move(*written));
    cache.put(std::move(replaced));
    co_return StoreResult<void>{};
}

std::string CouchDbStorage::doc_revision(const UserId& user_id) const {
    auto held = cache.by_user.find(user_id);
    // Empty when the user is not cached or the slot has no kept revision.
    return held == cache.by_user.end() ? std::string() : doc_revs.at(held->second);
}

void CouchDbStorage::keep_doc_revision(const UserId& user_id, std::string_view rev) {
    if (auto held = cache.by_user.find(user_id); held != cache.by_user.end()) doc_revs.set(held->second, rev);
}

std::string SlotRevisions::at(SlotPosition slot) const {
    // Slots outside the table read as empty; the stored characters are read up to the first zero.
    if (slot >= revs.size()) return {};
    return std::string(revs[slot].data());
}

void SlotRevisions::set(SlotPosition slot, std::string_view rev) {
    if (slot >= revs.size()) return;
    auto& kept = revs[slot];
    // The slot is zeroed first, so a shorter revision leaves no tail of the old one, and a
    // revision longer than kLongest is kept as empty rather than cut.
    kept.fill('\0');
    if (rev.size() <= kLongest) std::copy(rev.begin(), rev.end(), kept.begin());
}

asio::awaitable<StoreResult<std::optional<SlotPosition>>> CouchDbStorage::find_free_slot() {
    // Answered from the cache without a request; nothing when all SLOT_COUNT slots are taken.
    co_return cache.lowest_free_slot();
}

asio::awaitable<StoreResult<std::size_t>> CouchDbStorage::count() {
    co_return cache.by_position.size();
}

}  // namespace tamsor::storage
