// The command line's side of the v2 API: one MQTT connection of its own, requests each with a
// random id, and the events published while it waits.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/config.hpp"
#include "common/json.hpp"

namespace tamsor::ctl {

// One v2 reply: `result` when `ok`, else the error's `code` and `message`.
struct Reply {
    bool ok = false;
    json::Json result;
    std::string code;
    std::string message;
    std::string nack;  // the module's refusal by name ("IsNotUsed"), when it refused
    std::string raw;   // the payload as it came
};

// Why a request got no reply.
struct RequestError {
    enum class Kind {
        NoReply,   // not sent, no reply in time, or the connection ended
        BadEvent,  // an event the request follows came in a shape it cannot read
    };
    Kind kind;
    std::string text;
};

// Reads a reply payload; the error describes what is wrong with it.
std::expected<Reply, std::string> parse_reply(std::string_view payload);

// Called for each event published while a request waits. It may throw on a payload it cannot
// read (nlohmann's type errors): the request then ends with `BadEvent`. A payload that is not
// JSON arrives as null.
using EventHandler = std::function<void(std::string_view type, const json::Json& payload)>;

class Client {
public:
    // Connects and subscribes to the replies and the events; the error says why the broker
    // could not be used (refused, unreachable, not within `timeout`).
    static boost::asio::awaitable<std::expected<std::shared_ptr<Client>, std::string>> connect(
        boost::asio::any_io_executor executor, const app::BrokerSettings& broker,
        std::chrono::milliseconds timeout);
    ~Client();

    // Sends one request without waiting for its reply: the reply is taken with `receive` and
    // the handle this gives. Several may be in flight; the service answers them in order.
    boost::asio::awaitable<std::expected<std::string, RequestError>> send(json::OrderedJson command);
    // Waits for the reply of a request sent with `send`. The time-out counts the service's
    // silence: every event it publishes meanwhile starts it again, so a long upload that
    // reports its progress is waited for; `patience` is added for requests that wait for a
    // person's finger. The error: no reply in time, the connection ended, or an event it could
    // not read.
    boost::asio::awaitable<std::expected<Reply, RequestError>> receive(
        std::string sent, EventHandler on_event = {},
        std::chrono::milliseconds patience = std::chrono::milliseconds(0));

    // A clean goodbye, so that the broker drops the session at once.
    boost::asio::awaitable<void> close();

    struct State;

private:
    explicit Client(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace tamsor::ctl
