// The enrollment store on CouchDB: one document per enrolled person, a full memory copy of the
// mapping for lookups that must not wait for the network.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "couchdb/client.hpp"
#include "storage/enrollment_store.hpp"

namespace tamsor::storage {

// The fleet dialect, the layout this service writes.
struct EnrollmentDoc {
    std::string id;                  // `_id`, the user id
    std::optional<std::string> rev;  // `_rev`
    std::string rut;                 // the user id again; never used when reading
    std::uint16_t n = 0;             // the slot
    std::optional<std::string> template_b64;
    std::string type = "enrollment";
    bool operator==(const EnrollmentDoc&) const = default;
};

// The older position dialect: read, then rewritten as an EnrollmentDoc.
struct PositionDoc {
    std::string id;
    std::optional<std::string> rev;
    std::uint16_t position = 0;
    std::optional<std::string> template_b64;
    bool operator==(const PositionDoc&) const = default;
};

json::Result<EnrollmentDoc> read_enrollment_doc(const json::Json& value);
json::Result<PositionDoc> read_position_doc(const json::Json& value);
// Members in the fixed order `_id`, `_rev`, `rut`, `n`, `template_b64`, `type`; absent ones
// left out.
std::string write_enrollment_doc(const EnrollmentDoc& doc);
EnrollmentDoc migrate_position_doc(const PositionDoc& doc);
// `InvalidSlot` for slots from 3000 up, `Base64` for an undecodable template; a template copy
// that is not of the module's template size is left out.
std::expected<Enrollment, couchdb::CouchDbError> to_enrollment(const EnrollmentDoc& doc);
EnrollmentDoc to_document(const Enrollment& enrollment);

// The `_find` body that loads every enrollment of either dialect.
std::string hydrate_query();

struct Cache {
    std::map<SlotPosition, Enrollment> by_position;
    std::map<UserId, SlotPosition> by_user;

    // Adds or replaces a mapping. A replaced entry in one map also leaves the other, so that a
    // user never points at another user's slot.
    void put(Enrollment enrollment);
    std::optional<SlotPosition> lowest_free_slot() const;
};

// Each slot's document revision, so that a delete or a rewrite is one request; a stale one (the
// document written by someone else) costs a read. One short text per slot in one block:
// thousands of small strings in a map would cost several times the memory.
class SlotRevisions {
public:
    std::string at(SlotPosition slot) const;
    // A revision too long to keep is forgotten (then read when needed).
    void set(SlotPosition slot, std::string_view rev);

private:
    static constexpr std::size_t kLongest = 39;  // "<generation>-<32 hex digits>", with room
    std::vector<std::array<char, kLongest + 1>> revs = std::vector<std::array<char, kLongest + 1>>(SLOT_COUNT);
};

class CouchDbStorage final : public EnrollmentStore {
public:
    // Builds the client, creates the database if needed and loads the memory copy.
    static boost::asio::awaitable<std::expected<std::shared_ptr<CouchDbStorage>, couchdb::CouchDbError>>
    connect(std::string_view base_url, std::string db);

    // Replaces the memory copy with every mapping in CouchDB, rewriting position-dialect
    // documents on the way.
    boost::asio::awaitable<couchdb::CouchResult<void>> hydrate_cache();

    boost::asio::awaitable<StoreResult<std::vector<Enrollment>>> list() override;
    boost::asio::awaitable<StoreResult<std::vector<Enrollment>>> list_slots() override;
    boost::asio::awaitable<StoreResult<std::optional<Enrollment>>> get_by_position(
        SlotPosition slot) override;
    boost::asio::awaitable<StoreResult<std::optional<Enrollment>>> get_by_user(
        const UserId& user_id) override;
    boost::asio::awaitable<StoreResult<void>> insert(Enrollment enrollment) override;
    boost::asio::awaitable<StoreResult<void>> delete_by_position(SlotPosition slot) override;
    boost::asio::awaitable<StoreResult<void>> delete_by_user(const UserId& user_id) override;
    boost::asio::awaitable<StoreResult<std::optional<SlotPosition>>> find_free_slot() override;
    boost::asio::awaitable<StoreResult<std::size_t>> count() override;
    // The document rewritten in place over its revision, so that it never goes missing.
    boost::asio::awaitable<StoreResult<void>> replace_copy(const UserId& user_id, Bytes copy) override;
    // Kept in the database's `_local/zelvo-tamsor-slots` document, rewritten at each change.
    boost::asio::awaitable<StoreResult<void>> note_revisions(
        std::vector<std::pair<UserId, std::string>> held) override;

    CouchDbStorage(std::unique_ptr<couchdb::CouchClient> client, std::string db);

private:
    boost::asio::awaitable<StoreResult<void>> remove(const UserId& user_id);
    // The revisions of mapped people from the `_local` document; an unreadable one is logged and
    // left for the next write to replace.
    boost::asio::awaitable<void> load_revisions();
    // The revision of `user_id`'s document as last read or written here; empty when unknown.
    std::string doc_revision(const UserId& user_id) const;
    void keep_doc_revision(const UserId& user_id, std::string_view rev);

    std::unique_ptr<couchdb::CouchClient> client;
    std::string base_url;
    std::string db;
    couchdb::LocalDocument held;
    // Read and changed by tasks of the one event loop; each change is made whole between two
    // suspension points.
    Cache cache;
    SlotRevisions doc_revs;
};

}  // namespace tamsor::storage
