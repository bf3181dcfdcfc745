/*
 * A request/reply client for the command-line tool over MQTT: each request is published on a
 * request topic carrying a fresh id, and its answer arrives on the reply topic with the same id.
 * One detached pump coroutine reads every incoming message, files replies into the in-flight map,
 * hands event messages to the handler of the request being waited on, and wakes waiters through a
 * channel. connect must succeed first; then send registers and publishes a request, receive waits
 * for that request's answer, and close disconnects and waits for the pump to stop. Client and pump
 * share State through a shared_ptr, so the state lives as long as the pump runs.
 */
#include "ctl/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "mqtt/client.hpp"
#include "mqtt/service_side.hpp"
#include "transport/codec.hpp"
#include "transport/router.hpp"

namespace tamsor::ctl {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using Signal = asio::experimental::channel<void(boost::system::error_code)>;

namespace {

// Prints the duration in seconds with %g: 10000 ms gives "10 s" and 1500 ms gives "1.5 s".
std::string seconds_text(std::chrono::milliseconds d) {
    return fmt::format("{:g} s", static_cast<double>(d.count()) / 1000.0);
}

// Two 32-bit draws, each as eight hex digits: sixteen characters in all.
std::string random_hex() {
    std::random_device device;
    std::uniform_int_distribution<std::uint32_t> pick;
    return fmt::format("{:08x}{:08x}", pick(device), pick(device));
}

}  // namespace

// Needs an object with a boolean `ok`; a success must carry an object `result`, a failure an
// object `error`, whose code and message default to empty and whose `nack` is kept only when it is
// a string.
std::expected<Reply, std::string> parse_reply(std::string_view payload) {
    auto parsed = json::parse(payload);
    if (!parsed) return std::unexpected("reply is not JSON: " + parsed.error().message);
    const json::Json& j = *parsed;
    // find is called only on an object; otherwise `ok` is set to end so the single check below
    // covers both cases.
    auto ok = j.is_object() ? j.find("ok") : j.end();
    if (!j.is_object() || ok == j.end() || !ok->is_boolean())
        return std::unexpected(std::string("reply has no `ok`"));
    Reply reply;
    reply.raw = std::string(payload);
    reply.ok = ok->get<bool>();
    if (reply.ok) {
        auto result = j.find("result");
        if (result == j.end() || !result->is_object())
            return std::unexpected(std::string("reply has no `result`"));
        reply.result = *result;
        return reply;
    }
    auto error = j.find("error");
    if (error == j.end() || !error->is_object())
        return std::unexpected(std::string("error reply has no `error`"));
    reply.code = error->value("code", "");
    reply.message = error->value("message", "");
    if (auto nack = error->find("nack"); nack != error->end() && nack->is_string())
        reply.nack = nack->get<std::string>();
    return reply;
}

struct Client::State {
    // The channel buffers up to eight wake-ups, so wake can post without anyone waiting.
    State(asio::any_io_executor executor, std::shared_ptr<mqtt::MqttClient> c)
        : mqtt(std::move(c)), signal(executor, 8) {}

    std::shared_ptr<mqtt::MqttClient> mqtt;
    // The random part keeps the ids of two tool runs on one broker apart; the sequence number
    // keeps one run's requests apart.
    std::string id_prefix = "ctl-" + random_hex() + "-";
    std::uint64_t sequence = 0;
    std::chrono::milliseconds timeout{10'000};
    // The reply topics of the requests in flight, and what came on each.
    std::map<std::string, std::optional<std::string>, std::less<>> replies;
    EventHandler on_event;  // the waiting request's
    std::optional<std::string> bad_event;  // why the waiting request's handler could not read one
    // Refreshed by every event; receive measures its silence deadline from here.
    Clock::time_point last_heard = Clock::now();
    bool subscribed = false;
    std::optional<std::string> ended;  // the connection's end, once it ended
    bool pump_done = false;
    Signal signal;  // something above changed

    // try_send never blocks; when the buffer is full the signal is dropped, which loses nothing
    // because waiters recheck their condition on every wake-up.
    void wake() { signal.try_send(boost::system::error_code{}); }

    asio::awaitable<void> pump() {
        for (;;) {
            auto event = co_await mqtt->next_event();
            if (!event) {
                // The reason the connection ended is kept for send, receive and connect to report.
                ended = event.error();
                break;
            }
            const std::string& topic = event->topic;
            // Only the first message on a waited-for reply topic is kept; later ones fall through
            // to the event check.
            if (auto reply = replies.find(topic); reply != replies.end() && !reply->second) {
                reply->second = std::move(event->payload);
                wake();
            } else if (topic.starts_with(transport::topics::V2_EVENT_PREFIX)) {
                // Any event counts as hearing from the service, which pushes the waiting request's
                // deadline out.
                last_heard = Clock::now();
                // Once one event has failed the handler, further events are ignored until receive
                // resets the flag.
                if (on_event && !bad_event) {
                    const auto type =
                        std::string_view(topic).substr(transport::topics::V2_EVENT_PREFIX.size());
                    auto payload = json::parse(event->payload);
                    // Anyone on the broker can publish an event: one the request cannot read
                    // ends it with that reason instead of ending this task.
                    try {
                        // A payload that is not JSON reaches the handler as a null value.
                        on_event(type, payload ? *payload : json::Json());
                    } catch (const std::exception& e) {
                        bad_event = fmt::format("event {} of the wrong shape ({})", type, e.what());
                        wake();
                    }
                }
            }
        }
        // Lets close see that the pump has stopped reading.
        pump_done = true;
        wake();
    }

    // Waits until `done()` holds or the deadline passes; false on the deadline.
    asio::awaitable<bool> wait_until(const std::function<bool()>& done,
                                     const std::function<Clock::time_point()>& deadline) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!done()) {
            auto until = deadline();
            if (Clock::now() >= until) co_return false;
            timer.expires_at(until);
            co_await (signal.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                      timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        }
        co_return true;
    }
};

Client::Client(std::shared_ptr<State> state) : state_(std::move(state)) {}

// state_ is checked before use; the pump's own copy of the shared state stays alive after the
// Client is gone.
Client::~Client() {
    if (state_) state_->mqtt->close_requests();
}

asio::awaitable<std::expected<std::shared_ptr<Client>, std::string>> Client::connect(
    asio::any_io_executor executor, const app::BrokerSettings& broker,
    std::chrono::milliseconds timeout) {
    const mqtt::MqttConfig config = app::mqtt_config(broker);
    mqtt::MqttOptions options;
    options.host = config.host;
    options.port = config.port;
    options.credentials = config.credentials;
    options.tls = config.tls;
    options.keep_alive = config.keep_alive;
    // The same packet limit the restore passes to sync_payloads when it sizes its payloads.
    options.max_packet_size = mqtt::MAX_PACKET_SIZE;
    // Our own id next to the service's (taking its id would throw the service off the broker),
    // and no last will: the tool going away tells the cabinet nothing.
    options.client_id = broker.client_id + "-ctl-" + random_hex().substr(0, 8);
    auto created = mqtt::MqttClient::create(executor, options);
    if (!created) co_return std::unexpected(created.error());
    auto state = std::make_shared<State>(executor, std::move(*created));
    state->timeout = timeout;
    // A weak pointer, so the callback stored in the MQTT client does not keep State alive through
    // that client.
    state->mqtt->on_subscribed([weak = std::weak_ptr<State>(state)] {
        if (auto s = weak.lock()) {
            s->subscribed = true;
            s->wake();
        }
    });
    // The pump starts before subscribing so that a refused connection is recorded in `ended` while
    // the subscriptions are queued.
    asio::co_spawn(executor, [state]() -> asio::awaitable<void> { co_await state->pump(); },
                   asio::detached);
    // One wildcard subscription each for every reply topic and every event topic, at QoS 1.
    for (auto prefix : {transport::topics::V2_REPLY_PREFIX, transport::topics::V2_EVENT_PREFIX}) {
        auto queued = co_await state->mqtt->subscribe(std::string(prefix) + "+", 1);
        // A refused connection closes the queue: its reason is the one to tell.
        if (!queued) co_return std::unexpected(state->ended.value_or(queued.error()));
    }
    const auto deadline = Clock::now() + timeout;
    bool ready = co_await state->wait_until(
        [&] { return state->subscribed || state->ended.has_value(); }, [&] { return deadline; });
    // The connection's end is checked before the timeout because its reason tells more.
    if (state->ended) co_return std::unexpected(*state->ended);
    if (!ready) {
        state->mqtt->close_requests();
        co_return std::unexpected(
            fmt::format("no answer from the broker within {}", seconds_text(timeout)));
    }
    // Built with new because the constructor is private and make_shared could not reach it.
    co_return std::shared_ptr<Client>(new Client(std::move(state)));
}

namespace {
std::unexpected<RequestError> no_reply(std::string text) {
    return std::unexpected(RequestError{RequestError::Kind::NoReply, std::move(text)});
}
}  // namespace

// The reply topic is registered before publishing, so an answer that comes back at once is already
// caught by the pump; the topic is the handle receive takes.
asio::awaitable<std::expected<std::string, RequestError>> Client::send(json::OrderedJson command) {
    auto& s = *state_;
    if (s.ended) co_return no_reply("connection to the broker ended: " + *s.ended);
    // The first request of a run gets sequence 1, appended to the run's prefix.
    const std::string id = s.id_prefix + std::to_string(++s.sequence);
    std::string topic = std::string(transport::topics::V2_REPLY_PREFIX) + id;
    s.replies.emplace(topic, std::nullopt);
    auto published = co_await s.mqtt->publish(
        std::string(transport::topics::V2_REQUEST_PREFIX) + id, command.dump(), 1, false);
    if (!published) {
        s.replies.erase(topic);
        co_return no_reply("request not sent: " + published.error());
    }
    co_return topic;
}

// Only one request can be waited on at a time, since the event handler and the bad-event reason
// are single fields of the shared state.
asio::awaitable<std::expected<Reply, RequestError>> Client::receive(
    std::string sent, EventHandler on_event, std::chrono::milliseconds patience) {
    auto& s = *state_;
    auto reply = s.replies.find(sent);
    if (reply == s.replies.end()) co_return no_reply("no such request in flight");
    s.bad_event.reset();
    s.on_event = std::move(on_event);
    s.last_heard = Clock::now();
    // The deadline counts from the last message heard, not from the start: with a 10 s timeout and
    // 5 s of patience, a long sync that keeps sending progress events runs on, and 15 s of silence
    // ends the wait.
    const auto silence = s.timeout + patience;
    co_await s.wait_until([&] { return reply->second || s.ended || s.bad_event; },
                          [&] { return s.last_heard + silence; });
    // The entry is removed whatever the outcome, so the same request cannot be received twice.
    std::optional<std::string> payload = std::move(reply->second);
    s.replies.erase(reply);
    s.on_event = nullptr;
    // An unreadable event wins over an answer that arrived meanwhile.
    if (s.bad_event) co_return std::unexpected(RequestError{RequestError::Kind::BadEvent, *s.bad_event});
    if (payload) {
        auto parsed = parse_reply(*payload);
        if (!parsed) co_return no_reply(parsed.error());
        co_return std::move(*parsed);
    }
    if (s.ended) co_return no_reply("connection to the broker ended: " + *s.ended);
    co_return no_reply(fmt::format("no reply within {}", seconds_text(silence)));
}

// Nothing to do when the connection has already ended or the disconnect fails; otherwise waits up
// to two seconds for the pump to see the end.
asio::awaitable<void> Client::close() {
    auto& s = *state_;
    if (s.ended) co_return;
    if (!co_await s.mqtt->disconnect()) co_return;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    co_await s.wait_until([&] { return s.pump_done; }, [&] { return deadline; });
}

}  // namespace tamsor::ctl
