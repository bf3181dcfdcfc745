// The installation-wide template store as the dispatcher sees it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "common/json.hpp"
#include "storage/enrollment_store.hpp"

namespace tamsor::template_store {

struct TemplateBackendError {
    std::string error;  // the HTTP client's error or "CouchDB returned {status}: {body}"
    std::string message() const { return "template store backend error: " + error; }
};

template <class T>
using TemplateResult = std::expected<T, TemplateBackendError>;

struct StoredTemplate {
    UserId user_id;
    Bytes bytes;
    std::string rev{};  // of the document it was read from; empty when the store cannot say
    bool operator==(const StoredTemplate&) const = default;
};

// A usable template and the revision of the document it came from (empty when unknown).
struct SharedTemplate {
    Bytes bytes;
    std::string rev;
    bool operator==(const SharedTemplate&) const = default;
};

// What a list keeps of one template: nothing (the caller took what it needed while asked), the
// user id alone, the document's revision too, or the template's bytes as well.
enum class Keep : std::uint8_t { Nothing, Id, Revision, Template };
// Asked with a document's user id, revision and template.
using WantBytes = std::function<Keep(const UserId&, const std::string& rev, const Bytes& bytes)>;

class TemplateStore {
public:
    virtual ~TemplateStore() = default;
    virtual boost::asio::awaitable<TemplateResult<std::optional<Bytes>>> get(
        const UserId& user_id) = 0;
    // The revision of the document written.
    virtual boost::asio::awaitable<TemplateResult<std::string>> save(const UserId& user_id,
                                                                     const Bytes& bytes) = 0;
    // Every enabled template, each kept as far as `want_bytes` says (an empty function keeps
    // everything): a list of thousands stays small when the caller needs only a few of them.
    virtual boost::asio::awaitable<TemplateResult<std::vector<StoredTemplate>>> list(
        const WantBytes& want_bytes) = 0;
    virtual boost::asio::awaitable<TemplateResult<bool>> has_documents() = 0;
    // `get` of several people in one read, the answers in the order asked. This default asks
    // one by one; a store that can read in bulk does.
    virtual boost::asio::awaitable<TemplateResult<std::vector<std::optional<SharedTemplate>>>>
    get_many(std::span<const UserId> user_ids) {
        std::vector<std::optional<SharedTemplate>> out;
        out.reserve(user_ids.size());
        for (const auto& user_id : user_ids) {
            auto one = co_await get(user_id);
            if (!one) co_return std::unexpected(std::move(one.error()));
            if (*one)
                out.push_back(SharedTemplate{std::move(**one), std::string()});
            else
                out.emplace_back();
        }
        co_return out;
    }
    // `get` answered from the person's document as a change feed delivered it (null when
    // deleted), without asking anyone.
    virtual std::optional<SharedTemplate> template_of(const json::Json& doc) const = 0;
};

}  // namespace tamsor::template_store
