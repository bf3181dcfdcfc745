/*
 * Answers the resolver questions from CouchDB documents: normal mode reads a user document by its
 * id, vamo mode reads a credential document whose id is contract::badge. Single reads go through
 * read_doc, which turns a failed request or an unreadable document into a Backend error and a
 * missing document into an empty optional, so each caller decides what absence means. Bulk checks
 * post the ids to `_all_docs` in batches and pass each row's document to a DocumentJudge, the same
 * judgement enabled_in applies to a document already in hand. In vamo mode admission also depends
 * on the contract given to set_contract.
 */
#include "resolver/couchdb.hpp"

#include <array>

#include "common/log.hpp"

namespace tamsor::resolver {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tamsor::resolver::couchdb";
// The texts InputMismatch carries, naming the input each mode takes.
constexpr std::string_view kNormalInput = "user_id (normal mode)";
constexpr std::string_view kVamoInput = "badge+contract (vamo mode)";
// Member names handed to parse_document with each read, one list per document type.
constexpr std::array<std::string_view, 4> kUserMembers{"_id", "name", "enabled", "status"};
constexpr std::array<std::string_view, 6> kCredentialMembers{"_id",   "user_id",  "user_name",
                                                             "badge", "contract", "enabled"};

// Wraps a message as a Backend resolver error; the overload below first renders a CouchDB error as
// text with backend_text.
std::unexpected<UserResolverError> backend(std::string error) {
    return std::unexpected(UserResolverError{UserResolverError::Backend{std::move(error)}});
}
std::unexpected<UserResolverError> backend(const couchdb::CouchDbError& error) {
    return backend(couchdb::backend_text(error));
}
std::unexpected<UserResolverError> mismatch(std::string_view expected) {
    return std::unexpected(
        UserResolverError{UserResolverError::InputMismatch{std::string(expected)}});
}

// GET db/enc(id), read as a document type with `reader`; nothing when absent.
template <class Doc, class Reader>
asio::awaitable<ResolverResult<std::optional<Doc>>> read_doc(
    couchdb::CouchClient& client, std::string_view db, std::string_view id,
    std::span<const std::string_view> named, Reader reader) {
    // Three outcomes: a failed request becomes Backend, a missing document an empty optional, and
    // a present one is parsed and then read by `reader`. Parse and read failures both become
    // Backend with decoding_error's text, so a malformed document is never reported as not found.
    auto body = co_await couchdb::read_document(client, db, id);
    if (!body) co_return backend(body.error());
    if (!*body) co_return std::optional<Doc>{};
    auto parsed = couchdb::parse_document(**body, named);
    if (!parsed) co_return backend(couchdb::decoding_error(parsed.error()));
    auto doc = reader(*parsed);
    if (!doc) co_return backend(couchdb::decoding_error(doc.error()));
    co_return std::optional<Doc>{std::move(*doc)};
}

// Any JSON value, handed back whole; nothing when absent.
asio::awaitable<ResolverResult<std::optional<json::Json>>> read_raw(couchdb::CouchClient& client,
                                                                   std::string_view db,
                                                                   std::string_view id) {
    auto body = co_await couchdb::read_document(client, db, id);
    if (!body) co_return backend(body.error());
    if (!*body) co_return std::optional<json::Json>{};
    auto parsed = couchdb::parse_document(**body, {});
    if (!parsed) co_return backend(couchdb::decoding_error(parsed.error()));
    co_return std::optional<json::Json>{std::move(*parsed)};
}

// Builds a resolver of either mode over a new client for base_url; a base URL the client rejects
// becomes a Backend error and no resolver is made.
template <class Resolver>
std::expected<std::shared_ptr<Resolver>, UserResolverError> make(std::string_view base_url,
                                                                std::string db) {
    auto client = couchdb::CouchClient::create(base_url);
    if (!client) return backend(client.error());
    return std::make_shared<Resolver>(std::move(*client), std::move(db));
}

}  // namespace

json::Result<UserDoc> read_user_doc(const json::Json& value) {
    auto obj = json::as_object(value, "struct UserDoc");
    if (!obj) return std::unexpected(obj.error());
    // The reader does not stop at a failure, so every member is attempted and its error is checked
    // once at the end. Only `_id` is required; a missing `enabled` counts as true, so a document
    // without it admits its person.
    json::DocReader r(**obj);
    UserDoc doc;
    doc.id = r.req_string("_id");
    doc.name = r.opt_string("name");
    doc.enabled = r.opt_bool("enabled").value_or(true);
    doc.status = r.opt_string("status");
    if (auto e = r.error()) return std::unexpected(*e);
    return doc;
}

json::Result<CredentialDoc> read_credential_doc(const json::Json& value) {
    auto obj = json::as_object(value, "struct CredentialDoc");
    if (!obj) return std::unexpected(obj.error());
    json::DocReader r(**obj);
    CredentialDoc doc;
    doc.id = r.req_string("_id");
    doc.user_id = r.opt_string("user_id");
    doc.user_name = r.opt_string("user_name");
    // Unlike the user document, badge and contract are required here; user_id and user_name may be
    // absent, and `enabled` again defaults to true.
    doc.badge = r.req_string("badge");
    doc.contract = r.req_string("contract");
    doc.enabled = r.opt_bool("enabled").value_or(true);
    if (auto e = r.error()) return std::unexpected(*e);
    return doc;
}

std::string credential_id(std::string_view contract, std::string_view badge) {
    std::string id(contract);
    id.append("::").append(badge);
    return id;
}

std::string_view contract_of(std::string_view user_id) {
    // find gives npos when there is no "::", and substr(0, npos) keeps the whole id: "K1::0042"
    // gives "K1", "walkin" gives "walkin", and "::0042" gives an empty contract.
    return user_id.substr(0, user_id.find("::"));
}

// ---------------------------------------------------------------------------------------------
// Normal mode

NormalResolver::NormalResolver(std::unique_ptr<couchdb::CouchClient> client_, std::string db_)
    : client(std::move(client_)), base_url(client->base_url()), db(std::move(db_)) {}

std::expected<std::shared_ptr<NormalResolver>, UserResolverError> NormalResolver::create(
    std::string_view base_url, std::string users_db) {
    return make<NormalResolver>(base_url, std::move(users_db));
}

asio::awaitable<ResolverResult<std::optional<UserDoc>>> NormalResolver::read_user(
    const UserId& user_id) {
    co_return co_await read_doc<UserDoc>(*client, db, user_id, kUserMembers, read_user_doc);
}

asio::awaitable<ResolverResult<ResolvedUser>> NormalResolver::resolve(ResolverInput input) {
    // A BadgeInput in normal mode is a mismatch of configuration, reported without any request.
    const UserId* user_id = std::get_if<UserId>(&input);
    if (!user_id) co_return mismatch(kNormalInput);
    auto doc = co_await read_user(*user_id);
    // Backend failures pass through unchanged; a missing document becomes UserNotFound and a
    // disabled or soft-deleted one UserDisabled, both errors rather than answers.
    if (!doc) co_return std::unexpected(std::move(doc.error()));
    if (!*doc)
        co_return std::unexpected(UserResolverError{UserResolverError::UserNotFound{*user_id}});
    if ((*doc)->disabled()) {
        TLOG_DEBUG(kTarget, "user is disabled/soft-deleted", log::kv("user_id", *user_id));
        co_return std::unexpected(UserResolverError{UserResolverError::UserDisabled{*user_id}});
    }
    TLOG_DEBUG(kTarget, "resolved user from users DB", log::kv("user_id", *user_id));
    co_return ResolvedUser{std::move((*doc)->id), std::move((*doc)->name), std::nullopt,
                           std::nullopt};
}

asio::awaitable<ResolverResult<bool>> NormalResolver::is_enabled(const UserId& user_id) {
    auto doc = co_await read_user(user_id);
    if (!doc) co_return std::unexpected(std::move(doc.error()));
    // Unlike resolve, a missing person is the answer false rather than an error; only a failed or
    // unreadable read is an error.
    co_return *doc && !(*doc)->disabled();
}

std::expected<std::vector<ResolverResult<bool>>, std::string> read_enabled_rows(
    std::string_view body, std::span<const UserId> asked, const DocumentJudge& judge) {
    auto parsed = json::parse(body);
    if (!parsed) return std::unexpected(couchdb::decoding_error(parsed.error()));
    // Any shape problem fails the whole answer: `rows` must be an array with exactly one row per
    // key asked, and row i must carry key asked[i]. Example: asking [a, b] and getting rows keyed
    // [b, a] is refused as out of order, not matched by key.
    auto rows = parsed->is_object() ? parsed->find("rows") : parsed->end();
    if (rows == parsed->end() || !rows->is_array() || rows->size() != asked.size())
        return std::unexpected(std::string("error decoding response body: `rows` does not answer every key"));
    std::vector<ResolverResult<bool>> answers;
    answers.reserve(asked.size());
    // One default value, shared by every row without a `doc` member, handed to the judge as the
    // document of an absent or deleted person.
    static const json::Json absent;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        const json::Json& row = (*rows)[i];
        auto key = row.is_object() ? row.find("key") : row.end();
        if (key == row.end() || !key->is_string() || key->get<std::string>() != asked[i])
            return std::unexpected(std::string("error decoding response body: rows out of order"));
        // A row without a document: never written, or deleted.
        auto doc = row.find("doc");
        answers.push_back(judge(asked[i], doc == row.end() ? absent : *doc));
    }
    return answers;
}

ResolverResult<bool> user_enabled_in(const json::Json& doc) {
    // No document is a plain false; a document present but unreadable is a Backend error, not
    // false.
    if (doc.is_null()) return false;
    auto user = read_user_doc(doc);
    if (!user) return backend(couchdb::decoding_error(user.error()));
    return !user->disabled();
}

ResolverResult<bool> credential_enabled_in(const std::optional<std::string>& contract,
                                           const UserId& user_id, const json::Json& doc) {
    // The contract test runs first and needs no document: with "K1" configured, "K2::0042" is
    // false even when its credential is enabled or unreadable. Without a configured contract every
    // id passes this test.
    if (contract && contract_of(user_id) != *contract) return false;
    if (doc.is_null()) return false;
    auto credential = read_credential_doc(doc);
    if (!credential) return backend(couchdb::decoding_error(credential.error()));
    return credential->enabled;
}

namespace {

// `judge` over the documents of `user_ids`, one `_all_docs` request per ENABLED_BATCH people.
asio::awaitable<std::vector<ResolverResult<bool>>> bulk_enabled(couchdb::CouchClient& client,
                                                                std::string_view db,
                                                                std::span<const UserId> user_ids,
                                                                const DocumentJudge& judge) {
    std::vector<ResolverResult<bool>> answers;
    answers.reserve(user_ids.size());
    // Batches are ENABLED_BATCH ids long except the last: 2500 ids make requests for ids 0–999,
    // 1000–1999 and 2000–2499. Answers are appended in the same order, so answer i belongs to
    // user_ids[i].
    for (std::size_t start = 0; start < user_ids.size(); start += ENABLED_BATCH) {
        auto batch = user_ids.subspan(start, std::min(ENABLED_BATCH, user_ids.size() - start));
        // The body is {"keys": [...]}; include_docs=true asks `_all_docs` to put each document
        // inside its row.
        json::Json keys = json::Json::array();
        for (const auto& id : batch) keys.push_back(id);
        json::Json request_body = json::Json::object();
        request_body["keys"] = std::move(keys);
        auto response = co_await client.request(boost::beast::http::verb::post,
                                                couchdb::database_path(db) + "/_all_docs?include_docs=true",
                                                json::dump(request_body));
        // Either one answer per id of the batch or the single text that fails them all; each
        // branch below fills it once.
        std::expected<std::vector<ResolverResult<bool>>, std::string> read;
        if (!response) {
            read = std::unexpected(std::move(response.error()));
        } else if (response->status == 404) {  // no database: nobody, as for one person
            read.emplace();
            for (const auto& id : batch) read->push_back(judge(id, json::Json()));
        } else if (!response->success()) {
            read = std::unexpected(couchdb::status_failure_text(*response));
        } else if (response->body_error) {
            read = std::unexpected(couchdb::body_read_error(*response->body_error));
        } else {
            read = read_enabled_rows(response->body, batch, judge);
        }
        // The whole batch shares the request's fate, as each of its people would have alone.
        for (std::size_t i = 0; i < batch.size(); ++i)
            answers.push_back(read ? std::move((*read)[i]) : ResolverResult<bool>(backend(read.error())));
    }
    co_return answers;
}

}  // namespace

asio::awaitable<std::vector<ResolverResult<bool>>> NormalResolver::are_enabled(
    std::span<const UserId> user_ids) {
    co_return co_await bulk_enabled(*client, db, user_ids,
                                    [](const UserId&, const json::Json& doc) { return user_enabled_in(doc); });
}

// The bulk path's judgement applied to a document already in hand, without any request.
ResolverResult<bool> NormalResolver::enabled_in(const UserId&, const json::Json& doc) const {
    return user_enabled_in(doc);
}

asio::awaitable<ResolverResult<std::optional<json::Json>>> NormalResolver::fetch_user_doc(
    const UserId& user_id) {
    co_return co_await read_raw(*client, db, user_id);
}

// ---------------------------------------------------------------------------------------------
// Vamo mode

VamoResolver::VamoResolver(std::unique_ptr<couchdb::CouchClient> client_, std::string db_)
    : client(std::move(client_)), base_url(client->base_url()), db(std::move(db_)) {}

std::expected<std::shared_ptr<VamoResolver>, UserResolverError> VamoResolver::create(
    std::string_view base_url, std::string credentials_db) {
    return make<VamoResolver>(base_url, std::move(credentials_db));
}

asio::awaitable<ResolverResult<std::optional<CredentialDoc>>> VamoResolver::read_credential(
    std::string_view id) {
    co_return co_await read_doc<CredentialDoc>(*client, db, id, kCredentialMembers,
                                               read_credential_doc);
}

asio::awaitable<ResolverResult<ResolvedUser>> VamoResolver::resolve(ResolverInput input) {
    const BadgeInput* badge = std::get_if<BadgeInput>(&input);
    if (!badge) co_return mismatch(kVamoInput);
    // The document id is built from the input: contract "K1" and badge "0042" look up "K1::0042".
    auto doc = co_await read_credential(credential_id(badge->contract, badge->badge));
    if (!doc) co_return std::unexpected(std::move(doc.error()));
    if (!*doc)
        co_return std::unexpected(
            UserResolverError{UserResolverError::BadgeNotFound{badge->badge, badge->contract}});
    // Neither `enabled` nor the configured contract decides here: admission is is_enabled's.
    CredentialDoc& d = **doc;
    TLOG_DEBUG(kTarget, "resolved user from credentials DB", log::kv("credential_id", d.id),
               log::kv("badge", d.badge), log::kv("contract", d.contract));
    // The credential's id becomes the user id, so later is_enabled and contract_of calls receive
    // the contract::badge form.
    co_return ResolvedUser{std::move(d.id), std::move(d.user_name), std::move(d.badge),
                           std::move(d.contract)};
}

asio::awaitable<ResolverResult<bool>> VamoResolver::is_enabled(const UserId& user_id) {
    // The contract test runs before any request, so a credential of another contract costs no
    // read.
    if (contract && contract_of(user_id) != *contract) co_return false;
    auto doc = co_await read_credential(user_id);
    if (!doc) co_return std::unexpected(std::move(doc.error()));
    co_return *doc && (*doc)->enabled;
}

asio::awaitable<std::vector<ResolverResult<bool>>> VamoResolver::are_enabled(
    std::span<const UserId> user_ids) {
    // The lambda captures this and reads `contract` at each judgement, so it uses whatever
    // set_contract left before the call.
    co_return co_await bulk_enabled(*client, db, user_ids,
                                    [this](const UserId& user_id, const json::Json& doc) {
                                        return credential_enabled_in(contract, user_id, doc);
                                    });
}

ResolverResult<bool> VamoResolver::enabled_in(const UserId& user_id, const json::Json& doc) const {
    return credential_enabled_in(contract, user_id, doc);
}

asio::awaitable<ResolverResult<std::optional<json::Json>>> VamoResolver::fetch_user_doc(
    const UserId& user_id) {
    co_return co_await read_raw(*client, db, user_id);
}

}  // namespace tamsor::resolver
