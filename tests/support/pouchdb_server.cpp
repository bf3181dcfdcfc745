/*
 * Starts a pouchdb-server child process on a free loopback port, waits until it answers and
 * creates the admin user, then offers blocking, authenticated HTTP helpers for seeding and reading
 * databases. Every request goes through http_call, which opens one fresh connection per exchange;
 * call adds the admin credentials to it. shared() and persistent() each build one function-local
 * static instance. Its constructor runs start (scratch directory, port, launch) and stores any
 * failure in error_ instead of throwing, and its destructor runs stop at program exit. restart
 * relaunches with the same scratch directory and port and does not create the admin again.
 */
#include "support/pouchdb_server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "common/base64.hpp"

namespace tamsor::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

SimpleResponse http_call(std::uint16_t port, http::verb method, std::string target,
                         std::optional<std::string> json_body, std::optional<std::string> basic,
                         std::chrono::milliseconds timeout) {
    // Each call builds its own io_context and stream, so it blocks only the calling thread and
    // shares no executor with the code under test.
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(timeout);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // 11 is beast's encoding of HTTP/1.1.
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
    if (basic) {
        // `basic` holds "user:password"; its raw bytes are base64-encoded after the "Basic "
        // prefix.
        req.set(http::field::authorization,
                "Basic " + base64::encode(std::span(
                               reinterpret_cast<const std::uint8_t*>(basic->data()), basic->size())));
    }
    if (json_body) {
        req.set(http::field::content_type, "application/json");
        req.body() = std::move(*json_body);
    }
    // The connection is not reused, since every call opens a new one and shuts it down after the
    // answer.
    req.keep_alive(false);
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // boost::none lifts the parser's default body size limit, so large answers such as a full
    // _all_docs are read completely.
    parser.body_limit(boost::none);
    http::read(stream, buffer, parser);
    beast::error_code ignored;
    // Shutdown errors are ignored because the whole response has already been read.
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    return {parser.get().result_int(), std::move(parser.get().body())};
}

// Keeps letters, digits and - . _ ~ and writes every other byte as % plus two upper-case hex
// digits. It works byte by byte, so "a/b" becomes "a%2Fb" and the two UTF-8 bytes of "é" become
// "%C3%A9".
std::string encode_id(std::string_view id) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : id) {
        // The cast to unsigned keeps bytes above 0x7F non-negative, so b >> 4 and b & 15 always
        // index within kHex.
        auto b = static_cast<unsigned char>(ch);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' || b == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 15]);
        }
    }
    return out;
}

namespace {

// Binding to port 0 lets the OS pick a free port; the acceptor closes on return, freeing that port
// for the server to bind.
std::uint16_t free_port() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

std::string server_path() {
    // A non-empty TAMSOR_POUCHDB_SERVER names the executable directly. Otherwise it is looked up
    // under TAMSOR_CACHE or, without that, under $HOME/.cache.
    if (const char* env = std::getenv("TAMSOR_POUCHDB_SERVER"); env && *env) return env;
    const char* cache = std::getenv("TAMSOR_CACHE");
    std::string base = cache && *cache ? std::string(cache)
                                       : std::string(std::getenv("HOME") ? std::getenv("HOME") : "") +
                                             "/.cache/zelvo-tamsor";
    return base + "/pouchdb/node_modules/.bin/pouchdb-server";
}

}  // namespace

PouchDbServer& PouchDbServer::shared() {
    // Built on the first call and destroyed at program exit, when the destructor stops the process
    // and removes its scratch directory.
    static PouchDbServer server(true);
    return server;
}

PouchDbServer& PouchDbServer::persistent() {
    static PouchDbServer server(false);
    return server;
}

void PouchDbServer::restart(std::chrono::milliseconds down) {
    // Only the process is stopped; scratch_ and port_ stay, so the relaunch finds the same data
    // directory, log and port.
    stop_process();
    std::this_thread::sleep_for(down);
    launch(false);  // the admin is kept in the server's config with the databases
}

PouchDbServer::PouchDbServer(bool in_memory) : in_memory_(in_memory) {
    try {
        // No failure escapes the constructor: the message goes to error_ and stop removes whatever
        // was already created, so callers check error() instead of catching.
        start();
    } catch (const std::exception& e) {
        error_ = e.what();
        stop();
    }
}

PouchDbServer::~PouchDbServer() { stop(); }

void PouchDbServer::start() {
    // The order matters: launch needs both scratch_ (working directory, log, data) and port_ to be
    // set before it forks.
    std::string exe = server_path();
    if (::access(exe.c_str(), X_OK) != 0)
        throw std::runtime_error("pouchdb-server not found at " + exe +
                                 " (run scripts/setup or set TAMSOR_POUCHDB_SERVER)");
    char dir_template[] = "/tmp/tamsor-pouchdb-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so dir_template holds the created path afterwards.
    if (!::mkdtemp(dir_template)) throw std::runtime_error("mkdtemp failed");
    scratch_ = dir_template;
    port_ = free_port();
    launch(true);
}

void PouchDbServer::launch(bool create_admin) {
    std::string exe = server_path();
    std::string port_text = std::to_string(port_);
    std::string log_path = scratch_ + "/server.log";

    // The parent's pid is taken before fork so the child can tell whether the parent already died
    // before the death signal was armed.
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // The server dies with the test executable, even when that is killed.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent exited between fork and prctl, no death signal would ever come, so the
        // child gives up at once.
        if (::getppid() != parent) ::_exit(127);
        ::setpgid(0, 0);
        // The child runs in the scratch directory, so files the server writes by relative path
        // land where stop removes them.
        if (::chdir(scratch_.c_str()) != 0) ::_exit(127);
        // stdout and stderr go to server.log, which the start errors point to; if the log cannot
        // be opened, the child keeps the inherited streams.
        int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::close(fd);
        }
        // In-memory mode keeps nothing between runs; the persistent mode stores databases under
        // scratch_/data so that restart finds them.
        if (in_memory_)
            ::execl(exe.c_str(), exe.c_str(), "--in-memory", "--port", port_text.c_str(), "--host",
                    "127.0.0.1", static_cast<char*>(nullptr));
        else
            ::execl(exe.c_str(), exe.c_str(), "--dir", (scratch_ + "/data").c_str(), "--port",
                    port_text.c_str(), "--host", "127.0.0.1", static_cast<char*>(nullptr));
        ::_exit(127);
    }

    // Bounded wait until it answers.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Each round first checks whether the child has already exited, then tries GET / with a 2 s
    // timeout. Connection errors are swallowed and retried every 100 ms until 30 s have passed.
    for (;;) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child has been reaped here, so pid_ is cleared before throwing; stop_process
            // then does not signal or wait for it again.
            pid_ = -1;
            throw std::runtime_error("pouchdb-server exited during start; see " + log_path);
        }
        try {
            if (http_call(port_, http::verb::get, "/", std::nullopt, std::nullopt,
                          std::chrono::seconds(2))
                    .status == 200)
                break;
        } catch (const std::exception&) {
        }
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("pouchdb-server did not answer within 30 s; see " + log_path);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    if (!create_admin) return;
    // With no admin the server refuses credentials; after this one every request sends them.
    auto admin = http_call(port_, http::verb::put, "/_config/admins/" + std::string(ADMIN),
                           json::dump(json::Json(std::string(PASSWORD))));
    // Any status other than 200 aborts the start; the constructor turns the exception into error_.
    if (admin.status != 200)
        throw std::runtime_error(fmt::format("creating the admin failed: {} {}", admin.status,
                                             admin.body));
}

// A second call does nothing more, because stop_process has set pid_ to -1 and scratch_ is empty.
void PouchDbServer::stop() {
    stop_process();
    if (!scratch_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(scratch_, ignored);
        scratch_.clear();
    }
}

void PouchDbServer::stop_process() {
    // SIGTERM goes to the process group the child created with setpgid, and to the child itself.
    // After about 1 s of polling (50 × 20 ms) without an exit, both get SIGKILL and a blocking
    // waitpid reaps the child.
    if (pid_ > 0) {
        ::kill(-pid_, SIGTERM);
        ::kill(pid_, SIGTERM);
        int status = 0;
        bool gone = false;
        for (int i = 0; i < 50 && !gone; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_)
                gone = true;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!gone) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
}

std::string PouchDbServer::base_url() const {
    // The password is percent-encoded because its characters would otherwise end the user-info
    // part of the URL; the admin name is used as is.
    return fmt::format("http://{}:{}@127.0.0.1:{}", ADMIN, encode_id(PASSWORD), port_);
}

std::string PouchDbServer::unique_db(std::string_view prefix) {
    // The counter belongs to this instance, so names are unique per server; the prefix
    // "user_templates" gives user_templates_0, then user_templates_1.
    return fmt::format("{}_{}", prefix, next_db_++);
}

SimpleResponse PouchDbServer::call(http::verb method, std::string target,
                                   std::optional<std::string> json_body) const {
    // Every helper below goes through here and so sends the admin's credentials as basic
    // authentication.
    return http_call(port_, method, std::move(target), std::move(json_body),
                     fmt::format("{}:{}", ADMIN, PASSWORD));
}

void PouchDbServer::create_db(std::string_view db) const {
    auto r = call(http::verb::put, "/" + std::string(db));
    // 412 means the database already exists and counts as success.
    if (r.status != 201 && r.status != 412)
        throw std::runtime_error(fmt::format("create {}: {} {}", db, r.status, r.body));
}

std::string PouchDbServer::put_doc(std::string_view db, std::string_view id,
                                   const json::Json& doc) const {
    auto r = call(http::verb::put, "/" + std::string(db) + "/" + encode_id(id), json::dump(doc));
    // Both accepted statuses carry the new revision in the "rev" member of the answer.
    if (r.status != 201 && r.status != 202)
        throw std::runtime_error(fmt::format("put {}/{}: {} {}", db, id, r.status, r.body));
    return json::Json::parse(r.body).at("rev").get<std::string>();
}

std::optional<json::Json> PouchDbServer::get_doc(std::string_view db, std::string_view id) const {
    auto r = call(http::verb::get, "/" + std::string(db) + "/" + encode_id(id));
    // Only 404 becomes absence; any other status except 200 throws.
    if (r.status == 404) return std::nullopt;
    if (r.status != 200)
        throw std::runtime_error(fmt::format("get {}/{}: {} {}", db, id, r.status, r.body));
    return json::Json::parse(r.body);
}

void PouchDbServer::bulk_docs(std::string_view db, const std::vector<json::Json>& docs) const {
    // Documents are sent 500 at a time: 1 200 documents make three requests of 500, 500 and 200.
    constexpr std::size_t kBatch = 500;
    for (std::size_t i = 0; i < docs.size(); i += kBatch) {
        json::Json batch = json::Json::array();
        for (std::size_t k = i; k < std::min(docs.size(), i + kBatch); ++k) batch.push_back(docs[k]);
        auto r = call(http::verb::post, "/" + std::string(db) + "/_bulk_docs",
                      json::dump(json::Json{{"docs", std::move(batch)}}));
        if (r.status != 201 && r.status != 200)
            throw std::runtime_error(fmt::format("bulk {}: {} {}", db, r.status, r.body));
        // An HTTP success can still hold per-document failures, so each item of the answer array
        // is checked for an "error" member.
        for (const auto& item : json::Json::parse(r.body))
            if (item.contains("error"))
                throw std::runtime_error(fmt::format("bulk {}: {}", db, json::dump(item)));
    }
}

std::vector<std::string> PouchDbServer::all_doc_ids(std::string_view db) const {
    auto r = call(http::verb::get, "/" + std::string(db) + "/_all_docs");
    if (r.status != 200)
        throw std::runtime_error(fmt::format("all_docs {}: {} {}", db, r.status, r.body));
    std::vector<std::string> ids;
    auto parsed = json::Json::parse(r.body);
    // Returns every row of _all_docs in the server's order, design documents included.
    for (const auto& row : parsed.at("rows")) ids.push_back(row.at("id").get<std::string>());
    return ids;
}

}  // namespace tamsor::test
