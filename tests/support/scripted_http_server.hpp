// A small HTTP server on 127.0.0.1 that answers from a script, for what a real server will not
// do on demand: chosen statuses, broken bodies, connections closed between requests, slow
// answers. It records every request it receives.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tamsor::test {

struct ScriptedResponse {
    enum class Mode {
        Normal,         // the answer, connection kept open
        CloseAfter,     // the answer (advertising keep-alive), then the connection is closed
        TruncatedBody,  // headers announce more body than is sent, then the connection closes
        NoAnswer,       // the connection is closed without any answer
    };
    unsigned status = 200;
    std::string body;
    Mode mode = Mode::Normal;
    std::chrono::milliseconds delay{0};
    std::string content_type = "application/json";
    std::string set_cookie{};  // a `Set-Cookie` header, when not empty
};

struct RecordedRequest {
    std::string method;
    std::string target;
    std::string authorization;
    std::string content_type;
    std::string body;
    std::string cookie{};
};

class ScriptedHttpServer {
public:
    struct State;
    using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

    ScriptedHttpServer();
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // http://<userinfo>@127.0.0.1:<port>
    std::string base_url(std::string_view userinfo = "user:pass") const;

    // Answers in order; when the queue is empty the handler answers, else 500 "unscripted".
    void push(ScriptedResponse response);
    void set_handler(Handler handler);
    // Clients with credentials first ask for a session (`POST /_session`): unless told to
    // script it, the server refuses it itself (404, neither recorded nor taken from the
    // script), as a server without sessions would, so the client sends its credentials.
    void script_sessions();

    std::vector<RecordedRequest> requests() const;
    std::size_t connections() const;

private:
    std::unique_ptr<State> state_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace tamsor::test
