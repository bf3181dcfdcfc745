// The service's MQTT side and dispatcher in the test process: the dispatcher over the module
// simulator with in-memory stores, the broker side against a real mosquitto, on one loop of
// their own, with short finger waits.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "dispatcher/core_task.hpp"
#include "driver/driver.hpp"
#include "dispatcher/handle.hpp"
#include "driver/serial_port.hpp"
#include "module_sim.hpp"
#include "mqtt/service_side.hpp"

namespace tamsor::testing {

// The dispatcher announces the module as soon as it starts, racing the broker side's
// subscription to its events: in the service the announcement is normally gone before anyone
// listens, in a test it would now and then land in the middle of what the test reads back.
// Starting the broker side only once it has been made keeps it out of every test.
inline boost::asio::awaitable<std::expected<void, mqtt::MqttError>> run_mqtt_after_start(
    dispatcher::EventReceiver announcements, mqtt::MqttConfig config,
    dispatcher::DispatcherHandle handle, mqtt::SessionTimings timings = {},
    mqtt::ServiceFacts facts = {}) {
    {
        // Dropped once read: a receiver nobody reads would only fill up.
        auto receiver = std::move(announcements);
        auto announced = co_await receiver.recv();
        (void)announced;
    }
    auto result =
        co_await mqtt::run_mqtt(std::move(config), std::move(handle), timings, std::move(facts));
    co_return result;
}

struct InProcessOptions {
    std::shared_ptr<storage::EnrollmentStore> store;
    std::shared_ptr<resolver::UserResolver> resolver;  // none: normal mode without users
    std::chrono::milliseconds io_timeout{2000};
    std::chrono::milliseconds press_timeout{1500};
    std::optional<std::chrono::milliseconds> enroll_finger_timeout;
    mqtt::SessionTimings timings{};
    mqtt::ServiceFacts facts{};  // what `status` reports beside the dispatcher's figures
};

class InProcessService {
public:
    InProcessService(sim::ModuleSim& module, std::uint16_t mqtt_port, InProcessOptions options) {
        using namespace std::chrono_literals;
        // Set up before the loop runs: the dispatcher channels belong to the loop's thread.
        {
            auto channels = dispatcher::make_dispatcher_channels(io_.get_executor());
            auto announcements = channels.handle.subscribe();
            auto port = driver::open_serial(io_.get_executor(), module.path(), 115200);
            if (!port) throw std::runtime_error(port.error());
            dispatcher::DispatcherSettings settings;
            settings.press_timeout = options.press_timeout;
            if (options.enroll_finger_timeout)
                settings.enroll_finger_timeout = *options.enroll_finger_timeout;
            settings.retry_press_timeout = 300ms;
            settings.finger_poll_interval = 20ms;
            dispatcher::DispatcherTask task(
                std::make_unique<driver::ModuleDriver>(std::move(*port), options.io_timeout),
                std::move(options.store), std::move(options.resolver), nullptr,
                std::move(channels.events), std::move(channels.requests), std::move(settings));
            dispatcher_done_ =
                boost::asio::co_spawn(io_, dispatcher::DispatcherTask::run(std::move(task)),
                                      boost::asio::use_future);
            mqtt::MqttConfig config{"127.0.0.1", mqtt_port, "zelvo-tamsor", 10s};
            broker_done_ = boost::asio::co_spawn(
                io_,
                run_mqtt_after_start(std::move(announcements), config, channels.handle,
                                     options.timings, std::move(options.facts)),
                boost::asio::use_future);
        }
        thread_ = std::thread([this] { io_.run(); });
    }
    // The tasks end on their own once the MQTT connection is gone (the broker side ends, its
    // dispatcher handles go, the dispatcher ends); only then is the loop stopped, so that no
    // task is destroyed while it waits on another.
    ~InProcessService() {
        using namespace std::chrono_literals;
        if (broker_done_.valid()) broker_done_.wait_for(20s);
        if (dispatcher_done_.valid()) dispatcher_done_.wait_for(20s);
        io_.stop();
        thread_.join();
    }

    std::future<std::expected<void, mqtt::MqttError>>& broker_done() { return broker_done_; }
    std::future<bool>& dispatcher_done() { return dispatcher_done_; }

private:
    boost::asio::io_context io_{1};
    std::thread thread_;
    std::future<bool> dispatcher_done_;
    std::future<std::expected<void, mqtt::MqttError>> broker_done_;
};

}  // namespace tamsor::testing
