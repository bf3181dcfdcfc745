// What every CouchDB component shares: the HTTP client, URL forms and document-id encoding, the
// request patterns with their accepted statuses, and strict reading of response bodies.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "couchdb/error.hpp"

namespace tamsor::couchdb {

// ---------------------------------------------------------------------------------------------
// URL forms (pure)

// Document ids and revisions: unreserved ASCII bytes as they are, every other byte as %XX.
std::string percent_encode(std::string_view text);

// The configured URL without any trailing '/'.
std::string trim_base_url(std::string_view url);

// Request targets relative to the base URL; database names go in unencoded.
std::string database_path(std::string_view db);
std::string document_path(std::string_view db, std::string_view id);
std::string delete_path(std::string_view db, std::string_view id, std::string_view rev);
std::string find_path(std::string_view db);

// Whether a request only reads: GET and HEAD, and a POST to an endpoint that takes its question
// as a body (`_find`, `_all_docs`, `_bulk_get`, a view, ...). Sending a read twice changes
// nothing; a write whose answer was lost may have been applied.
bool is_read_request(boost::beast::http::verb method, std::string_view target);

// ---------------------------------------------------------------------------------------------
// HTTP client

struct HttpResponse {
    unsigned status = 0;
    std::string body;
    // Set when the status line and headers arrived but the body could not be read whole.
    std::optional<std::string> body_error;
    std::string set_cookie;  // the `Set-Cookie` header, when the server sent one

    bool success() const { return status >= 200 && status <= 299; }
    // The body as failure text: empty when it could not be read.
    std::string text() const { return body_error ? std::string() : body; }
};

// A CouchDB that stops answering (a frozen server, a half-open connection after a network cut)
// or a name server that does not answer must not hold a request, and whoever waits on it, for
// ever.
inline constexpr std::chrono::seconds DEFAULT_REQUEST_TIMEOUT{30};

// One client per component. Credentials come from the URL's user-info and go out pre-emptively
// as basic authentication on every request; they never appear in the request line, a log line
// or an error text. Idle keep-alive connections are kept for the next request; concurrent
// requests each get a connection of their own.
class CouchClient {
public:
    struct Options {
        // Overall limit per request (name resolution, connect, send, receive), reported as
        // "operation timed out"; none waits as long as the connection allows.
        std::optional<std::chrono::steady_clock::duration> timeout = DEFAULT_REQUEST_TIMEOUT;
        std::size_t max_idle_connections = 2;

        // Turns the host and port into addresses: calls `done` once, on `executor`, with the
        // addresses or the failure, however late. Empty: the system's resolver. A request that
        // reaches its time limit first stops waiting and leaves the answer to nobody.
        using ResolveDone = std::function<void(boost::system::error_code,
                                               std::vector<boost::asio::ip::tcp::endpoint>)>;
        using Resolve =
            std::function<void(const boost::asio::any_io_executor& executor,
                               const std::string& host, const std::string& port, ResolveDone done)>;
        Resolve resolve;
    };

    // Fails when the URL cannot be parsed or names a scheme other than http or https.
    static std::expected<std::unique_ptr<CouchClient>, std::string> create(std::string_view base_url,
                                                                           Options options);
    static std::expected<std::unique_ptr<CouchClient>, std::string> create(
        std::string_view base_url) {
        return create(base_url, Options{});
    }

    ~CouchClient();
    CouchClient(const CouchClient&) = delete;
    CouchClient& operator=(const CouchClient&) = delete;

    // The trimmed base URL, credentials included: never log it, use display_url.
    const std::string& base_url() const;
    // base URL + target without user-info, for logs and error texts.
    std::string display_url(std::string_view target) const;

    // `target` is appended to the base URL's path as it is. A JSON body is sent with the content
    // type "application/json". Any status is a response; transport failures (and time-outs)
    // are the error text. A kept connection is checked before use and dropped when the server
    // has closed it. Only a read (`is_read_request`) that still finds its kept connection closed
    // under it, before any byte of an answer, is sent again, once, on a new one: a write whose
    // answer was lost may have been applied, so it is its caller's error, never sent twice.
    boost::asio::awaitable<std::expected<HttpResponse, std::string>> request(
        boost::beast::http::verb method, std::string target,
        std::optional<std::string> json_body = std::nullopt);

    struct Impl;  // defined, and used, in client.cpp only

private:
    explicit CouchClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------------
// Reading response bodies

// "error decoding response body: ..." — the client's text for a body that is not the expected
// JSON.
std::string decoding_error(const json::Error& error);
// "error reading response body: ..." — the body of an accepted answer could not be read whole.
std::string body_read_error(std::string_view reason);

// One JSON value for a document type: a member of `named` that occurs twice at the top level
// makes the body unreadable; repeats of other members keep the last one.
json::Result<json::Json> parse_document(std::string_view body,
                                        std::span<const std::string_view> named);
inline json::Result<json::Json> parse_document(std::string_view body,
                                               std::initializer_list<std::string_view> named) {
    return parse_document(body, std::span<const std::string_view>(named.begin(), named.size()));
}

// ---------------------------------------------------------------------------------------------
// Request patterns

// For error types that hold text: the client's own text for `Http`, the message otherwise.
std::string backend_text(const CouchDbError& error);
CouchDbError unexpected_status(const HttpResponse& response);
// "CouchDB returned {status}: {body}"
std::string status_failure_text(const HttpResponse& response);

template <class T>
using CouchResult = std::expected<T, CouchDbError>;

// PUT base/db: 201 or 412.
boost::asio::awaitable<CouchResult<void>> ensure_database(CouchClient& client, std::string_view db);
// GET base/db/enc(id): 200 gives the body, 404 nothing.
boost::asio::awaitable<CouchResult<std::optional<std::string>>> read_document(CouchClient& client,
                                                                              std::string_view db,
                                                                              std::string_view id);
// The revision a write's answer names ({"ok":true,"id":..,"rev":..}); empty when it names none.
std::string written_revision(std::string_view answer);
// PUT base/db/enc(id): 201 or 202; the document's new revision.
boost::asio::awaitable<CouchResult<std::string>> write_document(CouchClient& client, std::string_view db,
                                                                std::string_view id, std::string body);
// POST base/db/_find: any 2xx gives the body, not yet parsed.
boost::asio::awaitable<CouchResult<std::string>> query(CouchClient& client, std::string_view db,
                                                       std::string body);
// DELETE ?rev=: absence is success. With `known_rev`, one request while it is still current;
// without it, or when it is stale (409), the revision is read first.
boost::asio::awaitable<CouchResult<void>> delete_document(CouchClient& client, std::string_view db,
                                                          std::string_view id, std::string_view known_rev = {});

// One `_local` document of a database: this board's own state, never replicated, and never seen
// by `_all_docs`, `_find` or the change feed, so readers of the database's documents never meet
// it. Its revision is kept between writes, so that a write is one request.
class LocalDocument {
public:
    LocalDocument(CouchClient& client, std::string db, std::string name);
    // The document's body (with `_id` and `_rev`); nothing when it does not exist.
    boost::asio::awaitable<CouchResult<std::optional<json::Json>>> read();
    // Replaces the body (`_id` and `_rev` are set here). A revision that went stale (another
    // writer) is read again once.
    boost::asio::awaitable<CouchResult<void>> write(json::Json body);
    std::string path() const;

private:
    boost::asio::awaitable<CouchResult<HttpResponse>> put(json::Json body);

    CouchClient& client;
    std::string db;
    std::string name;
    std::optional<std::string> rev;
};

}  // namespace tamsor::couchdb
