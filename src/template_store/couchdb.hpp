// The template store on CouchDB: one document per person in the shared templates database,
// written by this service as "raw" and read in every layout older writers left behind.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/json.hpp"
#include "couchdb/client.hpp"
#include "template_store/template_store.hpp"

namespace tamsor::template_store {

inline constexpr std::size_t LIST_LIMIT = 10000;
// Documents per page of the template list: about 0.2 MB of answer, a millisecond or two of
// parsing on the board. The answer is held whole while it is read, at the moment the start-up
// audit holds the most; a larger page adds to the process's peak what it saves in requests.
inline constexpr std::size_t LIST_PAGE = 250;

struct TemplateDoc {
    std::string id;                  // `_id`, the user id
    std::optional<std::string> rev;  // `_rev`
    std::string template_b64;        // `template`
    std::optional<std::string> format;
    bool enabled = true;
    bool operator==(const TemplateDoc&) const = default;
};

json::Result<TemplateDoc> read_template_doc(const json::Json& value);
// Members in the fixed order `_id`, `_rev`, `template`, `format`, `enabled`; absent ones left
// out.
std::string write_template_doc(const TemplateDoc& doc);

// What decoding one document has to say: a refusal (warning) or a legacy decode (debug).
struct DecodeNote {
    enum class Kind { InvalidBase64, WrongRawSize, UnknownFormat, UnreadablePickle, LegacyPickle };
    Kind kind;
    std::string id;
    std::size_t len = 0;  // WrongRawSize, UnreadablePickle
    std::string format;   // UnknownFormat
};
void log_note(const DecodeNote& note);

// The template bytes of a document, or nothing; `note` receives what is to be logged.
std::optional<Bytes> decode_template(const TemplateDoc& doc,
                                     const std::function<void(DecodeNote)>& note);
// The same, logging at once (each refusal as a warning).
std::optional<Bytes> decode_template(const TemplateDoc& doc);

// The request target of one page of the template list: `_all_docs` with the documents, ids in
// byte order, `limit` rows from the id `from` on (from the first when none).
std::string list_target(std::string_view db, const std::optional<std::string>& from,
                        std::size_t limit);
// The `_find` body of `has_documents`.
std::string presence_query();

class CouchDbTemplateStore final : public TemplateStore {
public:
    // Builds the client and creates the database if needed.
    static boost::asio::awaitable<TemplateResult<std::shared_ptr<CouchDbTemplateStore>>> connect(
        std::string_view base_url, std::string db);

    boost::asio::awaitable<TemplateResult<std::optional<Bytes>>> get(
        const UserId& user_id) override;
    boost::asio::awaitable<TemplateResult<std::string>> save(const UserId& user_id,
                                                             const Bytes& bytes) override;
    boost::asio::awaitable<TemplateResult<std::vector<StoredTemplate>>> list(
        const WantBytes& want_bytes) override;
    boost::asio::awaitable<TemplateResult<bool>> has_documents() override;
    // One `_all_docs` request with the keys asked.
    boost::asio::awaitable<TemplateResult<std::vector<std::optional<SharedTemplate>>>> get_many(
        std::span<const UserId> user_ids) override;
    std::optional<SharedTemplate> template_of(const json::Json& doc) const override;

    CouchDbTemplateStore(std::unique_ptr<couchdb::CouchClient> client, std::string db);

    // Documents per page of `list` (at least 1); LIST_PAGE unless a test wants page boundaries
    // among a handful of documents.
    void set_list_page(std::size_t documents) { list_page = std::max<std::size_t>(documents, 1); }

private:
    // The current document, read whole; nothing when absent.
    boost::asio::awaitable<TemplateResult<std::optional<TemplateDoc>>> read(const UserId& user_id);

    std::unique_ptr<couchdb::CouchClient> client;
    std::string base_url;
    std::string db;
    std::size_t list_page = LIST_PAGE;
};

}  // namespace tamsor::template_store
