// CouchDB conventions: URL forms and id encoding, strict body reading, and the HTTP client with
// its request patterns against a scripted server.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/base64.hpp"
#include "couchdb/client.hpp"
#include "support/async_run.hpp"
#include "support/scripted_http_server.hpp"

using namespace tamsor;
using namespace tamsor::couchdb;
using tamsor::test::RecordedRequest;
using tamsor::test::ScriptedHttpServer;
using tamsor::test::ScriptedResponse;
using Mode = ScriptedResponse::Mode;
namespace http = boost::beast::http;

// ---------------------------------------------------------------------------------------------
// Pure

TEST(PercentEncode, EncodesEveryByteButTheUnreservedOnes) {
    struct Case {
        std::string_view in, out;
    };
    for (auto [in, out] : std::initializer_list<Case>{
             {"", ""},
             {"user-1", "user-1"},
             {"AZaz09-._~", "AZaz09-._~"},
             {"a/b", "a%2Fb"},
             {"C7::B9", "C7%3A%3AB9"},
             {"a b", "a%20b"},
             {"a+b", "a%2Bb"},
             {"100%", "100%25"},
             {"?#&=", "%3F%23%26%3D"},
             {"é", "%C3%A9"},
             {"\n", "%0A"},
             {"\x7f\xff", "%7F%FF"},
             {"%2F", "%252F"},  // nothing is unescaped first
         }) {
        EXPECT_EQ(percent_encode(in), out) << in;
    }
}

TEST(UrlForms, TrailingSlashesNeverChangeTheRequestUrl) {
    for (std::string_view configured :
         {"http://u:p@db.local:5984", "http://u:p@db.local:5984/", "http://u:p@db.local:5984///"}) {
        EXPECT_EQ(trim_base_url(configured), "http://u:p@db.local:5984") << configured;
        auto client = CouchClient::create(configured);
        ASSERT_TRUE(client) << client.error();
        EXPECT_EQ((*client)->display_url(document_path("tamsors", "a/b")),
                  "http://db.local:5984/tamsors/a%2Fb");
    }
    EXPECT_EQ(trim_base_url("///"), "");
    EXPECT_EQ(trim_base_url(""), "");
}

TEST(UrlForms, PathsPerOperation) {
    EXPECT_EQ(database_path("user_templates"), "/user_templates");
    EXPECT_EQ(document_path("credentials", "C7::B9"), "/credentials/C7%3A%3AB9");
    EXPECT_EQ(delete_path("tamsors", "u 1", "2-ab/c"), "/tamsors/u%201?rev=2-ab%2Fc");
    EXPECT_EQ(find_path("tamsors"), "/tamsors/_find");
}

TEST(ReadRequest, ReadsAreKnownByMethodOrReadOnlyEndpoint) {
    struct Case {
        http::verb method;
        std::string_view target;
        bool read;
    };
    for (auto c : std::initializer_list<Case>{
             {http::verb::get, "/db/a", true},
             {http::verb::get, "/db/_changes?feed=longpoll", true},
             {http::verb::head, "/db", true},
             {http::verb::post, "/db/_find", true},
             {http::verb::post, "/db/_explain", true},
             {http::verb::post, "/db/_all_docs?include_docs=true", true},
             {http::verb::post, "/db/_all_docs/queries", true},
             {http::verb::post, "/db/_design_docs", true},
             {http::verb::post, "/db/_bulk_get?revs=true", true},
             {http::verb::post, "/db/_revs_diff", true},
             {http::verb::post, "/db/_changes?filter=_doc_ids", true},
             {http::verb::post, "/db/_design/d/_view/v", true},
             {http::verb::post, "/db/_design/d/_view/v/queries", true},
             {http::verb::post, "/_dbs_info", true},
             {http::verb::post, "/db", false},
             {http::verb::post, "/db/", false},
             {http::verb::post, "/db/_bulk_docs", false},
             {http::verb::post, "/db/_index", false},
             {http::verb::post, "/db/_purge", false},
             {http::verb::post, "/db/_compact", false},
             {http::verb::post, "/db/_design/d/_update/u", false},
             {http::verb::post, "/db/_find/x", false},
             {http::verb::post, "/db/x_find", false},
             {http::verb::post, "/db/queries", false},
             {http::verb::post, "/db/a?x=/_find", false},
             {http::verb::post, "", false},
             {http::verb::put, "/db/_find", false},
             {http::verb::put, "/db/a", false},
             {http::verb::delete_, "/db/a?rev=1-a", false},
             {http::verb::copy, "/db/a", false},
             {http::verb::patch, "/db/_all_docs", false},
         }) {
        EXPECT_EQ(is_read_request(c.method, c.target), c.read)
            << std::string_view(http::to_string(c.method)) << " " << c.target;
    }
}

TEST(StatusText, CodeAndReasonPhrase) {
    EXPECT_EQ(status_text(409), "409 Conflict");
    EXPECT_EQ(status_text(500), "500 Internal Server Error");
    EXPECT_EQ(status_text(401), "401 Unauthorized");
    EXPECT_EQ(status_text(404), "404 Not Found");
    CouchDbError refused{CouchDbError::UnexpectedStatus{412, "{}"}};
    EXPECT_EQ(refused.message(), "CouchDB returned 412 Precondition Failed: {}");
}

TEST(CouchClientCreate, RefusesUnusableUrls) {
    for (std::string_view bad : {"ftp://u:p@host/", "not a url", "http://"}) {
        auto client = CouchClient::create(bad);
        EXPECT_FALSE(client) << bad;
    }
    auto client = CouchClient::create("ftp://admin:topsecret@host:21");
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().find("topsecret"), std::string::npos) << client.error();
}

// The URL in that error shows nothing of a password written raw, whatever it holds and however
// the rest of the URL then reads: unparsable, without a host, or with another scheme.
TEST(CouchClientCreate, RefusedUrlShowsNoPartOfThePassword) {
    struct Case {
        std::string_view url;
        std::string_view shown;
        std::initializer_list<std::string_view> secret;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"http://u:p@/w?rd#1:x%@127.0.0.1:5984",
              "http://127.0.0.1:5984",
              {"p@", "/w", "rd#1", ":x%"}},
             {"http://u:p/w?rd#1:x%@127.0.0.1:5984",
              "http://127.0.0.1:5984",
              {"u:p", "/w", "rd#1", ":x%"}},
             {"http://u:p@/w?rd#1:x@127.0.0.1:5984",
              "http://127.0.0.1:5984",
              {"p@", "/w", "rd#1", ":x@"}},
             {"ftp://admin:s@/cr#t@h:21", "ftp://h:21", {"admin", "s@", "/cr", "cr#t"}},
             {"http://u:%zz@h:5984/", "http://h:5984", {"u:", "%zz"}},
         }) {
        auto client = CouchClient::create(c.url);
        ASSERT_FALSE(client) << c.url;
        const std::string& error = client.error();
        EXPECT_EQ(error.rfind(fmt::format("invalid CouchDB URL {}: ", c.shown), 0), 0u)
            << c.url << " -> " << error;
        for (auto s : c.secret)
            EXPECT_EQ(error.find(s), std::string::npos) << c.url << " -> " << error;
    }
}

TEST(ParseDocument, RepeatedNamedMemberMakesTheBodyUnreadable) {
    struct Case {
        std::string_view body;
        bool ok;
    };
    for (auto [body, ok] : std::initializer_list<Case>{
             {R"({"_id":"a","n":1})", true},
             {R"({"_id":"a","_id":"b"})", false},           // named member twice
             {R"({"_id":"a","x":1,"x":2})", true},          // unknown member twice: last kept
             {R"({"_id":"a","sub":{"_id":1,"_id":2}})", true},  // nested: not a member of the type
             {R"({"_id":"a"} x)", false},                   // text after the value
             {R"({"_id":"a")", false},
         }) {
        EXPECT_EQ(parse_document(body, {"_id", "n"}).has_value(), ok) << body;
    }
    EXPECT_EQ(parse_document(R"({"_id":"a","_id":"b"})", {"_id"}).error().message,
              "duplicate field `_id`");
    EXPECT_EQ((*parse_document(R"({"x":1,"x":2})", {"_id"}))["x"], 2);
}

// ---------------------------------------------------------------------------------------------
// Client and request patterns against a scripted server

class ScriptedCouch : public ::testing::Test {
protected:
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return test::run_on(io, std::move(task), std::chrono::seconds(20));
    }
    std::unique_ptr<CouchClient> make(std::string url, CouchClient::Options options = {}) {
        auto c = CouchClient::create(url, options);
        if (!c) throw std::runtime_error(c.error());
        return std::move(*c);
    }
    std::string basic(std::string_view user_password) {
        return "Basic " + base64::encode(std::span(
                              reinterpret_cast<const std::uint8_t*>(user_password.data()),
                              user_password.size()));
    }

    ScriptedHttpServer server;
    boost::asio::io_context io;
};

TEST_F(ScriptedCouch, PercentEncodedPasswordAuthenticatesAndNeverShows) {
    auto client = make(server.base_url("admin:p%40ss%2F%3F%23") + "/");
    server.push({200, "{}"});
    ASSERT_TRUE(run(client->request(http::verb::get, "/db/a")));
    EXPECT_EQ(server.requests().back().authorization, basic("admin:p@ss/?#"));

    // Neither that password nor one written raw shows in a display URL or an error text.
    std::uint16_t port;
    {
        ScriptedHttpServer gone;
        port = gone.port();
    }
    for (auto userinfo : {"admin:p%40ss%2F%3F%23", "admin:pa/ss?#x"}) {
        SCOPED_TRACE(userinfo);
        auto created = CouchClient::create(fmt::format("http://{}@127.0.0.1:{}", userinfo, port));
        std::string shown = created ? created.value()->display_url("/db") : created.error();
        if (created) {
            auto r = run(created.value()->request(http::verb::get, "/db/a"));
            ASSERT_FALSE(r);
            shown += r.error();
        }
        for (auto secret : {"p%40ss", "p@ss", "ss%2F", "%3F%23", "pa/ss", "?#x"})
            EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
    }
}

TEST_F(ScriptedCouch, CredentialsGoInTheHeaderOnlyAndBodiesAreJson) {
    // User-info is percent-decoded before it becomes the basic credentials.
    auto client = make(server.base_url("us%3Aer:p%40ss%25") + "/couch//");
    server.push({201, R"({"ok":true})"});
    server.push({200, "{}"});
    auto put = run(client->request(http::verb::put, "/db/x", std::string(R"({"a":1})")));
    ASSERT_TRUE(put) << put.error();
    EXPECT_EQ(put->status, 201u);
    auto get = run(client->request(http::verb::get, "/db/x"));
    ASSERT_TRUE(get) << get.error();

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "PUT");
    EXPECT_EQ(reqs[0].target, "/couch/db/x");
    EXPECT_EQ(reqs[0].authorization, basic("us:er:p@ss%"));
    EXPECT_EQ(reqs[0].content_type, "application/json");
    EXPECT_EQ(reqs[0].body, R"({"a":1})");
    EXPECT_EQ(reqs[1].authorization, basic("us:er:p@ss%"));
    EXPECT_EQ(reqs[1].content_type, "");
    EXPECT_EQ(server.connections(), 1u) << "the keep-alive connection is reused";
}

// With credentials the client opens a session and sends its cookie instead of the password,
// follows the cookie the server renews, and opens a new session once when one has ended. A
// server that gives no session (here one that refuses the login) gets the credentials.
TEST_F(ScriptedCouch, ASessionCookieStandsForTheCredentials) {
    server.script_sessions();
    auto client = make(server.base_url("ada:p%40ss") + "/couch/");
    server.push({200, R"({"ok":true})", Mode::Normal, {}, "application/json", "AuthSession=abc; Version=1; Path=/; HttpOnly"});
    server.push({200, "{}", Mode::Normal, {}, "application/json", "AuthSession=def; Version=1; Path=/; HttpOnly"});
    server.push({401, R"({"error":"unauthorized"})"});
    server.push({200, R"({"ok":true})", Mode::Normal, {}, "application/json", "AuthSession=ghi; Path=/"});
    server.push({200, R"({"again":true})"});
    ASSERT_TRUE(run(client->request(http::verb::get, "/db/x")));
    auto again = run(client->request(http::verb::put, "/db/y", std::string("{}")));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->body, R"({"again":true})");
    std::vector<std::string> seen;
    for (const auto& r : server.requests())
        seen.push_back(r.method + " " + r.target + " [" + r.cookie + "]" + (r.authorization.empty() ? "" : " basic") +
                       (r.body.empty() ? "" : " " + r.body));
    EXPECT_EQ(seen, (std::vector<std::string>{
                        R"(POST /couch/_session [] basic {"name":"ada","password":"p@ss"})",
                        "GET /couch/db/x [AuthSession=abc]",
                        "PUT /couch/db/y [AuthSession=def] {}",
                        R"(POST /couch/_session [] basic {"name":"ada","password":"p@ss"})",
                        "PUT /couch/db/y [AuthSession=ghi] {}",
                    }));

    ScriptedHttpServer refusing;
    refusing.script_sessions();
    refusing.push({401, R"({"error":"unauthorized"})"});
    refusing.push({401, R"({"error":"unauthorized"})"});
    auto plain = make(refusing.base_url("ada:wrong"));
    auto answer = run(plain->request(http::verb::get, "/db/x"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 401u);  // the server's own answer to the credentials
    auto reqs = refusing.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target, "/db/x");
    EXPECT_EQ(reqs[1].authorization, basic("ada:wrong"));
    EXPECT_EQ(reqs[1].cookie, "");
}

TEST_F(ScriptedCouch, ConnectionClosedWhileIdleIsReplacedOnce) {
    auto client = make(server.base_url());
    server.push({200, "{}", Mode::CloseAfter});
    server.push({200, R"({"second":true})"});
    ASSERT_TRUE(run(client->request(http::verb::get, "/db/a")));
    // Give the close time to arrive so the kept connection is really stale.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto second = run(client->request(http::verb::get, "/db/b"));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->body, R"({"second":true})");
    EXPECT_EQ(server.requests().size(), 2u) << "the request itself is sent once";
    EXPECT_EQ(server.connections(), 2u);
}

TEST_F(ScriptedCouch, KeptConnectionClosedByTheServerIsNotUsedForAWrite) {
    auto client = make(server.base_url());
    server.push({200, "{}", Mode::CloseAfter});
    server.push({201, R"({"ok":true})"});
    ASSERT_TRUE(run(client->request(http::verb::get, "/db/a")));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto put = run(client->request(http::verb::put, "/db/b", std::string("{}")));
    ASSERT_TRUE(put) << put.error();
    EXPECT_EQ(put->status, 201u);
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.connections(), 2u);
}

// The server took the request on a kept connection and closed it without an answer: a read is
// asked again on a new connection, a write may have been applied and is never sent twice.
TEST_F(ScriptedCouch, LostAnswerOnAKeptConnectionIsResentOnlyForReads) {
    struct Case {
        http::verb method;
        std::string_view target;
        bool answered;
        std::size_t requests;
    };
    for (auto c : std::initializer_list<Case>{
             {http::verb::get, "/db/b", true, 3},
             {http::verb::head, "/db/b", true, 3},
             {http::verb::post, "/db/_find", true, 3},
             {http::verb::post, "/db/_all_docs?include_docs=true", true, 3},
             {http::verb::post, "/db/_bulk_get", true, 3},
             {http::verb::put, "/db/b", false, 2},
             {http::verb::post, "/db/b", false, 2},
             {http::verb::post, "/db/_bulk_docs", false, 2},
             {http::verb::delete_, "/db/b", false, 2},
         }) {
        SCOPED_TRACE(fmt::format("{} {}", std::string_view(http::to_string(c.method)), c.target));
        ScriptedHttpServer couch;
        auto client = make(couch.base_url());
        couch.push({200, "{}"});
        couch.push({0, "", Mode::NoAnswer});
        couch.push({200, "{}"});
        ASSERT_TRUE(run(client->request(http::verb::get, "/db/a")));
        std::optional<std::string> body;
        if (c.method == http::verb::put || c.method == http::verb::post) body = "{}";
        auto r = run(client->request(c.method, std::string(c.target), body));
        EXPECT_EQ(r.has_value(), c.answered) << (r ? "" : r.error());
        auto reqs = couch.requests();
        ASSERT_EQ(reqs.size(), c.requests);
        EXPECT_EQ(reqs.back().target, c.target);
        EXPECT_EQ(couch.connections(), c.answered ? 2u : 1u);
    }
}

// A `_find` is a read sent as POST: after one answered with keep-alive, the server drops the
// connection (at once, or only once the next query arrived); that next query is answered on a
// new connection.
TEST_F(ScriptedCouch, QueryOnAKeptConnectionTheServerDroppedIsAnsweredOnANewOne) {
    for (auto [first, second] : std::initializer_list<std::pair<Mode, Mode>>{
             {Mode::Normal, Mode::NoAnswer},
             {Mode::CloseAfter, Mode::Normal},
         }) {
        ScriptedHttpServer couch;
        auto client = make(couch.base_url());
        couch.push({200, R"({"docs":[1]})", first});
        couch.push({200, R"({"docs":[2]})", second});
        couch.push({200, R"({"docs":[3]})"});
        auto one = run(query(*client, "db", R"({"selector":{}})"));
        ASSERT_TRUE(one) << one.error().message();
        auto two = run(query(*client, "db", R"({"selector":{}})"));
        ASSERT_TRUE(two) << two.error().message();
        EXPECT_EQ(*two, second == Mode::NoAnswer ? R"({"docs":[3]})" : R"({"docs":[2]})");
        EXPECT_EQ(couch.connections(), 2u);
        for (const auto& q : couch.requests()) {
            EXPECT_EQ(q.method + " " + q.target, "POST /db/_find");
            EXPECT_EQ(q.body, R"({"selector":{}})");
        }
    }
}

TEST_F(ScriptedCouch, ConnectionDroppedOnAFreshConnectionIsAnErrorNotARetry) {
    auto client = make(server.base_url("admin:hunter2"));
    // No session, and the connection closed after saying so: the request goes on a fresh one.
    server.script_sessions();
    server.push({404, R"({"error":"not_found"})", Mode::CloseAfter});
    server.push({0, "", Mode::NoAnswer});
    auto r = run(client->request(http::verb::get, "/db/a"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(fmt::format("http://127.0.0.1:{}/db/a", server.port())),
              std::string::npos)
        << r.error();
    EXPECT_EQ(r.error().find("hunter2"), std::string::npos);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(ScriptedCouch, OverallTimeOutEndsASlowRequest) {
    auto client = make(server.base_url(), {.timeout = std::chrono::milliseconds(200)});
    server.push({200, "{}", Mode::Normal, std::chrono::milliseconds(3000)});
    auto start = std::chrono::steady_clock::now();
    auto r = run(client->request(http::verb::get, "/db/_changes"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("operation timed out"), std::string::npos) << r.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
}

namespace {

using Timed =
    std::pair<std::expected<HttpResponse, std::string>, std::chrono::steady_clock::duration>;

// The request's own duration, whatever else is still pending on the loop when it ends.
boost::asio::awaitable<Timed> timed_get(CouchClient& client, std::string target) {
    auto start = std::chrono::steady_clock::now();
    auto r = co_await client.request(http::verb::get, std::move(target));
    co_return Timed(std::move(r), std::chrono::steady_clock::now() - start);
}

}  // namespace

// Name resolution is part of the request's time limit: a name server that answers late, or
// never, ends the request at its deadline as "operation timed out"; an answer that comes after
// that harms nothing.
TEST_F(ScriptedCouch, NameResolutionCountsTowardsTheTimeOut) {
    using std::chrono::milliseconds;
    using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
    struct Case {
        std::optional<milliseconds> answer_after;  // none: never answers
        milliseconds timeout;
        bool answered;
    };
    server.set_handler([](const RecordedRequest&) { return ScriptedResponse{200, "{}"}; });
    const Endpoints local{{boost::asio::ip::make_address("127.0.0.1"), server.port()}};
    for (auto c : std::initializer_list<Case>{
             {std::nullopt, milliseconds(200), false},
             {milliseconds(1500), milliseconds(200), false},
             {milliseconds(0), milliseconds(200), true},  // answered before the request waits
             {milliseconds(50), milliseconds(5000), true},
         }) {
        SCOPED_TRACE(c.answer_after ? c.answer_after->count() : -1);
        std::vector<CouchClient::Options::ResolveDone> unanswered;
        CouchClient::Options options{.timeout = c.timeout};
        options.resolve = [&, c](const boost::asio::any_io_executor& ex, const std::string& host,
                                 const std::string& port, CouchClient::Options::ResolveDone done) {
            EXPECT_EQ(host, "couch.invalid");
            EXPECT_EQ(port, std::to_string(server.port()));
            if (!c.answer_after) {
                unanswered.push_back(std::move(done));
            } else if (c.answer_after->count() == 0) {
                done({}, local);
            } else {
                auto timer = std::make_shared<boost::asio::steady_timer>(ex, *c.answer_after);
                timer->async_wait(
                    [timer, done, &local](boost::system::error_code) { done({}, local); });
            }
        };
        auto client = make(fmt::format("http://u:p@couch.invalid:{}", server.port()), options);
        auto [r, took] = run(timed_get(*client, "/db/_all_docs"));
        if (c.answered) {
            EXPECT_TRUE(r) << r.error();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), fmt::format("error sending request for url "
                                             "(http://couch.invalid:{}/db/_all_docs): operation "
                                             "timed out",
                                             server.port()));
            EXPECT_GE(took, c.timeout);
            EXPECT_LT(took, c.timeout + milliseconds(500));
        }
    }
}

TEST_F(ScriptedCouch, RefusedConnectionNamesTheUrlWithoutCredentials) {
    std::uint16_t port;
    {
        ScriptedHttpServer gone;
        port = gone.port();
    }
    for (std::string base : {"", "/couch"}) {
        auto client = make(fmt::format("http://admin:hunter2@127.0.0.1:{}{}", port, base));
        auto r = run(client->request(http::verb::get, "/db/a"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), fmt::format("error sending request for url (http://127.0.0.1:{}{}/db/a): "
                                         "Connection refused",
                                         port, base));
    }
}

TEST_F(ScriptedCouch, EnsureDatabaseAcceptsCreatedAndExisting) {
    struct Case {
        ScriptedResponse answer;
        std::string_view error;  // empty: success
    };
    for (const auto& c : std::initializer_list<Case>{
             {{201, R"({"ok":true})"}, ""},
             {{412, R"({"error":"file_exists"})"}, ""},
             {{401, R"({"error":"unauthorized","reason":"Name or password is incorrect."})"},
              R"(CouchDB returned 401 Unauthorized: {"error":"unauthorized","reason":"Name or password is incorrect."})"},
             {{500, R"({"error":"boom"})"}, R"(CouchDB returned 500 Internal Server Error: {"error":"boom"})"},
             {{500, R"({"err)", Mode::TruncatedBody}, "CouchDB returned 500 Internal Server Error: "},
             {{200, "{}"}, "CouchDB returned 200 OK: {}"},
         }) {
        auto client = make(server.base_url());
        server.push(c.answer);
        auto r = run(ensure_database(*client, "tamsors"));
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().message();
        } else {
            ASSERT_FALSE(r) << c.error;
            EXPECT_EQ(r.error().message(), c.error);
        }
        auto last = server.requests().back();
        EXPECT_EQ(last.method, "PUT");
        EXPECT_EQ(last.target, "/tamsors");
    }
}

TEST_F(ScriptedCouch, ReadDocumentAbsenceAndFailures) {
    auto client = make(server.base_url());
    server.push({404, R"({"error":"not_found"})"});
    server.push({200, R"({"_id":"a/b"})"});
    server.push({201, R"({})"});
    server.push({200, R"({"_id":)", Mode::TruncatedBody});

    auto absent = run(read_document(*client, "db", "a/b"));
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
    auto present = run(read_document(*client, "db", "a/b"));
    ASSERT_TRUE(present && *present);
    EXPECT_EQ(**present, R"({"_id":"a/b"})");
    auto odd = run(read_document(*client, "db", "a/b"));
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().message(), "CouchDB returned 201 Created: {}");
    auto broken = run(read_document(*client, "db", "a/b"));
    ASSERT_FALSE(broken);
    EXPECT_TRUE(std::holds_alternative<CouchDbError::Http>(broken.error().kind));
    EXPECT_EQ(server.requests().front().target, "/db/a%2Fb");
}

// Without a known revision it is read first; a known one is used at once, and read again only
// when stale.
TEST_F(ScriptedCouch, DeleteDocumentUsesTheRevisionItKnowsOrReadsIt) {
    using Steps = std::vector<ScriptedResponse>;
    struct Case {
        std::string name;
        Steps answers;
        std::vector<std::string> requests;  // "METHOD target"
        std::string_view error;             // empty: success
        std::string_view known_rev = {};
    };
    const std::vector<Case> cases{
        {"deleted", Steps{{200, R"({"_id":"u/1","_rev":"3-a b"})"}, {200, R"({"ok":true})"}},
         {"GET /db/u%2F1", "DELETE /db/u%2F1?rev=3-a%20b"}, ""},
        {"already gone", Steps{{404, R"({"error":"not_found"})"}}, {"GET /db/u%2F1"}, ""},
        {"no revision", Steps{{200, R"({"_id":"u/1"})"}}, {"GET /db/u%2F1"}, ""},
        {"gone in between", Steps{{200, R"({"_rev":"1-a"})"}, {404, "{}"}},
         {"GET /db/u%2F1", "DELETE /db/u%2F1?rev=1-a"}, ""},
        {"accepted", Steps{{200, R"({"_rev":"1-a"})"}, {202, "{}"}},
         {"GET /db/u%2F1", "DELETE /db/u%2F1?rev=1-a"}, ""},
        {"conflict", Steps{{200, R"({"_rev":"1-a"})"}, {409, R"({"error":"conflict"})"}},
         {"GET /db/u%2F1", "DELETE /db/u%2F1?rev=1-a"},
         R"(CouchDB returned 409 Conflict: {"error":"conflict"})"},
        {"read refused", Steps{{500, "oops"}}, {"GET /db/u%2F1"},
         "CouchDB returned 500 Internal Server Error: oops"},
        {"revision not a string", Steps{{200, R"({"_rev":7})"}}, {"GET /db/u%2F1"},
         "HTTP error: error decoding response body: invalid type: integer `7`, expected a string"},
        {"known revision", Steps{{200, R"({"ok":true})"}}, {"DELETE /db/u%2F1?rev=2-b"}, "", "2-b"},
        {"known revision, gone", Steps{{404, "{}"}}, {"DELETE /db/u%2F1?rev=2-b"}, "", "2-b"},
        {"known revision stale", Steps{{409, "{}"}, {200, R"({"_rev":"3-c"})"}, {200, "{}"}},
         {"DELETE /db/u%2F1?rev=2-b", "GET /db/u%2F1", "DELETE /db/u%2F1?rev=3-c"}, "", "2-b"},
        {"known revision refused", Steps{{500, "oops"}}, {"DELETE /db/u%2F1?rev=2-b"},
         "CouchDB returned 500 Internal Server Error: oops", "2-b"},
    };
    for (const auto& c : cases) {
        ScriptedHttpServer fresh;
        for (const auto& a : c.answers) fresh.push(a);
        auto client = make(fresh.base_url());
        auto r = run(delete_document(*client, "db", "u/1", c.known_rev));
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().message());
        } else {
            EXPECT_EQ(r ? "" : r.error().message(), c.error) << c.name;
        }
        std::vector<std::string> seen;
        for (const auto& q : fresh.requests()) seen.push_back(q.method + " " + q.target);
        EXPECT_EQ(seen, c.requests) << c.name;
        client.reset();
    }
}

TEST_F(ScriptedCouch, QueryAcceptsAny2xxAndWriteOnly201Or202) {
    auto client = make(server.base_url());
    server.push({203, R"({"docs":[]})"});
    server.push({400, R"({"error":"bad_request"})"});
    server.push({200, R"({"ok":true})"});
    auto ok = run(query(*client, "db", R"({"limit":1})"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, R"({"docs":[]})");
    auto bad = run(query(*client, "db", "{}"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), R"(CouchDB returned 400 Bad Request: {"error":"bad_request"})");
    auto write = run(write_document(*client, "db", "C7::B9", "{}"));
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().message(), R"(CouchDB returned 200 OK: {"ok":true})");
    // The new revision comes back, so that the next write or delete is one request.
    server.push({201, R"({"ok":true,"id":"C7::B9","rev":"1-a"})"});
    server.push({202, R"({"ok":true})"});
    EXPECT_EQ(run(write_document(*client, "db", "C7::B9", "{}")), "1-a");
    EXPECT_EQ(run(write_document(*client, "db", "C7::B9", "{}")), "");
    auto reqs = server.requests();
    EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "POST /db/_find");
    EXPECT_EQ(reqs[2].method + " " + reqs[2].target, "PUT /db/C7%3A%3AB9");
}
