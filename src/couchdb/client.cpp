#include "couchdb/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include <poll.h>

#include <algorithm>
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

std::string trim_base_url(std::string_view url) {
    return std::string(url::trim_trailing_slashes(url));
}

std::string database_path(std::string_view db) {
    return "/" + std::string(db);
}

std::string document_path(std::string_view db, std::string_view id) {
    return database_path(db) + "/" + percent_encode(id);
}

std::string delete_path(std::string_view db, std::string_view id, std::string_view rev) {
    return document_path(db, id) + "?rev=" + percent_encode(rev);
}

std::string find_path(std::string_view db) {
    return database_path(db) + "/_find";
}

// ---------------------------------------------------------------------------------------------
// HTTP client

namespace {

using Stream = std::variant<beast::tcp_stream, beast::ssl_stream<beast::tcp_stream>>;
using Request = http::request<http::string_body>;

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
    auto& lowest = beast::get_lowest_layer(stream);
    if (deadline)
        lowest.expires_at(*deadline);
    else
        lowest.expires_never();
}

// An idle HTTP connection has nothing to read: readable means the server closed it (or sent
// something nobody asked for), either way it cannot carry the next request.
bool idle_and_open(beast::tcp_stream& stream) {
    pollfd p{stream.socket().native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

bool closed_by_peer(const boost::system::error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::error::connection_aborted;
}

template <class S>
asio::awaitable<Exchange> exchange(S& stream, beast::flat_buffer& buffer, const Request& req,
                                   std::optional<Clock::time_point> deadline) {
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    Exchange out;
    set_deadline(stream, deadline);
    auto [wec, written] = co_await http::async_write(stream, req, token);
    (void)written;
    if (wec) {
        out.ec = wec;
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
        out.stale = closed_by_peer(hec) && !parser.got_some();
        co_return out;
    }
    HttpResponse response;
    response.status = parser.get().result_int();
    if (!parser.is_done()) {
        set_deadline(stream, deadline);
        auto [bec, bn] = co_await http::async_read(stream, buffer, parser, token);
        (void)bn;
        if (bec) {
            response.body_error =
                bec == beast::error::timeout ? "operation timed out" : bec.message();
            out.response = std::move(response);
            co_return out;
        }
    }
    out.reusable = parser.get().keep_alive();
    response.body = std::move(parser.get().body());
    out.response = std::move(response);
    co_return out;
}

}  // namespace

struct CouchClientConnection {
    Stream stream;
    beast::flat_buffer buffer;

    template <class... Args>
    explicit CouchClientConnection(Args&&... args) : stream(std::forward<Args>(args)...) {}
};

struct CouchClient::Impl {
    std::string base_url;      // trimmed, credentials included
    std::string display_base;  // without user-info
    bool tls = false;
    std::string host;  // for name resolution and SNI
    std::string port;
    std::string host_header;
    std::string path_prefix;
    std::optional<std::string> authorization;
    Options options;
    std::unique_ptr<asio::ssl::context> ssl;

    // Kept connections; the client is used from the one event loop only.
    std::vector<std::unique_ptr<CouchClientConnection>> idle;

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
        if (idle.size() < options.max_idle_connections) idle.push_back(std::move(c));
    }

    std::string failure(std::string_view target, const boost::system::error_code& ec) const {
        std::string reason = ec == beast::error::timeout ? "operation timed out" : ec.message();
        // The display base already carries the base path.
        return fmt::format("error sending request for url ({}{}): {}", display_base, target,
                           reason);
    }

    asio::awaitable<
        std::expected<std::unique_ptr<CouchClientConnection>, boost::system::error_code>>
    connect(const asio::any_io_executor& ex, std::optional<Clock::time_point> deadline) {
        constexpr auto token = asio::as_tuple(asio::use_awaitable);
        tcp::resolver resolver(ex);
        auto [rec, endpoints] = co_await resolver.async_resolve(host, port, token);
        if (rec) co_return std::unexpected(rec);

        std::unique_ptr<CouchClientConnection> conn;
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
        auto [cec, ep] = co_await lowest.async_connect(endpoints, token);
        (void)ep;
        if (cec) co_return std::unexpected(cec);
        lowest.socket().set_option(tcp::no_delay(true));

        if (tls) {
            auto& s = std::get<1>(conn->stream);
            if (!SSL_set_tlsext_host_name(s.native_handle(), host.c_str()))
                co_return std::unexpected(boost::system::error_code(
                    static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
            s.set_verify_callback(asio::ssl::host_name_verification(host));
            if (deadline) lowest.expires_at(*deadline);
            auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::client, token);
            if (hec) co_return std::unexpected(hec);
        }
        co_return conn;
    }
};

CouchClient::CouchClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CouchClient::~CouchClient() = default;

std::expected<std::unique_ptr<CouchClient>, std::string> CouchClient::create(
    std::string_view base_url, Options options) {
    auto impl = std::make_unique<Impl>();
    impl->base_url = trim_base_url(base_url);
    impl->display_base = url::redact_userinfo(impl->base_url);
    impl->options = options;

    auto parsed = boost::urls::parse_uri(impl->base_url);
    if (!parsed)
        return std::unexpected(fmt::format("invalid CouchDB URL {}: {}", impl->display_base,
                                           parsed.error().message()));
    const auto& u = *parsed;
    if (u.scheme_id() == boost::urls::scheme::https) {
        impl->tls = true;
    } else if (u.scheme_id() != boost::urls::scheme::http) {
        return std::unexpected(fmt::format("invalid CouchDB URL {}: scheme must be http or https",
                                           impl->display_base));
    }
    if (!u.has_authority() || u.host_address().empty())
        return std::unexpected(fmt::format("invalid CouchDB URL {}: no host", impl->display_base));
    impl->host = std::string(u.host_address());
    impl->port = u.has_port() ? std::string(u.port()) : (impl->tls ? "443" : "80");
    impl->host_header = std::string(u.encoded_host_and_port());
    impl->path_prefix = std::string(u.encoded_path());
    if (u.has_userinfo()) {
        std::string credentials = std::string(u.user()) + ":" + std::string(u.password());
        impl->authorization =
            "Basic " +
            base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(credentials.data()),
                                     credentials.size()));
    }
    if (impl->tls) {
        try {
            impl->ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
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
    return impl_->display_base + std::string(target);
}

asio::awaitable<std::expected<HttpResponse, std::string>> CouchClient::request(
    http::verb method, std::string target, std::optional<std::string> json_body) {
    auto ex = co_await asio::this_coro::executor;
    Impl& impl = *impl_;

    Request req{method, impl.path_prefix + target, 11};
    req.set(http::field::host, impl.host_header);
    req.set(http::field::user_agent, "zelvo-tamsor");
    req.set(http::field::accept, "application/json");
    if (impl.authorization) req.set(http::field::authorization, *impl.authorization);
    if (json_body) {
        req.set(http::field::content_type, "application/json");
        req.body() = std::move(*json_body);
    }
    req.keep_alive(true);
    req.prepare_payload();

    std::optional<Clock::time_point> deadline;
    if (impl.options.timeout) deadline = Clock::now() + *impl.options.timeout;

    // A second pass only for a read whose kept connection the server closed before answering
    // anything (between the check and the write).
    const bool resendable = method == http::verb::get || method == http::verb::head;
    for (int pass = 0; pass < 2; ++pass) {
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
            if (out.reusable) impl.give_back(std::move(conn));
            co_return std::move(*out.response);
        }
        if (!(reused && out.stale && resendable))
            co_return std::unexpected(impl.failure(target, out.ec));
    }
    co_return std::unexpected(impl.failure(target, asio::error::connection_reset));
}

// ---------------------------------------------------------------------------------------------
// Reading response bodies

std::string decoding_error(const json::Error& error) {
    return "error decoding response body: " + error.message;
}

namespace {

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
        if (event == Json::parse_event_t::key && depth == 1) {
            const auto& key = parsed.get_ref<const std::string&>();
            if (std::find(named.begin(), named.end(), key) != named.end() &&
                !seen.insert(key).second)
                throw DuplicateMember{key};
        }
        return true;
    };
    try {
        return Json::parse(body.begin(), body.end(), callback, true, false);
    } catch (const DuplicateMember& d) {
        return json::data_error(fmt::format("duplicate field `{}`", text::clip(d.name)));
    } catch (const Json::exception& e) {
        return std::unexpected(json::error_from(e));
    }
}

// ---------------------------------------------------------------------------------------------
// Request patterns

std::string backend_text(const CouchDbError& error) {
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
    if (r->status == 201 || r->status == 412) co_return CouchResult<void>{};
    co_return std::unexpected(unexpected_status(*r));
}

asio::awaitable<CouchResult<std::optional<std::string>>> read_document(CouchClient& client,
                                                                       std::string_view db,
                                                                       std::string_view id) {
    auto r = co_await client.request(http::verb::get, document_path(db, id));
    if (!r) co_return std::unexpected(http_error(std::move(r.error())));
    if (r->status == 404) co_return std::optional<std::string>{};
    if (r->status != 200) co_return std::unexpected(unexpected_status(*r));
    if (r->body_error) co_return std::unexpected(http_error(body_read_error(*r->body_error)));
    co_return std::optional<std::string>{std::move(r->body)};
}

asio::awaitable<CouchResult<void>> write_document(CouchClient& client, std::string_view db,
                                                  std::string_view id, std::string body) {
    auto r = co_await client.request(http::verb::put, document_path(db, id), std::move(body));
    if (!r) co_return std::unexpected(http_error(std::move(r.error())));
    if (r->status == 201 || r->status == 202) co_return CouchResult<void>{};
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
                                                   std::string_view id) {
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
    if (!*rev) co_return CouchResult<void>{};

    auto r = co_await client.request(http::verb::delete_, delete_path(db, id, **rev));
    if (!r) co_return std::unexpected(http_error(std::move(r.error())));
    if (r->status == 200 || r->status == 202 || r->status == 404) co_return CouchResult<void>{};
    co_return std::unexpected(unexpected_status(*r));
}

}  // namespace tamsor::couchdb
