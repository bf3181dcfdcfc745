// The MQTT side of the service: one connection, the subscriptions, the ingress loop, a handler
// task per request, the event forwarder and the identify/enroll sessions.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "dispatcher/handle.hpp"
#include "transport/codec.hpp"
#include "transport/mqtt_client.hpp"
#include "transport/router.hpp"

namespace tamsor::transport {

struct BrokerConfig {
    std::string host;
    std::uint16_t port = 1883;
    std::string client_id;
    std::chrono::seconds keep_alive{10};
};

struct BrokerError {
    enum class Kind { Connection, Client };
    Kind kind;
    std::string text;  // the client's description
    std::string message() const {
        return kind == Kind::Connection ? "MQTT connection error: " + text
                                        : "MQTT client (libmosquitto) error: " + text;
    }
};

inline constexpr std::size_t CLIENT_QUEUE_CAPACITY = 64;
inline constexpr std::size_t MAX_PACKET_SIZE = 10240;

// The pauses of the identify and enroll sessions.
struct SessionTimings {
    SessionTimings() = default;  // not an aggregate: it is passed to coroutines
    SessionTimings(std::chrono::milliseconds identify, std::chrono::milliseconds enroll)
        : identify_retry_delay(identify), enroll_retry_delay(enroll) {}
    std::chrono::milliseconds identify_retry_delay{1000};  // after an identify error
    std::chrono::milliseconds enroll_retry_delay{2000};    // between enroll attempts
};
inline constexpr int ENROLL_MAX_ATTEMPTS = 3;

// The connection options: last will, clean session, in-flight window, size limits.
MqttOptions broker_options(const BrokerConfig& config);

// Runs until the connection fails (Connection error) or the event forwarder ends (success).
boost::asio::awaitable<std::expected<void, BrokerError>> run_broker(
    BrokerConfig config, dispatcher::DispatcherHandle handle,
    SessionTimings timings = SessionTimings());

using MqttHandle = std::shared_ptr<MqttClient>;

// QoS 1, retain off; a refusal is logged at error level ("publish failed", with its size).
boost::asio::awaitable<void> publish(const MqttHandle& client, const Publication& publication);

// A v2 reply as it can be published: one over the packet size limit becomes the
// "reply-too-large" error reply on the same topic.
Publication fit_reply(Publication reply);

// Identify and enroll sessions.
enum class SessionKind { Identify, Enroll };

namespace session_command {
struct Enable {};
struct Disable {};
struct StartEnroll {
    dispatcher::Request request;
    Origin origin;
};
}  // namespace session_command
using SessionCommand = std::variant<session_command::Enable, session_command::Disable,
                                    session_command::StartEnroll>;

// An unbounded first-in first-out queue from the ingress loop (sole sender) to the session task.
class SessionQueue;
std::shared_ptr<SessionQueue> make_session_queue(const boost::asio::any_io_executor& executor);
// False when the session task has gone.
bool send_session_command(SessionQueue& queue, SessionCommand command);
void close_session_queue(SessionQueue& queue);

// Runs until the queue is closed; owns the single session slot.
boost::asio::awaitable<void> session_task(std::shared_ptr<SessionQueue> queue, MqttHandle client,
                                          dispatcher::DispatcherHandle handle,
                                          SessionTimings timings = SessionTimings());

}  // namespace tamsor::transport
