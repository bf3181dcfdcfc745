// A real CouchDB-compatible server (pouchdb-server, in memory) for integration tests: started
// once per test executable on a free 127.0.0.1 port with an admin user, so that every request
// carries basic authentication; stopped when the executable ends.
#pragma once

#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "common/json.hpp"

namespace tamsor::test {

struct SimpleResponse {
    unsigned status = 0;
    std::string body;
};

// One blocking HTTP/1.1 exchange on a fresh connection to 127.0.0.1; `basic` is "user:password".
// Throws on transport failure (tests only).
SimpleResponse http_call(std::uint16_t port, boost::beast::http::verb method, std::string target,
                         std::optional<std::string> json_body = std::nullopt,
                         std::optional<std::string> basic = std::nullopt,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

class PouchDbServer {
public:
    static constexpr std::string_view ADMIN = "admin";
    // Holds characters that must be percent-encoded in a URL's user-info.
    static constexpr std::string_view PASSWORD = "s3cr:t@x%";

    // The executable's server, started on first use. Check `error()` before use.
    static PouchDbServer& shared();
    // A second server that keeps its databases on disk, so that it can be stopped and started
    // again (`restart`) with everything in place.
    static PouchDbServer& persistent();

    ~PouchDbServer();
    PouchDbServer(const PouchDbServer&) = delete;
    PouchDbServer& operator=(const PouchDbServer&) = delete;

    // Empty when the server runs; otherwise why it does not.
    const std::string& error() const { return error_; }
    std::uint16_t port() const { return port_; }
    // The server process, for tests that freeze it (SIGSTOP / SIGCONT).
    pid_t pid() const { return pid_; }
    // http://admin:<encoded password>@127.0.0.1:<port>
    std::string base_url() const;

    // A database name no other test of this executable uses.
    std::string unique_db(std::string_view prefix);

    // Authenticated requests for seeding and inspecting databases behind the code under test.
    SimpleResponse call(boost::beast::http::verb method, std::string target,
                        std::optional<std::string> json_body = std::nullopt) const;
    void create_db(std::string_view db) const;
    // persistent() only: stops the server, waits `down`, starts it again on the same port.
    void restart(std::chrono::milliseconds down);
    // PUT a document; returns its new revision (throws unless 201/202).
    std::string put_doc(std::string_view db, std::string_view id, const json::Json& doc) const;
    std::optional<json::Json> get_doc(std::string_view db, std::string_view id) const;
    // `_bulk_docs` in batches; throws when any batch is refused.
    void bulk_docs(std::string_view db, const std::vector<json::Json>& docs) const;
    std::vector<std::string> all_doc_ids(std::string_view db) const;

private:
    explicit PouchDbServer(bool in_memory);
    void start();
    void launch(bool create_admin);
    void stop_process();
    void stop();

    bool in_memory_ = true;
    std::string error_;
    std::string scratch_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    int next_db_ = 0;
};

// The URL path form of a document id as the tests address it (percent-encoded bytes).
std::string encode_id(std::string_view id);

}  // namespace tamsor::test
