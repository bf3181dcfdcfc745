// The MQTT side of the service: one connection, the subscriptions, the ingress loop, a handler
// task per request, the event forwarder and the identify/enroll sessions, all of them tasks of
// the service's task group.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/task_group.hpp"
#include "dispatcher/handle.hpp"
#include "dispatcher/vitals.hpp"
#include "mqtt/client.hpp"
#include "mqtt/sessions.hpp"
#include "transport/codec.hpp"
#include "transport/router.hpp"

namespace tamsor::mqtt {

struct MqttConfig {
    std::string host;
    std::uint16_t port = 1883;
    std::string client_id;
    std::chrono::seconds keep_alive{10};
    std::optional<MqttCredentials> credentials;  // none: anonymous
    std::optional<MqttTls> tls;                  // none: plain TCP
};

struct MqttError {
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

// How long `status` waits for the module's count and for CouchDB's answer (both at once): a
// peer that takes longer shows as not answering, and the reply still comes within 3 s.
inline constexpr std::chrono::seconds STATUS_PEER_WAIT{2};

// What the rest of the service lends the MQTT side: the facts `status` reports beside the
// dispatcher's, and whom to tell once requests are served.
struct ServiceFacts {
    std::string version;
    std::string mode;  // "normal" or "vamo"
    std::string serial_port;
    std::uint32_t baud = 0;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::shared_ptr<const dispatcher::Vitals> vitals;  // none: its figures read as zero
    // The round trip of a GET of CouchDB's root, or nothing when it did not answer within
    // STATUS_PEER_WAIT. Unset: CouchDB reads as unreachable.
    std::function<boost::asio::awaitable<std::optional<std::chrono::milliseconds>>()>
        probe_couchdb;
    // Called once, when the broker has acknowledged every subscription: from then on requests
    // are served.
    std::function<void()> on_subscribed;
};

// The connection options: last will, clean session, in-flight window, size limits.
MqttOptions client_options(const MqttConfig& config);

// The name of the connection's two tasks: the ingress loop, which ends with the error that ended
// the connection, and the event forwarder, which ends with success once the dispatcher's events
// have ended (or a Fatal has been published). Both return std::expected<void, MqttError>, so
// that the group reports how they ended.
inline constexpr std::string_view BROKER_TASK = "broker";

// Creates the client, subscribes, and starts in `tasks` the connection's two tasks
// (`BROKER_TASK`), the session task and, as requests arrive, a task per request. Returns once
// they have started, or with the error that kept the connection from starting.
boost::asio::awaitable<std::expected<void, MqttError>> start_mqtt(
    MqttConfig config, dispatcher::DispatcherHandle handle, TaskGroup tasks,
    SessionTimings timings = SessionTimings(), ServiceFacts facts = ServiceFacts());

// The MQTT side on its own, in a task group of its own: runs until the connection fails
// (Connection error) or the event forwarder ends (success); an exception that ends any of its
// tasks ends it too.
boost::asio::awaitable<std::expected<void, MqttError>> run_mqtt(
    MqttConfig config, dispatcher::DispatcherHandle handle,
    SessionTimings timings = SessionTimings(), ServiceFacts facts = ServiceFacts());

// QoS 1, retain off; a refusal is logged at error level ("publish failed", with its size).
boost::asio::awaitable<void> publish(const MqttHandle& client,
                                     const transport::Publication& publication);

// A v2 reply as it can be published: one over the packet size limit becomes the
// "reply-too-large" error reply on the same topic.
transport::Publication fit_reply(transport::Publication reply);

}  // namespace tamsor::mqtt
