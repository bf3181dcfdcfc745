// An MQTT 3.1.1 client: libmosquitto driven from the Asio loop, without a library thread.
//
// One task owns the connection and polls `next_event`; it alone calls into libmosquitto. Every
// other task subscribes and publishes through a bounded request queue in front of it, so the
// library never sees two threads and a slow connection makes publishers wait instead of
// growing memory without bound.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tamsor::mqtt {

// What the broker is told about who we are. The password never reaches a log line or an error
// text.
struct MqttCredentials {
    std::string username;
    std::optional<std::string> password;
};

// TLS towards the broker: the CA its certificate must chain to (the host name is checked too),
// and the client certificate with its key when the broker asks for one (both or neither).
struct MqttTls {
    std::string ca_file;
    std::string cert_file;
    std::string key_file;
};

struct MqttOptions {
    std::string host;
    std::uint16_t port = 1883;
    std::string client_id;
    std::optional<MqttCredentials> credentials;  // none: the broker must allow anonymous clients
    std::optional<MqttTls> tls;                  // none: plain TCP
    std::chrono::seconds keep_alive{10};
    bool clean_session = true;
    std::string will_topic;  // empty: no last will
    std::string will_payload;
    int will_qos = 1;
    bool will_retain = false;
    int max_inflight = 100;
    std::size_t max_packet_size = 10240;  // incoming and outgoing
    std::size_t queue_capacity = 64;
};

struct IncomingMessage {
    std::string topic;
    std::string payload;
    // The whole packet was larger than `max_packet_size`; the payload is then empty.
    std::size_t oversized_bytes = 0;
    // Replayed by the broker from its store (at subscription), not published just now.
    bool retained = false;
};

// The size of the PUBLISH packet that would carry this message at QoS 1.
std::size_t publish_packet_size(std::size_t topic_len, std::size_t payload_len);

class MqttClient : public std::enable_shared_from_this<MqttClient> {
public:
    // Creates the client; nothing touches the network until `next_event` is first polled.
    static std::expected<std::shared_ptr<MqttClient>, std::string> create(
        boost::asio::any_io_executor executor, MqttOptions options);
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Request side, from any task: waits while the queue is full. The error is the client's
    // refusal (queue closed, invalid topic, packet over the size limit).
    boost::asio::awaitable<std::expected<void, std::string>> subscribe(std::string filter,
                                                                      int qos);
    boost::asio::awaitable<std::expected<void, std::string>> publish(std::string topic,
                                                                    std::string payload, int qos,
                                                                    bool retain);
    // Queued behind everything asked before it: a clean DISCONNECT, after which the broker
    // forgets the last will. The event loop then ends with the error "disconnected".
    boost::asio::awaitable<std::expected<void, std::string>> disconnect();
    // Called once, from the event loop, when the broker has acknowledged every subscription
    // sent so far: from then on publications to those topics reach us. Set it before the
    // first `next_event`. A subscription the broker refuses (SUBACK 0x80) ends the connection
    // instead, with the error "subscription refused by the broker: <filter>".
    void on_subscribed(std::function<void()> callback);
    // Refuses every later request.
    void close_requests();

    // Event loop side, one task only: connects on first use, then sends queued requests,
    // keeps the connection alive and yields the next incoming publication, or the error that
    // ended the connection (every later call returns the same error).
    boost::asio::awaitable<std::expected<IncomingMessage, std::string>> next_event();

    struct Impl;

private:
    explicit MqttClient(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;  // shared with the client's pending waits, which hold it weakly
};

}  // namespace tamsor::mqtt
