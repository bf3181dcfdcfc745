/*
 * Speaks HTTP/1.1 to CouchDB over plain TCP or TLS, with the common document operations built on
 * top. CouchClient::request first logs in once when credentials are configured, then authorizes
 * each request with the session cookie if it holds one and with Basic credentials otherwise.
 * perform takes a kept idle connection or opens a new one (resolve, connect and TLS handshake
 * under one deadline), and exchange writes the request and reads the answer. Connections that the
 * answer leaves keep-alive go back to a small idle pool, and a read sent on a pooled connection
 * the server had already closed is sent once more on a fresh one. The free functions below turn
 * answers into CouchResult values by status, and LocalDocument carries the last known revision of
 * one _local document between its read, put and write calls.
 */
#include "couchdb/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include <poll.h>

#include <algorithm>
#include <array>
#include <set>
#include <variant>
#include <vector>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace tamsor::couchdb {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// URL forms

std::string percent_encode(std::string_view text) {
    // Every byte outside the RFC 3986 unreserved set is escaped. For example, '/' in an id becomes
    // %2F, and the UTF-8 bytes C3 A9 become %C3%A9.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto b = static_cast<unsigned char>(ch);
        bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                    b == '-' || b == '.' || b == '_' || b == '~';
        if (keep) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0x0F]);
        }
    }
    return out;
}

// Trailing slashes are dropped so that joining the base with a target that starts with '/' does
// not produce "//".
std::string trim_base_url(std::string_view url) {
    return std::string(url::trim_trailing_slashes(url));
}

std::string database_path(std::string_view db) {
    // The database name is inserted as given. Only document ids, local names and revisions go
    // through percent_encode.
    return "/" + std::string(db);
}

std::string document_path(std::string_view db, std::string_view id) {
    return database_path(db) + "/" + percent_encode(id);
}

std::string delete_path(std::string_view db, std::string_view id, std::string_view rev) {
    // The revision travels as the rev query parameter, encoded the same way as the id.
    return document_path(db, id) + "?rev=" + percent_encode(rev);
}

std::string find_path(std::string_view db) {
    return database_path(db) + "/_find";
}

// Decides whether perform may send a request a second time. GET and HEAD always qualify, POST only
// for the listed read endpoints and views, and any other method never does.
bool is_read_request(http::verb method, std::string_view target) {
    if (method == http::verb::get || method == http::verb::head) return true;
    if (method != http::verb::post) return false;
    // CouchDB's POST reads end their path in one of these names; a write never does (document
    // ids come percent-encoded and cannot name them).
    static constexpr std::array<std::string_view, 10> kReadEndpoints{
        "_find",     "_explain",   "_all_docs",     "_design_docs", "_local_docs",
        "_bulk_get", "_revs_diff", "_missing_revs", "_changes",     "_dbs_info"};
    // The query and fragment are cut off first, so "/db/_find?x=1" ends in "_find".
    std::string_view path = target.substr(0, target.find_first_of("?#"));
    std::vector<std::string_view> segments;
    // With start <= path.size() the loop always adds at least one segment, and it keeps an empty
    // last one. "/db/" splits into "", "db" and "", so a trailing slash does not count as the
    // segment before it.
    for (std::size_t start = 0; start <= path.size();) {
        auto slash = std::min(path.find('/', start), path.size());
        segments.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    // `.../queries` asks several of the same reads at once.
    if (segments.size() > 1 && segments.back() == "queries") segments.pop_back();
    // segments is never empty here, even for an empty path, so back() is valid.
    const auto last = segments.back();
    if (std::find(kReadEndpoints.begin(), kReadEndpoints.end(), last) != kReadEndpoints.end())
        return true;
    // A view: _design/<ddoc>/_view/<name>.
    return segments.size() > 1 && segments[segments.size() - 2] == "_view" && !last.empty();
}

// ---------------------------------------------------------------------------------------------
// HTTP client

namespace {

using Stream = std::variant<beast::tcp_stream, beast::ssl_stream<beast::tcp_stream>>;
using Request = http::request<http::string_body>;

// The outcome of one write and read. response is set once a header has arrived, even if the body
// then failed. reusable is set only when the whole answer was read and allows keep-alive, and ec
// holds the error when no response came.
struct Exchange {
    std::optional<HttpResponse> response;
    bool reusable = false;
    // Nothing of an answer arrived because the peer had closed the connection: safe to send
    // again on a new one.
    bool stale = false;
    boost::system::error_code ec;
};

template <class S>
void set_deadline(S& stream, const std::optional<Clock::time_point>& deadline) {
    // The same absolute time point is set before each step, so the write, the header and the body
    // together share the request's one deadline. With no deadline the stream never expires.
    auto& lowest = beast::get_lowest_layer(stream);
    if (deadline)
        lowest.expires_at(*deadline);
    else
        lowest.expires_never();
}

// An idle HTTP connection has nothing to read: readable means the server closed it (or sent
// something nobody asked for), either way it cannot carry the next request.
bool idle_and_open(beast::tcp_stream& stream) {
    // A zero time-out makes poll return at once, and only a result of 0 (nothing readable) keeps
    // the connection. Pending data, a hang-up or a poll error all discard it.
    pollfd p{stream.socket().native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

using Endpoints = std::vector<tcp::endpoint>;

// The system's resolver. getaddrinfo blocks a thread of Asio's own and cannot be interrupted, so
// whoever waits for it gives up by deadline, not by cancelling it; the resolver lives until it
// has answered.
void system_resolve(const asio::any_io_executor& ex, const std::string& host,
                    const std::string& port, CouchClient::Options::ResolveDone done) {
    // The completion handler holds its own copy of the shared pointer, so the resolver outlives a
    // caller that has stopped waiting for it.
    auto resolver = std::make_shared<tcp::resolver>(ex);
    resolver->async_resolve(
        host, port,
        [resolver, done = std::move(done)](const boost::system::error_code& ec,
                                           const tcp::resolver::results_type& results) {
            Endpoints endpoints;
            // The endpoints are copied out of the results, and done receives them together with
            // the error code.
            for (const auto& entry : results) endpoints.push_back(entry.endpoint());
            done(ec, std::move(endpoints));
        });
}

// One resolution as the request sees it: the answer, once it came, and a timer that the answer
// cancels to wake the request, or that wakes it by itself at the deadline.
struct PendingResolution {
    // Shared between the waiting request and the resolver's callback, so whichever of the two ends
    // last frees it.
    explicit PendingResolution(const asio::any_io_executor& ex) : wake(ex) {}
    asio::steady_timer wake;
    std::optional<std::expected<Endpoints, boost::system::error_code>> answer;
};

// The errors that mean the other end had already closed the connection. A time-out is not among
// them, so a slow server is never asked a second time.
bool closed_by_peer(const boost::system::error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::error::connection_aborted;
}

template <class S>
asio::awaitable<Exchange> exchange(S& stream, beast::flat_buffer& buffer, const Request& req,
                                   std::optional<Clock::time_point> deadline) {
    // as_tuple turns each step's error into a returned value instead of an exception, so a failure
    // becomes a field of Exchange.
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    Exchange out;
    set_deadline(stream, deadline);
    auto [wec, written] = co_await http::async_write(stream, req, token);
    (void)written;
    if (wec) {
        out.ec = wec;
        // Every write error except a time-out counts as stale, since no part of an answer can have
        // come.
        out.stale = wec != beast::error::timeout;
        co_return out;
    }

    http::response_parser<http::string_body> parser;
    // Documents and _find answers are read whole, whatever their size.
    parser.body_limit(boost::none);
    set_deadline(stream, deadline);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, token);
    (void)hn;
    if (hec) {
        out.ec = hec;
        // Stale only when the peer closed before any byte of the answer arrived. A partly read
        // header is a real failure.
        out.stale = closed_by_peer(hec) && !parser.got_some();
        co_return out;
    }
    HttpResponse response;
    response.status = parser.get().result_int();
    // Only the first Set-Cookie field of the answer is kept.
    if (auto cookie = parser.get().find(http::field::set_cookie); cookie != parser.get().end())
        response.set_cookie = std::string(cookie->value());
    // An answer without a body can already be complete after the header has been read.
    if (!parser.is_done()) {
        set_deadline(stream, deadline);
        auto [bec, bn] = co_await http::async_read(stream, buffer, parser, token);
        (void)bn;
        // A body failure still returns the status and cookie, with body_error set. reusable stays
        // false, so the connection is dropped.
        if (bec) {
            response.body_error =
                bec == beast::error::timeout ? "operation timed out" : bec.message();
            out.response = std::move(response);
            co_return out;
        }
    }
    // Beast's keep_alive looks at both the HTTP version and the answer's Connection header.
    out.reusable = parser.get().keep_alive();
    response.body = std::move(parser.get().body());
    out.response = std::move(response);
    co_return out;
}

}  // namespace

// Keeps a stream and its read buffer together, so bytes read past one answer stay with the
// connection for its next exchange.
struct CouchClientConnection {
    Stream stream;
    beast::flat_buffer buffer;

    template <class... Args>
    explicit CouchClientConnection(Args&&... args) : stream(std::forward<Args>(args)...) {}
};

// All of the client's state, owned by CouchClient and reached through its methods and the helpers
// below.
struct CouchClient::Impl {
    std::string base_url;      // trimmed, credentials included
    std::string display_base;  // without user-info
    bool tls = false;
    std::string host;  // for name resolution and SNI
    std::string port;
    std::string host_header;
    std::string path_prefix;
    std::optional<std::string> authorization;
    // With credentials, a CouchDB session: checking a password costs the server on every
    // request that carries it (CouchDB 3 hashes it each time), a session cookie far less.
    enum class Session : std::uint8_t { Untried, Cookie, Basic } session = Session::Untried;
    std::string login_body;  // {"name":..,"password":..}
    std::string cookie;      // "AuthSession=.."
    Options options;
    // Created only for https, and dereferenced by connect whenever tls is set.
    std::unique_ptr<asio::ssl::context> ssl;

    // Kept connections; the client is used from the one event loop only.
    std::vector<std::unique_ptr<CouchClientConnection>> idle;

    // The most recently returned connection is tried first. Every connection found closed, or
    // holding data nobody asked for, is dropped on the way, so nullptr means a fresh connection is
    // needed.
    std::unique_ptr<CouchClientConnection> take_idle() {
        while (!idle.empty()) {
            auto c = std::move(idle.back());
            idle.pop_back();
            auto& lowest = std::visit(
                [](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); },
                c->stream);
            if (idle_and_open(lowest)) return c;
        }
        return nullptr;
    }

    void give_back(std::unique_ptr<CouchClientConnection> c) {
        // Beyond max_idle_connections the connection is destroyed, which closes it. With a limit
        // of 0 nothing is ever kept.
        if (idle.size() < options.max_idle_connections) idle.push_back(std::move(c));
    }

    std::string failure(std::string_view target, const boost::system::error_code& ec) const {
        // A Beast time-out gets a plain text, and every other error uses its own message.
        std::string reason = ec == beast::error::timeout ? "operation timed out" : ec.message();
        // The display base already carries the base path.
        return fmt::format("error sending request for url ({}{}): {}", display_base, target,
                           reason);
    }

    asio::awaitable<std::expected<Endpoints, boost::system::error_code>> resolve(
        const asio::any_io_executor& ex, std::optional<Clock::time_point> deadline) {
        // The state is shared with done, which may run after this coroutine has stopped waiting at
        // the deadline.
        auto pending = std::make_shared<PendingResolution>(ex);
        // Without a deadline the timer is set to the far future, so only the answer wakes it.
        pending->wake.expires_at(deadline ? *deadline : Clock::time_point::max());
        auto done = [pending](boost::system::error_code ec, Endpoints endpoints) {
            // Only the first call counts. A resolver that calls done twice changes nothing.
            if (pending->answer) return;
            if (ec)
                pending->answer.emplace(std::unexpected(ec));
            else
                pending->answer.emplace(std::move(endpoints));
            pending->wake.cancel();
        };
        if (options.resolve)
            options.resolve(ex, host, port, std::move(done));
        else
            system_resolve(ex, host, port, std::move(done));
        // An answer given at once has nothing to wake.
        if (!pending->answer) {
            // An answer cancels the timer, so the wait ends with operation_aborted and answer set.
            // With no answer, operation_aborted means the request itself was cancelled, and any
            // other ending is the deadline, reported as a Beast time-out.
            auto [ec] = co_await pending->wake.async_wait(asio::as_tuple(asio::use_awaitable));
            if (!pending->answer)
                co_return std::unexpected(ec == asio::error::operation_aborted
                                              ? ec
                                              : boost::system::error_code(beast::error::timeout));
        }
        co_return std::move(*pending->answer);
    }

    asio::awaitable<
        std::expected<std::unique_ptr<CouchClientConnection>, boost::system::error_code>>
    connect(const asio::any_io_executor& ex, std::optional<Clock::time_point> deadline) {
        constexpr auto token = asio::as_tuple(asio::use_awaitable);
        // Resolution counts towards the request's time limit like the rest: a name server that
        // is slow to answer must not hold a request (a 2 s `status` probe) for its own time-outs.
        auto endpoints = co_await resolve(ex, deadline);
        if (!endpoints) co_return std::unexpected(endpoints.error());

        std::unique_ptr<CouchClientConnection> conn;
        // The in-place index picks the variant's stream type: 0 for plain TCP, 1 for TLS over TCP.
        if (tls)
            conn = std::make_unique<CouchClientConnection>(std::in_place_index<1>, ex, *ssl);
        else
            conn = std::make_unique<CouchClientConnection>(std::in_place_index<0>, ex);

        auto& lowest = std::visit(
            [](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); }, conn->stream);
        if (deadline)
            lowest.expires_at(*deadline);
        else
            lowest.expires_never();
        // Tries each resolved endpoint in turn until one accepts, all under the same deadline.
        auto [cec, ep] = co_await lowest.async_connect(*endpoints, token);
        (void)ep;
        if (cec) co_return std::unexpected(cec);
        // Turns off delayed sending, so each small request goes out at once.
        lowest.socket().set_option(tcp::no_delay(true));

        if (tls) {
            auto& s = std::get<1>(conn->stream);
            // Server name indication puts the host name into the handshake. A failure is reported
            // with OpenSSL's error code.
            if (!SSL_set_tlsext_host_name(s.native_handle(), host.c_str()))
                co_return std::unexpected(boost::system::error_code(
                    static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
            // Besides chaining to the default trust store set in create, the certificate must
            // match the host.
            s.set_verify_callback(asio::ssl::host_name_verification(host));
            // The expiry is set again before the handshake so that it keeps the same deadline.
            if (deadline) lowest.expires_at(*deadline);
            auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::client, token);
            if (hec) co_return std::unexpected(hec);
        }
        co_return conn;
    }
};

CouchClient::CouchClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CouchClient::~CouchClient() = default;

// Parses the URL once and keeps every derived piece in Impl. Failures come back as text, with
// anything that might be credentials removed.
std::expected<std::unique_ptr<CouchClient>, std::string> CouchClient::create(
    std::string_view base_url, Options options) {
    auto impl = std::make_unique<Impl>();
    impl->base_url = trim_base_url(base_url);
    impl->display_base = url::redact_userinfo(impl->base_url);
    impl->options = options;

    // A URL refused here is not what its writer meant: a password with a raw '/', '?', '#' or
    // '@' moves the authority's end, so the parser's idea of the user-info cannot be trusted
    // and the error shows nothing that could have been one.
    auto refused = [&](std::string_view reason) {
        return std::unexpected(fmt::format("invalid CouchDB URL {}: {}",
                                           url::redact_possible_userinfo(impl->base_url), reason));
    };
    auto parsed = boost::urls::parse_uri(impl->base_url);
    if (!parsed) return refused(parsed.error().message());
    const auto& u = *parsed;
    if (u.scheme_id() == boost::urls::scheme::https) {
        impl->tls = true;
    } else if (u.scheme_id() != boost::urls::scheme::http) {
        return refused("scheme must be http or https");
    }
    if (!u.has_authority() || u.host_address().empty()) return refused("no host");
    impl->host = std::string(u.host_address());
    // Default ports follow the scheme: "443" for https and "80" for http.
    impl->port = u.has_port() ? std::string(u.port()) : (impl->tls ? "443" : "80");
    impl->host_header = std::string(u.encoded_host_and_port());
    impl->path_prefix = std::string(u.encoded_path());
    if (u.has_userinfo()) {
        // The same user and password serve both as Basic credentials and as the _session login
        // body.
        std::string credentials = std::string(u.user()) + ":" + std::string(u.password());
        impl->login_body =
            json::dump(json::Json{{"name", std::string(u.user())}, {"password", std::string(u.password())}});
        impl->authorization =
            "Basic " +
            base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(credentials.data()),
                                     credentials.size()));
    }
    if (impl->tls) {
        try {
            impl->ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
            // The peer's certificate is checked against the system's default trust store, and
            // verify_peer makes a failed check fail the handshake.
            impl->ssl->set_default_verify_paths();
            impl->ssl->set_verify_mode(asio::ssl::verify_peer);
        } catch (const boost::system::system_error& e) {
            return std::unexpected(fmt::format("TLS set-up failed: {}", e.what()));
        }
    }
    return std::unique_ptr<CouchClient>(new CouchClient(std::move(impl)));
}

const std::string& CouchClient::base_url() const {
    return impl_->base_url;
}

std::string CouchClient::display_url(std::string_view target) const {
    // Built from the redacted base, so a URL from here never carries user-info.
    return impl_->display_base + std::string(target);
}

namespace {

// "AuthSession=.." from a `Set-Cookie` header; empty when it sets another cookie.
std::string session_cookie(std::string_view set_cookie) {
    // Keeps only name=value, dropping the attributes after the first ';'. "AuthSession=abc;
    // Path=/" gives "AuthSession=abc".
    if (!set_cookie.starts_with("AuthSession=")) return {};
    return std::string(set_cookie.substr(0, set_cookie.find(';')));
}

// The session cookie when there is one, the credentials otherwise.
void authorize(const CouchClient::Impl& impl, Request& req) {
    // Both headers are removed first, so a request that is already built can be authorized again
    // for a retry without keeping an old cookie or the credentials.
    req.erase(http::field::cookie);
    req.erase(http::field::authorization);
    if (impl.session == CouchClient::Impl::Session::Cookie)
        req.set(http::field::cookie, impl.cookie);
    else if (impl.authorization)
        req.set(http::field::authorization, *impl.authorization);
}

Request build(const CouchClient::Impl& impl, http::verb method, const std::string& target,
              std::optional<std::string> json_body) {
    // 11 is HTTP/1.1, and the target gets the base URL's path in front.
    Request req{method, impl.path_prefix + target, 11};
    req.set(http::field::host, impl.host_header);
    req.set(http::field::user_agent, "zelvo-tamsor");
    req.set(http::field::accept, "application/json");
    authorize(impl, req);
    if (json_body) {
        req.set(http::field::content_type, "application/json");
        req.body() = std::move(*json_body);
    }
    req.keep_alive(true);
    // Sets Content-Length from the body, which is zero when there is none.
    req.prepare_payload();
    return req;
}

// Sends `req` on a kept connection or a new one. A second pass only for a read whose kept
// connection the server closed before answering anything (between the check and the write, or
// on receiving it).
asio::awaitable<std::expected<HttpResponse, std::string>> perform(CouchClient::Impl& impl, const Request& req,
                                                                  const std::string& target) {
    auto ex = co_await asio::this_coro::executor;
    std::optional<Clock::time_point> deadline;
    // The deadline is fixed once per call, so a second pass gets only the time the first one left.
    if (impl.options.timeout) deadline = Clock::now() + *impl.options.timeout;
    const bool resendable = is_read_request(req.method(), target);
    for (int pass = 0; pass < 2; ++pass) {
        // The second pass always opens a new connection and never takes another idle one.
        auto conn = pass == 0 ? impl.take_idle() : nullptr;
        bool reused = conn != nullptr;
        if (!conn) {
            auto fresh = co_await impl.connect(ex, deadline);
            if (!fresh) co_return std::unexpected(impl.failure(target, fresh.error()));
            conn = std::move(*fresh);
        }
        Exchange out = co_await std::visit(
            [&](auto& s) { return exchange(s, conn->buffer, req, deadline); }, conn->stream);
        if (out.response) {
            // A connection that cannot be reused is destroyed along with conn when this pass ends.
            if (out.reusable) impl.give_back(std::move(conn));
            // CouchDB renews a session's cookie on the answers it sends while it runs.
            if (impl.session == CouchClient::Impl::Session::Cookie)
                if (auto renewed = session_cookie(out.response->set_cookie); !renewed.empty())
                    impl.cookie = std::move(renewed);
            co_return std::move(*out.response);
        }
        // A request is sent again only when all three hold: its connection came from the pool, the
        // peer had closed it before answering, and the request is a read. Any other failure,
        // including one on a fresh connection, is returned.
        if (!(reused && out.stale && resendable))
            co_return std::unexpected(impl.failure(target, out.ec));
    }
    co_return std::unexpected(impl.failure(target, asio::error::connection_reset));
}

// Opens a session with the credentials. A server that gives none (no session support, refused
// credentials) is spoken to with the credentials on each request from then on, and its own
// answer to them is what the caller sees. A server that cannot be reached fails the request
// that wanted the session, in that request's name (it would have failed the same way, and
// waiting twice would double the wait), and the next request asks again.
asio::awaitable<std::optional<std::string>> log_in(CouchClient::Impl& impl, const std::string& for_target) {
    using Session = CouchClient::Impl::Session;
    // Marked Basic before the login request is built, so authorize sends the credentials and not
    // an old cookie.
    impl.session = Session::Basic;  // meanwhile, and unless a cookie comes
    const std::string target = "/_session";
    Request req = build(impl, http::verb::post, target, impl.login_body);
    // Sent through perform instead of request, so the login can never start another login. Passing
    // the original target makes a failure text name the request that wanted the session.
    auto answer = co_await perform(impl, req, for_target);
    if (!answer) {
        // Set back to Untried, so the next request tries to log in again.
        impl.session = Session::Untried;
        co_return std::move(answer.error());
    }
    // A success without an AuthSession cookie, or any refusal status, leaves the client on Basic.
    // request does not log in again from Basic.
    if (auto cookie = session_cookie(answer->set_cookie); answer->success() && !cookie.empty()) {
        impl.cookie = std::move(cookie);
        impl.session = Session::Cookie;
    }
    co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::expected<HttpResponse, std::string>> CouchClient::request(
    http::verb method, std::string target, std::optional<std::string> json_body) {
    Impl& impl = *impl_;
    // Logs in once, before the first request, whenever credentials are configured.
    if (impl.authorization && impl.session == Impl::Session::Untried) {
        auto unreachable = co_await log_in(impl, target);
        if (unreachable) co_return std::unexpected(std::move(*unreachable));
    }
    // Only a 401 to a request that carried the cookie means the session ended, so the state is
    // taken before sending.
    const bool with_cookie = impl.session == Impl::Session::Cookie;
    Request req = build(impl, method, target, std::move(json_body));
    auto answer = co_await perform(impl, req, target);
    // Any other outcome is returned as it is, including a transport failure or a 401 to Basic
    // credentials.
    if (!(with_cookie && answer && answer->status == 401)) co_return answer;
    // The session ended (expired, the server restarted): one new session, and the request
    // again, which the server refused without acting on it.
    if (impl.session == Impl::Session::Cookie) {
        impl.session = Impl::Session::Untried;
        auto unreachable = co_await log_in(impl, target);
        if (unreachable) co_return std::unexpected(std::move(*unreachable));
    }
    // req still carries the old cookie, and authorize swaps in the new cookie or the credentials.
    authorize(impl, req);
    // Sent once only: a second 401 is returned as it is.
    auto again = co_await perform(impl, req, target);
    co_return again;
}

// ---------------------------------------------------------------------------------------------
// Reading response bodies

std::string decoding_error(const json::Error& error) {
    return "error decoding response body: " + error.message;
}

namespace {

// Thrown out of the parser's callback to stop parsing at the first repeated name.
struct DuplicateMember {
    std::string name;
};

}  // namespace

json::Result<json::Json> parse_document(std::string_view body,
                                        std::span<const std::string_view> named) {
    using Json = json::Json;
    if (auto nul = json::nul_byte(body)) return std::unexpected(std::move(*nul));
    std::set<std::string, std::less<>> seen;
    auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
        // Depth 1 holds the top-level object's own keys. Nested objects may repeat names freely,
        // and only the names listed in named are tracked.
        if (event == Json::parse_event_t::key && depth == 1) {
            const auto& key = parsed.get_ref<const std::string&>();
            if (std::find(named.begin(), named.end(), key) != named.end() &&
                !seen.insert(key).second)
                throw DuplicateMember{key};
        }
        return true;
    };
    try {
        // With exceptions enabled, both a syntax error and the callback's DuplicateMember leave
        // parse by throwing, and the catches below turn them into errors.
        return Json::parse(body.begin(), body.end(), callback, true, false);
    } catch (const DuplicateMember& d) {
        // The repeated name is clipped, since it comes from the server's body and may be long.
        return json::data_error(fmt::format("duplicate field `{}`", text::clip(d.name)));
    } catch (const Json::exception& e) {
        return std::unexpected(json::error_from(e));
    }
}

// ---------------------------------------------------------------------------------------------
// Request patterns

std::string backend_text(const CouchDbError& error) {
    // A transport failure gives its text as it was recorded, and every other kind goes through
    // message().
    if (auto* http_error = std::get_if<CouchDbError::Http>(&error.kind)) return http_error->error;
    return error.message();
}

CouchDbError unexpected_status(const HttpResponse& response) {
    return CouchDbError{CouchDbError::UnexpectedStatus{response.status, response.text()}};
}

std::string status_failure_text(const HttpResponse& response) {
    return unexpected_status(response).message();
}

namespace {
CouchDbError http_error(std::string text) {
    return CouchDbError{CouchDbError::Http{std::move(text)}};
}
}  // namespace

std::string body_read_error(std::string_view reason) {
    return "error reading response body: " + std::string(reason);
}

asio::awaitable<CouchResult<void>> ensure_database(CouchClient& client, std::string_view db) {
    auto r = co_await client.request(http::verb::put, database_path(db));
    if (!r) co_return std::unexpected(http_error(std::move(r.error())));
    // 201 (created) and 412 (already exists) both count as success, so the call can be repeated on
    // every start.
    if (r->status == 201 || r->status == 412) co_return CouchResult<void>{};
    co_return std::unexpected(unexpected_status(*r));
}

asio::awaitable<CouchResult<std::optional<std::string>>> read_document(CouchClient& client,
                                                                       std::string_view db,
                                                                       std::string_view id) {
    auto r = co_await client.request(http::verb::get, document_path(db, id));
    if (!r) co_return std::unexpected(http_error(std::move(r.error())));
    // A 404 is an absent document, not an error.
    if (r->status == 404) co_return std::optional<std::string>{};
    if (r->status != 200) co_return std::unexpected(unexpected_status(*r));
    if (r->body_error) co_return std::unexpected(http_error(body_read_error(*r->body_error)));
    co_return std::optional<std::string>{std::move(r->body)};
}

// Empty when the answer is not an object with a string rev member.
std::string written_revision(std::string_view answer) {
    if (auto parsed = json::parse(answer); parsed && parsed->is_object())
        if (auto it = parsed->find("rev"); it != parsed->end() && it->is_string()) return it->get<std::string>();
    return {};
}

asio::awaitable<CouchResult<std::string>> write_document(CouchClient& client, std::string_view db,
                                                         std::string_view id, std::string body) {
    auto r = co_await client.request(http::verb::put, document_path(db, id), std::move(body));
    if (!r) co_return std::unexpected(http_error(std::move(r.error())));
    // 202 counts as well as 201. The new revision is returned, or an empty string if the body does
    // not carry it.
    if (r->status == 201 || r->status == 202) co_return written_revision(r->body);
    co_return std::unexpected(unexpected_status(*r));
}

asio::awaitable<CouchResult<std::string>> query(CouchClient& client, std::string_view db,
                                                std::string body) {
    auto r = co_await client.request(http::verb::post, find_path(db), std::move(body));
    if (!r) co_return std::unexpected(http_error(std::move(r.error())));
    if (!r->success()) co_return std::unexpected(unexpected_status(*r));
    if (r->body_error) co_return std::unexpected(http_error(body_read_error(*r->body_error)));
    co_return std::move(r->body);
}

asio::awaitable<CouchResult<void>> delete_document(CouchClient& client, std::string_view db,
                                                   std::string_view id, std::string_view known_rev) {
    // With a known revision the delete is tried directly. A 404 means the document is already
    // gone, and a 409 falls through to reading the current revision.
    if (!known_rev.empty()) {
        auto r = co_await client.request(http::verb::delete_, delete_path(db, id, known_rev));
        if (!r) co_return std::unexpected(http_error(std::move(r.error())));
        if (r->status == 200 || r->status == 202 || r->status == 404) co_return CouchResult<void>{};
        if (r->status != 409) co_return std::unexpected(unexpected_status(*r));
        // Written meanwhile by someone else: deleted at its current revision.
    }
    auto read = co_await read_document(client, db, id);
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (!*read) co_return CouchResult<void>{};  // already gone

    // `RevDoc`: only the revision is read.
    auto parsed = parse_document(**read, {"_rev"});
    if (!parsed) co_return std::unexpected(http_error(decoding_error(parsed.error())));
    auto obj = json::as_object(*parsed, "struct RevDoc");
    if (!obj) co_return std::unexpected(http_error(decoding_error(obj.error())));
    auto rev = json::opt_string(**obj, "_rev");
    if (!rev) co_return std::unexpected(http_error(decoding_error(rev.error())));
    // A document without a _rev is left alone and counted as done.
    if (!*rev) co_return CouchResult<void>{};

    auto r = co_await client.request(http::verb::delete_, delete_path(db, id, **rev));
    if (!r) co_return std::unexpected(http_error(std::move(r.error())));
    // The delete at the current revision is tried once only, so a second 409 comes back as an
    // unexpected status.
    if (r->status == 200 || r->status == 202 || r->status == 404) co_return CouchResult<void>{};
    co_return std::unexpected(unexpected_status(*r));
}

LocalDocument::LocalDocument(CouchClient& client_, std::string db_, std::string name_)
    : client(client_), db(std::move(db_)), name(std::move(name_)) {}

// Only the name is encoded, after the literal _local/ segment, so a '/' in it becomes %2F.
std::string LocalDocument::path() const { return database_path(db) + "/_local/" + percent_encode(name); }

asio::awaitable<CouchResult<std::optional<json::Json>>> LocalDocument::read() {
    auto r = co_await client.request(http::verb::get, path());
    if (!r) co_return std::unexpected(http_error(std::move(r.error())));
    if (r->status == 404) {
        // A 404 forgets the revision, so the next put creates the document.
        rev.reset();
        co_return std::optional<json::Json>{};
    }
    if (!r->success()) co_return std::unexpected(unexpected_status(*r));
    if (r->body_error) co_return std::unexpected(http_error(body_read_error(*r->body_error)));
    auto parsed = json::parse(r->body);
    if (!parsed) co_return std::unexpected(http_error(decoding_error(parsed.error())));
    // An answer that is not an object is refused before its revision is looked at.
    if (auto obj = json::as_object(*parsed, "a document"); !obj)
        co_return std::unexpected(http_error(decoding_error(obj.error())));
    rev.reset();
    // rev follows the document just read. A document without a string _rev clears it.
    if (auto it = parsed->find("_rev"); it != parsed->end() && it->is_string()) rev = it->get<std::string>();
    co_return std::optional<json::Json>{std::move(*parsed)};
}

asio::awaitable<CouchResult<HttpResponse>> LocalDocument::put(json::Json body) {
    // _id and _rev in the body are always replaced from this object's own name and revision,
    // whatever the caller put there.
    body["_id"] = "_local/" + name;
    if (rev)
        body["_rev"] = *rev;
    else
        body.erase("_rev");
    auto r = co_await client.request(http::verb::put, path(), json::dump(body));
    if (!r) co_return std::unexpected(http_error(std::move(r.error())));
    // The answer comes back with its status unchecked, and write decides what counts.
    co_return std::move(*r);
}

asio::awaitable<CouchResult<void>> LocalDocument::write(json::Json body) {
    auto r = co_await put(body);
    // On 409 the current revision is read and the put is tried once more. A second 409 is returned
    // as an unexpected status.
    if (r && r->status == 409) {
        auto current = co_await read();
        if (!current) co_return std::unexpected(std::move(current.error()));
        // The first put took a copy, so body is still whole for the retry.
        r = co_await put(std::move(body));
    }
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (r->status != 200 && r->status != 201 && r->status != 202)
        co_return std::unexpected(unexpected_status(*r));
    // rev moves forward only when the answer carries a revision.
    if (auto written = written_revision(r->body); !written.empty()) rev = std::move(written);
    co_return CouchResult<void>{};
}

}  // namespace tamsor::couchdb
