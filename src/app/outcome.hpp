// How the service's end is decided from the tasks that have ended: pure, so that every order in
// which they can end is tested.
#pragma once

#include <chrono>
#include <exception>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "mqtt/service_side.hpp"

namespace tamsor::app {

// How one of the awaited things ended.
struct Ended {
    enum class What { Interrupt, Dispatcher, Broker } what;
    std::exception_ptr crash;                     // ended by an exception
    bool fatal = false;                           // Dispatcher: gave up on the module
    std::optional<mqtt::MqttError> error;  // Broker: ended with an error
};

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
