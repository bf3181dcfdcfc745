/*
 * A coroutine HTTP server on a loopback port, run on its own thread, that answers each request
 * from a queue of scripted responses, then from an optional handler, otherwise with 500. State is
 * shared by the accept loop, every connection coroutine and the test thread. It holds the
 * io_context, queue, handler, recorded requests and connection count, with one mutex guarding the
 * mutable parts. The constructor binds, spawns the accept loop and starts the thread; the
 * destructor closes the acceptor and stops the io_context from inside that thread, then joins it.
 */
#include "support/scripted_http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

namespace tamsor::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// script, handler, requests, connections and script_sessions are read or written from both threads
// and are touched only under mutex.
struct ScriptedHttpServer::State {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    mutable std::mutex mutex;
    std::deque<ScriptedResponse> script;
    Handler handler;
    std::vector<RecordedRequest> requests;
    std::size_t connections = 0;
    bool script_sessions = false;

    ScriptedResponse next(const RecordedRequest& req) {
        // The handler is copied under the lock and called after it is released, so a handler may
        // itself call push, requests or set_handler without deadlocking.
        Handler h;
        {
            std::lock_guard lock(mutex);
            // Unless script_sessions was called, session requests are answered here, before they
            // are recorded and before they take an entry from the queue.
            if (req.target.ends_with("/_session") && !script_sessions) return ScriptedResponse{404, R"({"error":"not_found"})"};
            requests.push_back(req);
            if (!script.empty()) {
                // The queue always wins over the handler; the handler is consulted only once the
                // queue is empty.
                auto r = std::move(script.front());
                script.pop_front();
                return r;
            }
            h = handler;
        }
        if (h) return h(req);
        return ScriptedResponse{500, R"({"error":"unscripted"})"};
    }
};

namespace {

// as_tuple returns errors as values instead of throwing, so each loop can end quietly when a
// socket or the acceptor closes.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> serve(ScriptedHttpServer::State* state, tcp::socket socket) {
    // The buffer lives across requests on the connection, so bytes of a following request that
    // were already read are not lost.
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> req;
        auto [ec, n] = co_await http::async_read(socket, buffer, req, kToken);
        (void)n;
        // End of stream or an unreadable request ends this connection without an answer.
        if (ec) co_return;
        RecordedRequest recorded{std::string(req.method_string()), std::string(req.target()),
                                 std::string(req[http::field::authorization]),
                                 std::string(req[http::field::content_type]), req.body(),
                                 std::string(req[http::field::cookie])};
        ScriptedResponse answer = state->next(recorded);
        if (answer.delay.count() > 0) {
            // The delay waits on a timer, so other connections keep being served during it.
            asio::steady_timer timer(socket.get_executor(), answer.delay);
            co_await timer.async_wait(kToken);
        }
        beast::error_code ignored;
        switch (answer.mode) {
            case ScriptedResponse::Mode::NoAnswer:
                socket.shutdown(tcp::socket::shutdown_both, ignored);
                socket.close(ignored);
                co_return;
            case ScriptedResponse::Mode::TruncatedBody: {
                // Written by hand because beast would set Content-Length from the real body. Here
                // it announces 100 bytes more than are sent: a 2-byte body goes out with
                // Content-Length 102, then the connection closes mid-body.
                std::string raw = fmt::format(
                    "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}",
                    answer.status,
                    std::string_view(http::obsolete_reason(static_cast<http::status>(answer.status))),
                    answer.content_type, answer.body.size() + 100, answer.body);
                co_await asio::async_write(socket, asio::buffer(raw), kToken);
                socket.shutdown(tcp::socket::shutdown_both, ignored);
                socket.close(ignored);
                co_return;
            }
            case ScriptedResponse::Mode::Normal:
            case ScriptedResponse::Mode::CloseAfter: {
                http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
                res.set(http::field::content_type, answer.content_type);
                if (!answer.set_cookie.empty()) res.set(http::field::set_cookie, answer.set_cookie);
                // Keep-alive is advertised even for CloseAfter, so the client expects to reuse a
                // connection that is then closed.
                res.keep_alive(true);
                res.body() = std::move(answer.body);
                res.prepare_payload();
                auto [wec, wn] = co_await http::async_write(socket, res, kToken);
                (void)wn;
                if (wec) co_return;
                if (answer.mode == ScriptedResponse::Mode::CloseAfter) {
                    socket.shutdown(tcp::socket::shutdown_both, ignored);
                    socket.close(ignored);
                    co_return;
                }
                break;
            }
        }
    }
}

asio::awaitable<void> accept_loop(ScriptedHttpServer::State* state) {
    for (;;) {
        // Any accept error ends the loop, including the one after the destructor closes the
        // acceptor.
        auto [ec, socket] = co_await state->acceptor.async_accept(kToken);
        if (ec) co_return;
        {
            std::lock_guard lock(state->mutex);
            // Each accepted connection is counted before its coroutine starts, so connections()
            // can show whether a client reconnected.
            ++state->connections;
        }
        // The raw State pointer stays valid because State is destroyed only after the thread
        // running io has been joined.
        asio::co_spawn(state->io, serve(state, std::move(socket)), asio::detached);
    }
}

}  // namespace

ScriptedHttpServer::ScriptedHttpServer() : state_(std::make_unique<State>()) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(ep.protocol());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(ep);
    state_->acceptor.listen();
    // port_ records the port the OS picked for port 0; base_url uses it.
    port_ = state_->acceptor.local_endpoint().port();
    asio::co_spawn(state_->io, accept_loop(state_.get()), asio::detached);
    // From here on io runs only on thread_; the test thread reaches the server only through the
    // mutex-guarded methods below.
    thread_ = std::thread([state = state_.get()] { state->io.run(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
    // Posted so the close and stop run on the server thread rather than alongside its coroutines;
    // stop makes run return, which lets join finish.
    asio::post(state_->io, [state = state_.get()] {
        beast::error_code ignored;
        state->acceptor.close(ignored);
        state->io.stop();
    });
    thread_.join();
}

std::string ScriptedHttpServer::base_url(std::string_view userinfo) const {
    // An empty userinfo gives a URL without credentials; the header's default is "user:pass".
    if (userinfo.empty()) return fmt::format("http://127.0.0.1:{}", port_);
    return fmt::format("http://{}@127.0.0.1:{}", userinfo, port_);
}

void ScriptedHttpServer::push(ScriptedResponse response) {
    std::lock_guard lock(state_->mutex);
    state_->script.push_back(std::move(response));
}

void ScriptedHttpServer::script_sessions() {
    std::lock_guard lock(state_->mutex);
    state_->script_sessions = true;
}

void ScriptedHttpServer::set_handler(Handler handler) {
    std::lock_guard lock(state_->mutex);
    state_->handler = std::move(handler);
}

std::vector<RecordedRequest> ScriptedHttpServer::requests() const {
    std::lock_guard lock(state_->mutex);
    // Returns a copy, so the test can inspect it while the server keeps recording.
    return state_->requests;
}

std::size_t ScriptedHttpServer::connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
}

}  // namespace tamsor::test
