// How the service's end is decided from the tasks that have ended: pure, so that every order in
// which they can end is tested.
#pragma once

#include <chrono>
#include <exception>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/task_group.hpp"
#include "mqtt/service_side.hpp"

namespace tamsor::app {

// The names the service starts its own tasks under (the MQTT side's connection tasks are
// `mqtt::BROKER_TASK`).
inline constexpr std::string_view DISPATCHER_TASK = "dispatcher";
inline constexpr std::string_view STATE_TASK = "state";
inline constexpr std::string_view INTERRUPT_TASK = "interrupt";

// How one of the awaited things ended.
struct Ended {
    // Task: any other task of the service, whose abnormal end is all that counts.
    enum class What { Interrupt, Dispatcher, Broker, Task } what;
    std::exception_ptr crash;                     // ended by an exception
    bool fatal = false;                           // Dispatcher: gave up on the module
    std::optional<mqtt::MqttError> error;  // Broker: ended with an error
    std::string task;  // the task's name for the log and the error text; empty: named by `what`
};

// What a task's end, as the task group reports it, brings to the decision: nothing for an end
// that decides nothing (the state connection's goodbye, a task without a result).
std::optional<Ended> ended_of(const TaskEnd& end);

using Outcome = std::expected<void, std::string>;

// How long the end waits for the dispatcher after the broker side has ended.
inline constexpr std::chrono::seconds SHUTDOWN_WAIT{5};
// How long the end waits for the broker to take the retained "offline" state.
inline constexpr std::chrono::seconds STATE_GOODBYE_WAIT{2};

// The outcome once what has ended decides it; nothing while only the broker side has ended
// cleanly (it follows the dispatcher's end, whose own outcome then decides). An abnormal end
// of any task wins over everything else, whatever the order; each crash is logged at error
// level with its cause.
std::optional<Outcome> decide_outcome(std::span<const Ended> ended);

}  // namespace tamsor::app
