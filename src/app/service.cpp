#include "app/service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <csignal>

#include <fmt/format.h>

#include "app/config.hpp"
#include "app/outcome.hpp"
#include "app/systemd.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "contract/contract.hpp"
#include "couchdb/client.hpp"
#include "detect/detect.hpp"
#include "dispatcher/core_task.hpp"
#include "driver/driver.hpp"
#include "driver/serial_port.hpp"
#include "resolver/couchdb.hpp"
#include "storage/couchdb_storage.hpp"
#include "template_store/couchdb.hpp"
#include "watcher/watcher.hpp"
#include "mqtt/service_side.hpp"
#include "mqtt/state.hpp"

namespace tamsor::app {
namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "zelvo_tamsor";

struct Stores {
    std::shared_ptr<resolver::UserResolver> resolver;
    std::shared_ptr<template_store::TemplateStore> templates;
};

asio::awaitable<std::expected<Stores, std::string>> build_mode(const Config& config, Mode mode) {
    Stores out;
    if (mode == Mode::Normal) {
        auto templates = co_await template_store::CouchDbTemplateStore::connect(
            config.couchdb_url, config.templates_db);
        if (!templates) co_return std::unexpected(templates.error().message());
        auto resolver = resolver::NormalResolver::create(config.couchdb_url, config.users_db);
        if (!resolver) co_return std::unexpected(resolver.error().message());
        out.templates = *templates;
        out.resolver = *resolver;
        co_return out;
    }
    const std::string& credentials_db = config.credentials_db;
    auto resolver = resolver::VamoResolver::create(config.couchdb_url, credentials_db);
    if (!resolver) co_return std::unexpected(resolver.error().message());
    const auto& container_id = config.container_id;
    if (!container_id) {
        TLOG_INFO(kTarget, "VAMO mode (no container ID, syncing all contracts)",
                  log::kv("credentials_db", credentials_db),
                  log::kv("templates_db", config.templates_db));
    } else {
        auto contract = co_await contract::obtain_contract(
            config.couchdb_url, config.containers_db, *container_id, config.contract_cache);
        if (!contract) co_return std::unexpected(contract.error().message());
        TLOG_INFO(kTarget, "VAMO mode: resolver + template store",
                  log::kv("credentials_db", credentials_db),
                  log::kv("templates_db", config.templates_db), log::kv("contract", *contract));
        (*resolver)->set_contract(*contract);
    }
    auto templates = co_await template_store::CouchDbTemplateStore::connect(config.couchdb_url,
                                                                            config.templates_db);
    if (!templates) co_return std::unexpected(templates.error().message());
    out.templates = *templates;
    out.resolver = *resolver;
    co_return out;
}

std::string_view mode_name(Mode mode) { return mode == Mode::Vamo ? "vamo" : "normal"; }

// `status`'s look at CouchDB: a GET of the server root, with its own client so that it never
// waits behind the stores' requests.
asio::awaitable<std::optional<std::chrono::milliseconds>> probe_root(
    std::shared_ptr<couchdb::CouchClient> client) {
    auto start = std::chrono::steady_clock::now();
    auto answered = co_await client->request(boost::beast::http::verb::get, "/");
    if (!answered) co_return std::nullopt;
    co_return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
}

// The interrupt as a task whose end (the signal) is reported.
asio::awaitable<int> interrupted(std::shared_ptr<asio::signal_set> interrupt) {
    co_return co_await interrupt->async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<Outcome> await_outcome(TaskGroup tasks, std::vector<Ended> ended) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        // Whatever else has already ended takes part in the decision.
        while (auto end = tasks.try_next_end())
            if (auto e = ended_of(*end)) ended.push_back(std::move(*e));
        if (auto decided = decide_outcome(ended)) co_return std::move(*decided);
        if (ended.empty()) {
            auto end = co_await tasks.next_end();
            if (auto e = ended_of(end)) ended.push_back(std::move(*e));
            continue;
        }
        // Only the broker side has ended, cleanly: the dispatcher's own end normally follows at
        // once. It is waited for, but not for ever.
        asio::steady_timer timer(co_await asio::this_coro::executor, SHUTDOWN_WAIT);
        auto next = co_await (tasks.next_end() ||
                              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (next.index() == 1)
            co_return std::unexpected(fmt::format(
                "the broker side ended and the dispatcher did not within {} s",
                std::chrono::duration_cast<std::chrono::seconds>(SHUTDOWN_WAIT).count()));
        if (auto e = ended_of(std::get<0>(next))) ended.push_back(std::move(*e));
    }
}

asio::awaitable<Outcome> service_main() {
    auto executor = co_await asio::this_coro::executor;
    const auto started = std::chrono::steady_clock::now();
    auto settings = read_config();
    if (!settings) co_return std::unexpected(settings.error());
    Config config = std::move(*settings);

    TLOG_INFO(kTarget, "starting zelvo-tamsor",
              log::kv("mqtt", fmt::format("{}:{}", config.broker.host, config.broker.port)),
              log::kv("couchdb_db", config.couchdb_db), log::kv("mode", config.mode_text));

    auto storage = co_await storage::CouchDbStorage::connect(config.couchdb_url, config.couchdb_db);
    if (!storage) co_return std::unexpected(storage.error().message());
    auto enrolled = co_await (*storage)->count();
    if (!enrolled) co_return std::unexpected(enrolled.error().message());
    TLOG_INFO(kTarget, "CouchDB storage connected", log::kv("enrolled", *enrolled));

    auto mode = select_mode(config.mode_text);
    if (!mode) co_return std::unexpected(mode.error());
    auto stores = co_await build_mode(config, *mode);
    if (!stores) co_return std::unexpected(stores.error());

    auto serial = co_await detect::decide_serial(config.serial_port, config.serial_baud);
    if (!serial) co_return std::unexpected(serial.error().message());
    TLOG_INFO(kTarget, "serial device", log::kv("path", serial->path),
              log::kv("baud", serial->baud));
    if (!text::is_valid_utf8(serial->path))
        co_return std::unexpected(std::string("serial path is not valid UTF-8"));
    auto port = driver::open_serial(executor, serial->path, serial->baud);
    if (!port) co_return std::unexpected(port.error());
    auto module = std::make_unique<driver::ModuleDriver>(std::move(*port), driver::IO_TIMEOUT);
    TLOG_INFO(kTarget, "silent read-retry budget", log::kv("read_retries", config.read_retries));

    if (!config.reconcile_on_startup)
        TLOG_WARN(kTarget, "startup reconcile disabled via TAMSOR_RECONCILE_ON_STARTUP");

    auto channels = dispatcher::make_dispatcher_channels(executor);
    dispatcher::DispatcherSettings dispatcher_settings;
    dispatcher_settings.open_on_start = true;
    dispatcher_settings.reconcile_on_startup = config.reconcile_on_startup;
    dispatcher_settings.read_retries = config.read_retries;
    dispatcher::DispatcherTask task(std::move(module), *storage, stores->resolver,
                                    stores->templates, std::move(channels.events),
                                    std::move(channels.requests),
                                    std::move(dispatcher_settings));

    mqtt::ServiceFacts facts;
    facts.version = TAMSOR_VERSION;
    facts.mode = mode_name(*mode);
    facts.serial_port = serial->path;
    facts.baud = serial->baud;
    facts.started = started;
    facts.vitals = task.vitals();
    couchdb::CouchClient::Options probe_options;
    probe_options.timeout = mqtt::STATUS_PEER_WAIT;
    probe_options.max_idle_connections = 1;
    auto probe_client = couchdb::CouchClient::create(config.couchdb_url, probe_options);
    if (!probe_client) co_return std::unexpected(probe_client.error());
    facts.probe_couchdb = [client = std::shared_ptr<couchdb::CouchClient>(
                               std::move(*probe_client))] { return probe_root(client); };

    mqtt::MqttConfig broker = mqtt_config(config.broker);
    auto created = mqtt::StateConnection::create(executor, broker, facts.version, facts.mode);
    if (!created) co_return std::unexpected(created.error().message());
    std::shared_ptr<mqtt::StateConnection> state = std::move(*created);
    auto notifier = std::make_shared<SystemdNotifier>(executor, config.notify);
    // Every task of the service starts here; how they end decides the service's end.
    TaskGroup tasks(executor);
    facts.on_subscribed = [state, notifier, tasks] {
        notifier->ready();
        tasks.spawn("state online", state->online());
    };
    tasks.spawn("systemd", notifier->run(task.vitals(), *storage));
    // Only its failure matters: its clean end is the goodbye below.
    tasks.spawn(std::string(STATE_TASK), state->run());
    tasks.spawn(std::string(DISPATCHER_TASK), dispatcher::DispatcherTask::run(std::move(task)));

    std::vector<Ended> ended;
    auto mqtt_started = co_await mqtt::start_mqtt(broker, channels.handle, tasks,
                                                  mqtt::SessionTimings(), std::move(facts));
    if (!mqtt_started) {
        // Ends the service like the connection's own end with an error would.
        Ended failed{Ended::What::Broker};
        failed.error = std::move(mqtt_started.error());
        ended.push_back(std::move(failed));
    }

    // The templates, and the people the resolver admits: a person disabled there must leave
    // the module without waiting for some template to change.
    std::vector<std::string> feeds = {config.templates_db, *mode == Mode::Normal
                                                               ? config.users_db
                                                               : config.credentials_db};
    watcher::WatcherTimings watcher_timings;
    watcher_timings.audit_interval = config.audit_interval;
    tasks.spawn("watcher",
                watcher::watcher_loop(config.couchdb_url, std::move(feeds), config.couchdb_db,
                                      channels.handle, watcher_timings));
    {
        // The handles now belong to the tasks: when they all end, the dispatcher ends too.
        auto dropped = std::move(channels.handle);
    }

    // Only now is the interrupt handled; earlier it ends the process the default way.
    auto interrupt = std::make_shared<asio::signal_set>(executor, SIGINT);
    tasks.spawn(std::string(INTERRUPT_TASK), interrupted(interrupt));

    auto outcome = co_await await_outcome(tasks, std::move(ended));
    notifier->stopping();
    // Said on the way out while the broker still listens: retained for whoever looks next.
    std::optional<std::string> reason;
    if (!outcome) reason = outcome.error();
    co_await state->close(std::move(reason), STATE_GOODBYE_WAIT);
    co_return outcome;
}

}  // namespace tamsor::app
