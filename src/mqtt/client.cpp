#include "mqtt/client.hpp"

#include <mosquitto.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "common/log.hpp"

namespace tamsor::mqtt {
namespace asio = boost::asio;

namespace {

constexpr const char* kLibTarget = "mosquitto";
constexpr const char* kBrokerTarget = "tamsor::transport::broker";

struct ClientRequest {
    bool subscribe = false;
    bool disconnect = false;
    std::string topic;
    std::string payload;
    int qos = 1;
    bool retain = false;
};

// The requests themselves, in order; its capacity is the queue's bound.
using RequestChannel =
    asio::experimental::channel<void(boost::system::error_code, ClientRequest)>;

std::string error_text(int rc) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    return mosquitto_strerror(rc);
}

// A key protected by a passphrase would make OpenSSL ask for it on the terminal, holding the
// loop (or failing obscurely without one): give none, so that loading such a key fails.
int no_passphrase(char*, int, int, void*) { return 0; }

// libmosquitto only says "invalid arguments" for a TLS file it cannot open; name the file.
std::optional<std::string> unreadable(const char* what, const std::string& path) {
    if (std::FILE* f = std::fopen(path.c_str(), "r")) {
        std::fclose(f);
        return std::nullopt;
    }
    return std::string("cannot read the ") + what + " " + path + ": " + std::strerror(errno);
}

void init_library() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

std::size_t varint_len(std::size_t n) {
    if (n < 128) return 1;
    if (n < 16384) return 2;
    if (n < 2097152) return 3;
    return 4;
}

}  // namespace

std::size_t publish_packet_size(std::size_t topic_len, std::size_t payload_len) {
    std::size_t remaining = 2 + topic_len + 2 + payload_len;  // topic length, topic, packet id
    return 1 + varint_len(remaining) + remaining;
}

struct MqttClient::Impl {
    Impl(asio::any_io_executor ex, MqttOptions opt)
        : executor(ex),
          options(std::move(opt)),
          requests(ex, options.queue_capacity),
          misc_timer(ex) {}

    ~Impl() {
        // libmosquitto owns the socket: give it back instead of closing it twice.
        if (socket) socket->release();
        if (mosq) mosquitto_destroy(mosq);
    }

    void fail(std::string text) {
        if (!error) error = std::move(text);
        requests.close();
    }

    // The library's text for a failure. For TLS it says only "A TLS error occurred." (or, when
    // the broker rejects us after the handshake, "The connection was lost."); what went wrong
    // (a certificate that does not verify, a key that does not load, the broker's alert) is in
    // the error it logged just before.
    std::string describe(int rc) const {
        auto text = error_text(rc);
        if ((rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_CONN_LOST) && !library_error.empty())
            text += " (" + library_error + ")";
        return text;
    }

    // The broker's reason in our words: "connection refused: not authorised".
    static void on_connect(mosquitto*, void* obj, int rc) {
        if (rc == 0) {
            static_cast<Impl*>(obj)->connected = true;
            return;
        }
        std::string_view reason = mosquitto_connack_string(rc);
        if (reason.starts_with("Connection Refused: ")) reason.remove_prefix(20);
        if (reason.ends_with('.')) reason.remove_suffix(1);
        static_cast<Impl*>(obj)->fail("connection refused: " + std::string(reason));
    }
    static void on_disconnect(mosquitto*, void* obj, int rc) {
        auto* self = static_cast<Impl*>(obj);
        self->fail(rc == 0 ? std::string("disconnected") : self->describe(rc));
    }
    // A subscription is in force only once the broker acknowledged it: until then a request
    // published to its topic is not delivered to us. One it refuses never will be: whoever
    // relies on it must not go on as if it were heard, so the connection ends there.
    static void on_subscribe(mosquitto*, void* obj, int mid, int count, const int* granted) {
        auto* self = static_cast<Impl*>(obj);
        auto it = self->unacked.find(mid);
        if (it == self->unacked.end()) return;
        std::string filter = std::move(it->second);
        self->unacked.erase(it);
        for (int i = 0; i < count; ++i) {
            if (granted[i] != 0x80) continue;
            TLOG_ERROR(kBrokerTarget, "subscription refused by the broker",
                       log::kv("topic", filter));
            self->fail("subscription refused by the broker: " + filter);
            return;
        }
        if (self->unacked.empty() && !self->error && self->subscribed)
            std::exchange(self->subscribed, nullptr)();
    }
    static void on_message(mosquitto*, void* obj, const mosquitto_message* msg) {
        auto* self = static_cast<Impl*>(obj);
        std::string topic = msg->topic ? msg->topic : "";
        auto len = static_cast<std::size_t>(msg->payloadlen);
        std::size_t size = publish_packet_size(topic.size(), len);
        if (size > self->options.max_packet_size) {
            self->incoming.push_back({std::move(topic), {}, size, msg->retain});
            return;
        }
        self->incoming.push_back({std::move(topic),
                                  std::string(static_cast<const char*>(msg->payload), len), 0,
                                  msg->retain});
    }
    static void on_log(mosquitto*, void* obj, int level, const char* text) {
        auto lvl = log::Level::Debug;
        if (level & MOSQ_LOG_ERR) {
            lvl = log::Level::Error;
            // The first of a burst is the cause; OpenSSL's further lines are its context.
            auto* self = static_cast<Impl*>(obj);
            if (self->library_error.empty()) self->library_error = text;
        } else if (level & MOSQ_LOG_WARNING) {
            lvl = log::Level::Warn;
        } else if (level & (MOSQ_LOG_NOTICE | MOSQ_LOG_INFO)) {
            lvl = log::Level::Info;
        }
        TLOG(lvl, kLibTarget, text);
    }

    // Called only from the event-loop task.
    void check(int rc) {
        if (rc != MOSQ_ERR_SUCCESS) fail(describe(rc));
    }

    void apply(ClientRequest& r) {
        int rc;
        if (r.disconnect) {
            // The library writes DISCONNECT at once when it can and then reports the end
            // through on_disconnect.
            check(mosquitto_disconnect(mosq));
            return;
        }
        if (r.subscribe) {
            int mid = 0;
            rc = mosquitto_subscribe(mosq, &mid, r.topic.c_str(), r.qos);
            if (rc == MOSQ_ERR_SUCCESS) unacked.emplace(mid, r.topic);
        } else {
            rc = mosquitto_publish(mosq, nullptr, r.topic.c_str(),
                                   static_cast<int>(r.payload.size()), r.payload.data(), r.qos,
                                   r.retain);
        }
        if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST) {
            check(rc);
        } else if (rc != MOSQ_ERR_SUCCESS) {
            TLOG_WARN(kBrokerTarget, r.subscribe ? "subscribe failed" : "publish failed",
                      log::kv("topic", r.topic), log::kv("error", error_text(rc)));
        }
    }

    // Hands everything received from the request queue to the library.
    void drain_requests() {
        while (!received.empty() && !error) {
            ClientRequest r = std::move(received.front());
            received.pop_front();
            apply(r);
        }
    }

    // Waits for room in the bounded request queue.
    asio::awaitable<std::expected<void, std::string>> enqueue(ClientRequest r) {
        auto sent = co_await requests.async_send(boost::system::error_code{}, std::move(r),
                                                 asio::as_tuple(asio::use_awaitable));
        if (std::get<0>(sent)) co_return std::unexpected(std::string("request queue closed"));
        co_return std::expected<void, std::string>{};
    }

    // The loop's waits stay armed across wake-ups instead of being raced and cancelled on each
    // one: each is armed when it is not pending, and when it completes it notes what happened
    // and wakes the loop. All of them complete on the loop task's executor, so this state is
    // the loop's alone. A wait still pending when the client goes away finds it gone.
    template <class Executor>
    void arm_waits(const std::shared_ptr<Impl>& self, const Executor& loop) {
        auto waker = [weak = std::weak_ptr<Impl>(self), &loop](auto note) {
            return asio::bind_executor(loop, [weak, note](boost::system::error_code ec) {
                if (auto s = weak.lock()) {
                    note(*s, ec);
                    s->wake_loop();
                }
            });
        };
        using Ec = boost::system::error_code;
        if (!read_armed) {
            read_armed = true;
            socket->async_wait(asio::posix::stream_descriptor::wait_read, waker([](Impl& s, Ec) {
                                   s.read_armed = false;
                                   s.readable = true;  // errors show up in the read
                               }));
        }
        if (!misc_armed) {
            misc_armed = true;
            misc_timer.async_wait(waker([](Impl& s, Ec) {
                s.misc_armed = false;
                s.misc_due = true;
            }));
        }
        if (requests_open && !receive_armed) {
            receive_armed = true;
            requests.async_receive(asio::bind_executor(
                loop, [weak = std::weak_ptr<Impl>(self)](Ec closed, ClientRequest r) {
                    auto s = weak.lock();
                    if (!s) return;
                    s->receive_armed = false;
                    if (closed) {
                        s->requests_open = false;
                    } else {
                        s->received.push_back(std::move(r));
                        s->take_waiting();
                    }
                    s->wake_loop();
                }));
        }
        bool want_write = handshaking() ? SSL_want_write(ssl()) : mosquitto_want_write(mosq);
        if (!write_armed && want_write) {
            write_armed = true;
            socket->async_wait(asio::posix::stream_descriptor::wait_write,
                               waker([](Impl& s, Ec) {
                                   s.write_armed = false;
                                   s.writable = true;
                               }));
        }
    }

    // The socket is ready: read, or carry the TLS handshake on.
    void read() {
        if (handshaking()) {
            if (auto failed = connect_failure())
                return fail("could not connect to the broker" + *failed);
        }
        check(mosquitto_loop_read(mosq, 1));
        acknowledge_at_once();
        // What OpenSSL has already taken off the socket no longer wakes the read wait.
        if (!error && options.tls && ssl() && SSL_pending(ssl()) > 0) readable = true;
    }

    // A broker that keeps Nagle's algorithm on (mosquitto's default) holds its next packet to
    // us until we have acknowledged the last one, and the kernel delays that acknowledgement
    // by up to 40 ms hoping to carry it on a reply: every request/reply exchange would wait for
    // the timer. Quick-ack mode does not stay set, so it is set again after each read, which
    // also sends an acknowledgement already pending.
    void acknowledge_at_once() {
        if (error) return;
        int one = 1;
        ::setsockopt(mosquitto_socket(mosq), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }

    // libmosquitto 2.0 takes a TCP connect that failed under the TLS handshake for "try again"
    // (OpenSSL reports a system call error) and would be asked again for ever; the socket
    // knows. Its own error is gone when the handshake's first write already met it.
    std::optional<std::string> connect_failure() const {
        int fd = mosquitto_socket(mosq);
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0)
            return std::string(": ") + std::strerror(err);
        sockaddr_storage peer{};
        len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 && errno == ENOTCONN)
            return std::string();
        return std::nullopt;
    }

    SSL* ssl() const { return static_cast<SSL*>(mosquitto_ssl_get(mosq)); }
    // The TLS handshake has begun and not finished. Meanwhile libmosquitto's write side does
    // nothing and `mosquitto_want_write` can stay true from the first attempt, made while the
    // TCP connection was still being set up: a loop that trusted it would spin without ever
    // sending the rest of the handshake. OpenSSL itself says which way it is waiting.
    bool handshaking() const {
        auto* s = options.tls ? ssl() : nullptr;
        return s && !SSL_is_init_finished(s);
    }

    void wake_loop() { wake.try_send(boost::system::error_code{}); }

    // The requests already waiting in the queue come along with the one received, so that a
    // burst costs one turn of the loop.
    void take_waiting() {
        bool more = true;
        while (more && requests.try_receive([&](boost::system::error_code closed, ClientRequest r) {
            if (closed)
                more = requests_open = false;
            else
                received.push_back(std::move(r));
        })) {
        }
    }

    std::deque<ClientRequest> received;  // taken from the queue, not yet given to the library

    asio::any_io_executor executor;
    MqttOptions options;
    mosquitto* mosq = nullptr;
    RequestChannel requests;
    asio::steady_timer misc_timer;
    std::optional<asio::posix::stream_descriptor> socket;
    std::deque<IncomingMessage> incoming;
    std::optional<std::string> error;
    std::string library_error;  // the first error libmosquitto logged
    std::map<int, std::string> unacked;  // subscriptions sent, by message id
    std::function<void()> subscribed;
    bool started = false;
    bool connected = false;  // the broker accepted CONNECT
    bool requests_open = true;

    // One pending wake-up is enough: the loop looks at everything each time it wakes.
    asio::experimental::channel<void(boost::system::error_code)> wake{executor, 1};
    bool read_armed = false, misc_armed = false, receive_armed = false, write_armed = false;
    bool readable = false, writable = false, misc_due = false;
};

std::expected<std::shared_ptr<MqttClient>, std::string> MqttClient::create(
    asio::any_io_executor executor, MqttOptions options) {
    init_library();
    auto impl = std::make_shared<Impl>(executor, std::move(options));
    auto& o = impl->options;
    impl->mosq = mosquitto_new(o.client_id.c_str(), o.clean_session, impl.get());
    if (!impl->mosq) return std::unexpected(error_text(MOSQ_ERR_ERRNO));
    mosquitto_int_option(impl->mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(impl->mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_int_option(impl->mosq, MOSQ_OPT_SEND_MAXIMUM, o.max_inflight);
    if (o.credentials) {
        const auto& c = *o.credentials;
        int rc = mosquitto_username_pw_set(impl->mosq, c.username.c_str(),
                                           c.password ? c.password->c_str() : nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            return std::unexpected("broker credentials not usable: " + error_text(rc));
    }
    if (o.tls) {
        const auto& t = *o.tls;
        if (auto e = unreadable("CA file", t.ca_file)) return std::unexpected(*e);
        if (!t.cert_file.empty()) {
            if (auto e = unreadable("client certificate", t.cert_file)) return std::unexpected(*e);
            if (auto e = unreadable("client key", t.key_file)) return std::unexpected(*e);
        }
        auto file = [](const std::string& f) { return f.empty() ? nullptr : f.c_str(); };
        int rc = mosquitto_tls_set(impl->mosq, t.ca_file.c_str(), nullptr, file(t.cert_file),
                                   file(t.key_file), &no_passphrase);
        if (rc != MOSQ_ERR_SUCCESS) return std::unexpected("TLS set-up failed: " + error_text(rc));
    }
    if (!o.will_topic.empty()) {
        int rc = mosquitto_will_set(impl->mosq, o.will_topic.c_str(),
                                    static_cast<int>(o.will_payload.size()), o.will_payload.data(),
                                    o.will_qos, o.will_retain);
        if (rc != MOSQ_ERR_SUCCESS) return std::unexpected(error_text(rc));
    }
    mosquitto_connect_callback_set(impl->mosq, &Impl::on_connect);
    mosquitto_disconnect_callback_set(impl->mosq, &Impl::on_disconnect);
    mosquitto_message_callback_set(impl->mosq, &Impl::on_message);
    mosquitto_subscribe_callback_set(impl->mosq, &Impl::on_subscribe);
    mosquitto_log_callback_set(impl->mosq, &Impl::on_log);
    return std::shared_ptr<MqttClient>(new MqttClient(std::move(impl)));
}

MqttClient::MqttClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
MqttClient::~MqttClient() = default;

asio::awaitable<std::expected<void, std::string>> MqttClient::subscribe(std::string filter,
                                                                        int qos) {
    if (mosquitto_sub_topic_check(filter.c_str()) != MOSQ_ERR_SUCCESS)
        co_return std::unexpected("invalid subscription filter: " + filter);
    ClientRequest request{true, false, std::move(filter), {}, qos, false};
    co_return co_await impl_->enqueue(std::move(request));
}

asio::awaitable<std::expected<void, std::string>> MqttClient::publish(std::string topic,
                                                                      std::string payload, int qos,
                                                                      bool retain) {
    if (mosquitto_pub_topic_check(topic.c_str()) != MOSQ_ERR_SUCCESS)
        co_return std::unexpected("invalid publish topic: " + topic);
    auto size = publish_packet_size(topic.size(), payload.size());
    if (size > impl_->options.max_packet_size)
        co_return std::unexpected("packet of " + std::to_string(size) +
                                  " bytes exceeds the limit of " +
                                  std::to_string(impl_->options.max_packet_size) + " bytes");
    ClientRequest request{false, false, std::move(topic), std::move(payload), qos, retain};
    co_return co_await impl_->enqueue(std::move(request));
}

asio::awaitable<std::expected<void, std::string>> MqttClient::disconnect() {
    ClientRequest request;
    request.disconnect = true;
    co_return co_await impl_->enqueue(std::move(request));
}

void MqttClient::on_subscribed(std::function<void()> callback) {
    impl_->subscribed = std::move(callback);
}

void MqttClient::close_requests() {
    impl_->requests.close();
}

asio::awaitable<std::expected<IncomingMessage, std::string>> MqttClient::next_event() {
    auto& s = *impl_;
    if (!s.started) {
        s.started = true;
        // The TCP connection completes in the background and CONNECT goes out once the socket
        // is writable (over TLS, once the handshake is done), so a slow broker never holds the
        // loop; a refusal shows up in the first write or read. The host name is still resolved
        // here (getaddrinfo), which is immediate for the local broker and the addresses
        // operators configure.
        int rc = mosquitto_connect_async(s.mosq, s.options.host.c_str(), s.options.port,
                                         static_cast<int>(s.options.keep_alive.count()));
        if (rc != MOSQ_ERR_SUCCESS) {
            s.fail("could not connect to the broker: " + s.describe(rc));
        } else {
            s.socket.emplace(s.executor, mosquitto_socket(s.mosq));
            s.misc_timer.expires_after(std::chrono::seconds(1));
        }
    }
    auto loop = co_await asio::this_coro::executor;
    for (;;) {
        if (!s.incoming.empty()) {
            auto msg = std::move(s.incoming.front());
            s.incoming.pop_front();
            co_return msg;
        }
        if (s.error) co_return std::unexpected(*s.error);
        // The handshake moves on through the read side, whichever way it waited.
        if (std::exchange(s.readable, false) ||
            (s.handshaking() && std::exchange(s.writable, false))) {
            s.read();
            continue;
        }
        if (std::exchange(s.misc_due, false)) {  // keep-alive and retries, about once a second
            s.check(mosquitto_loop_misc(s.mosq));
            s.misc_timer.expires_after(std::chrono::seconds(1));
            continue;
        }
        // Nothing goes out before the broker has accepted CONNECT: a broker that refuses answers
        // CONNACK and closes the connection, and a subscription written meanwhile would fail
        // first and hide the broker's reason.
        if (s.connected) s.drain_requests();
        if (s.error) continue;
        if (!s.handshaking() && mosquitto_want_write(s.mosq)) {
            s.check(mosquitto_loop_write(s.mosq, 1));
            if (s.error) continue;
        }
        s.arm_waits(impl_, loop);
        co_await s.wake.async_receive(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace tamsor::mqtt
