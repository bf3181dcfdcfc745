/*
 * Keeps a second MQTT client whose retained state topic reports whether the service is up. create
 * builds that client with a "-state" id and a retained "offline" last will; run drains its events
 * until the connection ends, then signals ended_. online publishes a retained "online". close sets
 * closing_, publishes a retained "offline", disconnects, and waits for run's signal or the time
 * bound. The closing_ flag, shared by all three methods, decides whether the connection's end
 * counts as an error.
 */
#include "mqtt/state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "transport/router.hpp"

namespace tamsor::mqtt {
namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "tamsor::transport::broker";
}

MqttOptions state_client_options(const MqttConfig& config, const std::string& version,
                                 const std::string& mode) {
    MqttOptions o = client_options(config);
    // A distinct client id keeps this client apart from the main connection, which builds its
    // options from the same config.
    o.client_id = config.client_id + "-state";
    o.will_topic = std::string(transport::topics::V2_STATE);
    o.will_payload = transport::state_payload("offline", version, mode);
    o.will_qos = 1;
    o.will_retain = true;
    return o;
}

StateConnection::StateConnection(std::shared_ptr<MqttClient> client, std::string version,
                                 std::string mode, const asio::any_io_executor& executor)
    : client_(std::move(client)),
      version_(std::move(version)),
      mode_(std::move(mode)),
      ended_(executor, 1) {}

std::expected<std::shared_ptr<StateConnection>, MqttError> StateConnection::create(
    asio::any_io_executor executor, const MqttConfig& config, std::string version,
    std::string mode) {
    auto client = MqttClient::create(executor, state_client_options(config, version, mode));
    if (!client) return std::unexpected(MqttError{MqttError::Kind::Client, client.error()});
    // Built with new because the constructor is private, which make_shared could not reach.
    return std::shared_ptr<StateConnection>(
        new StateConnection(std::move(*client), std::move(version), std::move(mode), executor));
}

asio::awaitable<std::expected<void, MqttError>> StateConnection::run() {
    // Nothing is subscribed here: the event loop only returns when the connection ends.
    for (;;) {
        // Every successful event is ignored; only an error leaves the loop.
        auto event = co_await client_->next_event();
        if (event) continue;
        // The signal comes before the closing_ check, so a waiting close is released on either
        // path. With capacity 1 it is kept even if close is not waiting yet.
        ended_.try_send(boost::system::error_code{});
        // closing_ is set, so this end is the disconnect that close asked for and counts as
        // success.
        if (closing_) co_return std::expected<void, MqttError>{};
        // The end reads as the main connection's would (both share broker, credentials and
        // TLS: a refusal is the same text); this line tells which one it was.
        TLOG_ERROR(kTarget, "MQTT state connection failed", log::kv("error", event.error()));
        MqttError error{MqttError::Kind::Connection, event.error()};
        co_return std::unexpected(std::move(error));
    }
}

asio::awaitable<void> StateConnection::online() {
    // Skipped once close has begun, so a late "online" cannot overwrite the retained "offline".
    if (closing_) co_return;
    auto published =
        co_await client_->publish(std::string(transport::topics::V2_STATE),
                                  transport::state_payload("online", version_, mode_), 1, true);
    if (!published)
        TLOG_ERROR(kTarget, "publish failed", log::kv("topic", transport::topics::V2_STATE),
                   log::kv("error", published.error()));
}

asio::awaitable<void> StateConnection::close(std::optional<std::string> reason,
                                             std::chrono::steady_clock::duration bound) {
    using namespace asio::experimental::awaitable_operators;
    // Set first so that run reports the coming disconnect as success and online stops publishing.
    closing_ = true;
    std::optional<std::string_view> why;
    if (reason) why = *reason;
    auto payload = transport::state_payload("offline", version_, mode_, why);
    // Both are refused at once when the connection has already ended.
    auto published = co_await client_->publish(std::string(transport::topics::V2_STATE),
                                               std::move(payload), 1, true);
    if (!published) co_return;
    auto disconnecting = co_await client_->disconnect();
    if (!disconnecting) co_return;
    // With the || operator, the first of the two waits to finish cancels the other. If the broker
    // never ends the connection, close returns after `bound`.
    asio::steady_timer timer(co_await asio::this_coro::executor, bound);
    co_await (ended_.async_receive(asio::as_tuple(asio::use_awaitable)) ||
              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
}

}  // namespace tamsor::mqtt
