#include "mqtt/service_side.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

#include "common/log.hpp"
#include "common/text.hpp"

namespace tamsor::mqtt {
namespace asio = boost::asio;
using namespace transport;

namespace {

constexpr const char* kTarget = "tamsor::transport::broker";

// What the MQTT side's tasks share beside the client: the facts the service lends, the session
// queue and the count of retained requests ignored.
struct Shared {
    ServiceFacts facts;
    std::shared_ptr<SessionQueue> sessions;
    std::uint64_t retained_ignored = 0;
};

std::string_view request_id_of(std::string_view topic) {
    return topic.substr(topics::V2_REQUEST_PREFIX.size());
}

asio::awaitable<void> publish_all(MqttHandle client, std::vector<Publication> publications) {
    for (const auto& p : publications) co_await publish(client, p);
}

// The module's own count, through the dispatcher like any request; nothing when it does not come
// within the bound (a silent module, a long request ahead in the queue).
asio::awaitable<std::optional<std::uint32_t>> module_count(dispatcher::DispatcherHandle handle) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, STATUS_PEER_WAIT);
    dispatcher::Request request = dispatcher::req::EnrollCount{};
    auto got = co_await (handle.request(std::move(request)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    auto* answer = std::get_if<0>(&got);
    if (!answer || !*answer) co_return std::nullopt;
    if (auto* count = std::get_if<dispatcher::resp::EnrollCount>(&**answer)) co_return count->count;
    co_return std::nullopt;
}

asio::awaitable<std::optional<std::chrono::milliseconds>> couchdb_round_trip(
    std::shared_ptr<const Shared> shared) {
    if (!shared->facts.probe_couchdb) co_return std::nullopt;
    co_return co_await shared->facts.probe_couchdb();
}

asio::awaitable<StatusReport> gather_status(dispatcher::DispatcherHandle handle,
                                            std::shared_ptr<const Shared> shared) {
    using namespace asio::experimental::awaitable_operators;
    const auto& facts = shared->facts;
    // Both peers at once: the reply waits for the slower one only.
    auto count = module_count(handle);
    auto probe = couchdb_round_trip(shared);
    auto [enrolled, latency] = co_await (std::move(count) && std::move(probe));

    StatusReport report;
    report.version = facts.version;
    report.mode = facts.mode;
    report.uptime_s = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                         facts.started)
            .count());
    report.module.port = facts.serial_port;
    report.module.baud = facts.baud;
    report.module.enrolled = enrolled;
    report.couchdb.reachable = latency.has_value();
    if (latency) report.couchdb.latency_ms = static_cast<std::uint64_t>(latency->count());
    if (const auto& v = facts.vitals) {
        report.module.security_level = v->security_level;
        report.sync = {v->uploading, v->sync_done, v->sync_total};
        report.transport_errors = v->consecutive_transport_errors;
    }
    auto session = active_session(*shared->sessions);
    report.session = !session                           ? "none"
                     : *session == SessionKind::Identify ? "identify"
                                                         : "enroll";
    report.retained_ignored = shared->retained_ignored;
    co_return report;
}

// The service's own commands: answered here, never queued for the module (status asks the
// module for its count as an ordinary request).
asio::awaitable<void> answer_service(MqttHandle client, dispatcher::DispatcherHandle handle,
                                     std::shared_ptr<const Shared> shared, std::string topic,
                                     decoded::Service command) {
    const auto& origin = std::get<origin::V2>(command.origin);
    Publication reply;
    if (auto* filter = std::get_if<service::SetLogFilter>(&command.command)) {
        TLOG_INFO(kTarget, "mqtt request received", log::kv("topic", topic),
                  log::kv("request", "SetLogFilter { filter: " + filter->filter.text() + " }"));
        // Said under the filter in force until now, the one whoever reads the log is used to.
        TLOG_INFO(kTarget, "log filter changed",
                  log::kv("previous", log::current_filter().text()),
                  log::kv("filter", filter->filter.text()));
        auto previous = log::set_filter(std::move(filter->filter));
        reply = log_filter_reply(origin, previous.text());
    } else {
        TLOG_INFO(kTarget, "mqtt request received", log::kv("topic", topic),
                  log::kv("request", "Status"));
        auto report = co_await gather_status(handle, shared);
        reply = status_reply(origin, report);
    }
    reply = fit_reply(std::move(reply));
    TLOG_INFO(kTarget, "mqtt reply sent", log::kv("reply_topic", reply.topic));
    co_await publish(client, reply);
}

asio::awaitable<void> handle_incoming(MqttHandle client, dispatcher::DispatcherHandle handle,
                                      std::shared_ptr<const Shared> shared, std::string topic,
                                      Decoded decoded) {
    if (auto* command = std::get_if<decoded::Service>(&decoded)) {
        co_await answer_service(std::move(client), std::move(handle), std::move(shared),
                                std::move(topic), std::move(*command));
    } else if (auto* r = std::get_if<decoded::Request>(&decoded)) {
        TLOG_INFO(kTarget, "mqtt request received", log::kv("topic", topic),
                  log::kv("request", dispatcher::to_string(r->request)));
        if (topic == topics::ADD_DATA) {
            Publication ack{std::string(topics::DATA_SYNC), R"({"ok":true})"};
            co_await publish(client, ack);
        }
        auto result = co_await handle.request(std::move(r->request));
        for (auto& p : route_reply(r->origin, result)) {
            // A caller must never wait for a reply that cannot be published.
            if (std::holds_alternative<origin::V2>(r->origin)) p = fit_reply(std::move(p));
            TLOG_INFO(kTarget, "mqtt reply sent", log::kv("reply_topic", p.topic));
            co_await publish(client, p);
        }
    } else if (std::holds_alternative<decoded::Ignored>(decoded)) {
        TLOG_DEBUG(kTarget, "ignored topic", log::kv("topic", topic));
    } else if (auto* bad = std::get_if<decoded::Invalid>(&decoded)) {
        TLOG_WARN(kTarget, "invalid payload", log::kv("topic", topic),
                  log::kv("reason", bad->reason));
        co_await publish_all(client, invalid_request_reply(bad->origin, bad->reason));
    } else {
        TLOG_DEBUG(kTarget, "session command outside the session task; ignored",
                   log::kv("topic", topic));
    }
}

// Drives the connection and hands each incoming publication on. It never waits for a publish
// itself: it is the only consumer of the client's request queue. Each request gets a task of its
// own, which spends its time waiting (for the dispatcher, for room in the request queue).
asio::awaitable<MqttError> ingress_loop(MqttHandle client, dispatcher::DispatcherHandle handle,
                                        std::shared_ptr<Shared> shared, TaskGroup tasks) {
    auto& sessions = shared->sessions;
    for (;;) {
        auto event = co_await client->next_event();
        if (!event) {
            TLOG_ERROR(kTarget, "MQTT event loop failed; ingress loop exiting",
                       log::kv("error", event.error()));
            MqttError error{MqttError::Kind::Connection, event.error()};
            co_return error;
        }
        std::string topic = std::move(event->topic);
        // A stored request is replayed at every subscription, that is after every restart: a
        // retained "delete all" would wipe the cabinet at each start.
        if (event->retained) {
            ++shared->retained_ignored;
            TLOG_WARN(kTarget, "ignored retained request", log::kv("topic", topic));
            continue;
        }
        Decoded decoded;
        if (event->oversized_bytes > 0) {
            // Dropped, not fatal: one large message must not let anyone restart the service.
            Origin origin = origin::Legacy{"(oversized)"};
            if (topic.starts_with(topics::V2_REQUEST_PREFIX))
                origin = origin::V2{std::string(request_id_of(topic))};
            decoded = decoded::Invalid{
                std::move(origin),
                fmt::format("payload of {} bytes exceeds the packet size limit of {} bytes",
                            event->oversized_bytes, MAX_PACKET_SIZE)};
            if (!topic.starts_with("/tamsor/")) decoded = decoded::Ignored{};
        } else {
            decoded = decode(topic, event->payload);
        }

        SessionCommand command;
        bool for_session = true;
        if (std::holds_alternative<decoded::Enable>(decoded)) {
            command = session_command::Enable{};
        } else if (std::holds_alternative<decoded::Disable>(decoded)) {
            command = session_command::Disable{};
        } else if (auto* e = std::get_if<decoded::Enroll>(&decoded)) {
            command = session_command::StartEnroll{std::move(e->request), std::move(e->origin)};
        } else {
            for_session = false;
        }
        if (for_session) {
            if (!send_session_command(*sessions, std::move(command)))
                TLOG_WARN(kTarget, "session task gone; command dropped", log::kv("topic", topic));
            continue;
        }
        std::string name = "request on " + topic;
        tasks.spawn(std::move(name), handle_incoming(client, handle, shared, std::move(topic),
                                                     std::move(decoded)));
    }
}

// The ingress loop as the connection's task: it ends with the error that ended the connection.
asio::awaitable<std::expected<void, MqttError>> ingress_task(MqttHandle client,
                                                             dispatcher::DispatcherHandle handle,
                                                             std::shared_ptr<Shared> shared,
                                                             TaskGroup tasks) {
    auto sessions = shared->sessions;
    std::exception_ptr crash;
    try {
        MqttError error = co_await ingress_loop(std::move(client), std::move(handle),
                                                std::move(shared), std::move(tasks));
        // The ingress loop is the session queue's only sender.
        close_session_queue(*sessions);
        co_return std::unexpected(std::move(error));
    } catch (...) {
        crash = std::current_exception();
    }
    close_session_queue(*sessions);
    TLOG_ERROR(kTarget, "MQTT ingress task panicked: " + text::exception_text(crash));
    std::rethrow_exception(crash);
}

// Publishes every dispatcher event until the stream ends or a Fatal has been published.
asio::awaitable<void> forward_events(MqttHandle client, dispatcher::EventReceiver events) {
    for (;;) {
        auto got = co_await events.recv();
        if (!got) {
            if (got.error().kind == dispatcher::RecvError::Kind::Lagged) {
                TLOG_WARN(kTarget, "MQTT event forwarder lagged",
                          log::kv("dropped", got.error().missed));
                continue;
            }
            TLOG_DEBUG(kTarget, "dispatcher event stream closed — exiting event forwarder");
            co_return;
        }
        for (const auto& p : route_event(*got)) {
            TLOG_INFO(kTarget, "mqtt event published", log::kv("topic", p.topic));
            co_await publish(client, p);
        }
        if (std::holds_alternative<dispatcher::ev::Fatal>(*got)) co_return;
    }
}

// The event forwarder as the connection's other task: it ends with success once the events
// have ended.
asio::awaitable<std::expected<void, MqttError>> forwarder_task(MqttHandle client,
                                                               dispatcher::EventReceiver events) {
    std::exception_ptr crash;
    try {
        co_await forward_events(std::move(client), std::move(events));
    } catch (...) {
        crash = std::current_exception();
    }
    TLOG_DEBUG(kTarget, "event-forward task ended: " +
                            (crash ? "Err(" + text::exception_text(crash) + ")"
                                   : std::string("Ok(())")));
    if (crash) std::rethrow_exception(crash);
    co_return std::expected<void, MqttError>{};
}

asio::awaitable<std::expected<void, std::string>> subscribe_all(const MqttHandle& client) {
    for (auto topic : SUBSCRIPTION_TOPICS) {
        auto r = co_await client->subscribe(std::string(topic), 1);
        if (!r) co_return r;
    }
    co_return std::expected<void, std::string>{};
}

}  // namespace

MqttOptions client_options(const MqttConfig& config) {
    MqttOptions o;
    o.host = config.host;
    o.port = config.port;
    o.client_id = config.client_id;
    o.credentials = config.credentials;
    o.tls = config.tls;
    o.keep_alive = config.keep_alive;
    o.clean_session = true;
    o.will_topic = std::string(topics::DISCONNECTED);
    o.will_payload = "";
    o.will_qos = 1;
    o.will_retain = false;
    o.max_inflight = 100;
    o.max_packet_size = MAX_PACKET_SIZE;
    o.queue_capacity = CLIENT_QUEUE_CAPACITY;
    return o;
}

Publication fit_reply(Publication reply) {
    auto size = publish_packet_size(reply.topic.size(), reply.payload.size());
    if (size <= MAX_PACKET_SIZE) return reply;
    return reply_too_large(std::move(reply.topic), size, MAX_PACKET_SIZE);
}

asio::awaitable<void> publish(const MqttHandle& client, const Publication& publication) {
    auto r = co_await client->publish(publication.topic, publication.payload, 1, false);
    // Someone is left without what they were told to expect: not a warning.
    if (!r)
        TLOG_ERROR(kTarget, "publish failed", log::kv("topic", publication.topic),
                   log::kv("size", publish_packet_size(publication.topic.size(),
                                                       publication.payload.size())),
                   log::kv("error", r.error()));
}

asio::awaitable<std::expected<void, MqttError>> start_mqtt(MqttConfig config,
                                                           dispatcher::DispatcherHandle handle,
                                                           TaskGroup tasks, SessionTimings timings,
                                                           ServiceFacts facts) {
    auto executor = co_await asio::this_coro::executor;
    // Who we are to the broker, for whoever reads why it refuses us; the password only as
    // whether there is one.
    if (config.credentials || config.tls)
        TLOG_INFO(kTarget, "broker access", log::kv("tls", config.tls ? "on" : "off"),
                  log::kv("client_certificate",
                          config.tls && !config.tls->cert_file.empty() ? "yes" : "no"),
                  log::kv("username", config.credentials ? config.credentials->username : ""),
                  log::kv("password",
                          config.credentials && config.credentials->password ? "set" : "not set"));
    auto created = MqttClient::create(executor, client_options(config));
    if (!created) {
        MqttError error{MqttError::Kind::Client, created.error()};
        co_return std::unexpected(std::move(error));
    }
    MqttHandle client = *created;
    // Said when the broker has acknowledged them, not when they are queued: callers (and the
    // tests) take the line to mean that requests published from then on are served.
    client->on_subscribed([served = std::move(facts.on_subscribed)] {
        TLOG_INFO(kTarget, "subscribed to legacy + v2 topics");
        if (served) served();
    });
    auto subscribed = co_await subscribe_all(client);
    if (!subscribed) {
        MqttError error{MqttError::Kind::Client, subscribed.error()};
        co_return std::unexpected(std::move(error));
    }

    auto events = handle.subscribe();
    tasks.spawn(std::string(BROKER_TASK), forwarder_task(client, std::move(events)));

    auto sessions = make_session_queue(executor);
    tasks.spawn("sessions", session_task(sessions, client, handle, tasks, timings));
    auto shared = std::make_shared<Shared>();
    shared->facts = std::move(facts);
    shared->sessions = sessions;

    tasks.spawn(std::string(BROKER_TASK), ingress_task(client, handle, std::move(shared), tasks));
    co_return std::expected<void, MqttError>{};
}

asio::awaitable<std::expected<void, MqttError>> run_mqtt(MqttConfig config,
                                                         dispatcher::DispatcherHandle handle,
                                                         SessionTimings timings,
                                                         ServiceFacts facts) {
    TaskGroup tasks(co_await asio::this_coro::executor);
    auto started = co_await start_mqtt(std::move(config), std::move(handle), tasks, timings,
                                       std::move(facts));
    if (!started) co_return started;
    // The first of the connection's tasks to end ends the MQTT side; so does any exception.
    for (;;) {
        TaskEnd end = co_await tasks.next_end();
        if (end.crash) std::rethrow_exception(end.crash);
        if (const auto* result = end.result_if<std::expected<void, MqttError>>()) co_return *result;
    }
}

}  // namespace tamsor::mqtt
