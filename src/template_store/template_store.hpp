// The installation-wide template store as the dispatcher sees it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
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
    bool operator==(const StoredTemplate&) const = default;
};

using WantBytes = std::function<bool(const UserId&)>;

class TemplateStore {
public:
    virtual ~TemplateStore() = default;
    virtual boost::asio::awaitable<TemplateResult<std::optional<Bytes>>> get(
        const UserId& user_id) = 0;
    virtual boost::asio::awaitable<TemplateResult<void>> save(const UserId& user_id,
                                                              const Bytes& bytes) = 0;
    // Every enabled template. Only the users `want_bytes` names come with their bytes (an empty
    // function names everyone); the others come with their user id and no bytes, which keeps a
    // list of thousands small when the caller needs only a few of them.
    virtual boost::asio::awaitable<TemplateResult<std::vector<StoredTemplate>>> list(
        const WantBytes& want_bytes) = 0;
    virtual boost::asio::awaitable<TemplateResult<bool>> has_documents() = 0;
};

}  // namespace tamsor::template_store
