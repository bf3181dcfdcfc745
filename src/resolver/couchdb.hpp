// The resolvers of both modes on CouchDB: users by id (normal mode), badge credentials within a
// contract (vamo mode). Every answer is read fresh; nothing is cached.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "resolver/user_resolver.hpp"
#include "couchdb/client.hpp"

namespace tamsor::resolver {

// A person of the users database.
struct UserDoc {
    std::string id;  // `_id`
    std::optional<std::string> name;
    bool enabled = true;
    std::optional<std::string> status;

    // Disabled, or soft-deleted with the status "deleted".
    bool disabled() const { return !enabled || status == "deleted"; }
    bool operator==(const UserDoc&) const = default;
};

// A badge credential of the credentials database; its id is contract::badge.
struct CredentialDoc {
    std::string id;  // `_id`
    std::optional<std::string> user_id;
    std::optional<std::string> user_name;
    std::string badge;
    std::string contract;
    bool enabled = true;
    bool operator==(const CredentialDoc&) const = default;
};

json::Result<UserDoc> read_user_doc(const json::Json& value);
json::Result<CredentialDoc> read_credential_doc(const json::Json& value);

// "C7::B9": the contract, two colons, the badge.
std::string credential_id(std::string_view contract, std::string_view badge);
// The part of a credential id before its first "::" (the whole id without one).
std::string_view contract_of(std::string_view user_id);

// People per bulk enabled check: about 40 KB of keys and a few hundred KB of answer.
inline constexpr std::size_t ENABLED_BATCH = 1000;

// Whether a person's document admits them; the document is null when absent or deleted.
using DocumentJudge = std::function<ResolverResult<bool>(const UserId&, const json::Json&)>;
// A user document admits its person unless disabled or soft-deleted; no document admits nobody.
ResolverResult<bool> user_enabled_in(const json::Json& doc);
// A credential admits its holder when enabled and, with a contract configured, of that contract.
ResolverResult<bool> credential_enabled_in(const std::optional<std::string>& contract,
                                           const UserId& user_id, const json::Json& doc);

// The `is_enabled` answers in an `_all_docs` answer (include_docs) to the keys asked, in their
// order, each row's document (null for a row without one: absent, deleted) read by `judge`.
// The error says why the answer as a whole cannot be read.
std::expected<std::vector<ResolverResult<bool>>, std::string> read_enabled_rows(
    std::string_view body, std::span<const UserId> asked, const DocumentJudge& judge);

class NormalResolver final : public UserResolver {
public:
    static std::expected<std::shared_ptr<NormalResolver>, UserResolverError> create(
        std::string_view base_url, std::string users_db);

    boost::asio::awaitable<ResolverResult<ResolvedUser>> resolve(ResolverInput input) override;
    boost::asio::awaitable<ResolverResult<bool>> is_enabled(const UserId& user_id) override;
    // One `_all_docs` request per ENABLED_BATCH people, each answered as `is_enabled` would.
    boost::asio::awaitable<std::vector<ResolverResult<bool>>> are_enabled(
        std::span<const UserId> user_ids) override;
    boost::asio::awaitable<ResolverResult<std::optional<json::Json>>> fetch_user_doc(
        const UserId& user_id) override;
    ResolverResult<bool> enabled_in(const UserId& user_id, const json::Json& doc) const override;

    NormalResolver(std::unique_ptr<couchdb::CouchClient> client, std::string db);

private:
    // The person's document, or nothing when it does not exist.
    boost::asio::awaitable<ResolverResult<std::optional<UserDoc>>> read_user(const UserId& user_id);

    std::unique_ptr<couchdb::CouchClient> client;
    std::string base_url;
    std::string db;
};

class VamoResolver final : public UserResolver {
public:
    static std::expected<std::shared_ptr<VamoResolver>, UserResolverError> create(
        std::string_view base_url, std::string credentials_db);

    // Set once at start-up, before the resolver is handed to the dispatcher.
    void set_contract(std::optional<std::string> contract_) { contract = std::move(contract_); }
    const std::optional<std::string>& configured_contract() const { return contract; }

    boost::asio::awaitable<ResolverResult<ResolvedUser>> resolve(ResolverInput input) override;
    boost::asio::awaitable<ResolverResult<bool>> is_enabled(const UserId& user_id) override;
    // One `_all_docs` request per ENABLED_BATCH credentials, each answered as `is_enabled` would.
    boost::asio::awaitable<std::vector<ResolverResult<bool>>> are_enabled(
        std::span<const UserId> user_ids) override;
    boost::asio::awaitable<ResolverResult<std::optional<json::Json>>> fetch_user_doc(
        const UserId& user_id) override;
    ResolverResult<bool> enabled_in(const UserId& user_id, const json::Json& doc) const override;

    VamoResolver(std::unique_ptr<couchdb::CouchClient> client, std::string db);

private:
    boost::asio::awaitable<ResolverResult<std::optional<CredentialDoc>>> read_credential(
        std::string_view id);

    std::unique_ptr<couchdb::CouchClient> client;
    std::string base_url;
    std::string db;
    std::optional<std::string> contract;
};

}  // namespace tamsor::resolver
