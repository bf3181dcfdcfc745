// A module port that answers from a script, in virtual time: each step names the command it
// expects (and, when it matters, the parameter) and the answer. Every exchange moves the
// dispatcher's clock on by what it would take on the wire, so time-outs and reuse windows pass
// without waiting and their edges can be hit exactly. A command the script does not expect
// fails the test where it is sent and is answered with a time-out.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dispatcher/core_task.hpp"
#include "dispatcher/manual_clock.hpp"
#include "driver/driver.hpp"
#include "driver/module_port.hpp"

namespace tamsor::dispatcher_test {

namespace answer {
struct Ack {
    std::uint32_t parameter = 0;
};
struct Nack {
    protocol::NackError::Kind kind;
};
struct TimedOut {};
// An acknowledged GetTemplate-like command followed by its data packet.
struct Data {
    Bytes payload;
};
}  // namespace answer
using Answer = std::variant<answer::Ack, answer::Nack, answer::TimedOut, answer::Data>;

struct Step {
    protocol::Command command;
    std::optional<std::uint32_t> parameter;  // any, when absent
    Answer answer = answer::Ack{};
};

// The script, what was sent and when; owned by the test, so that it outlives the dispatcher.
struct Script {
    std::deque<Step> steps;
    ManualClock clock;
    std::vector<std::string> sent;                    // "Name(parameter)"
    std::vector<ManualClock::Clock::time_point> at;  // when each exchange ended
    std::vector<Bytes> written;                       // data packets that went out
    // Called as each exchange begins, to look at the dispatcher in the middle of a flow.
    std::function<void(protocol::Command)> on_exchange;

    // One exchange at 115200 baud with the module's own time: about what a command costs.
    static constexpr auto EXCHANGE = std::chrono::milliseconds(5);

    std::expected<std::uint32_t, driver::DriverError> take(protocol::Command command,
                                                           std::uint32_t parameter, Bytes* data) {
        if (on_exchange) on_exchange(command);
        clock.advance(EXCHANGE);
        sent.push_back(fmt::format("{}({})", protocol::command_name(command), parameter));
        at.push_back(clock.now());
        if (steps.empty()) {
            ADD_FAILURE() << "unexpected command after the script: " << sent.back();
            return std::unexpected(driver::DriverError{driver::DriverError::Timeout{}});
        }
        Step step = std::move(steps.front());
        steps.pop_front();
        if (step.command != command || (step.parameter && *step.parameter != parameter)) {
            ADD_FAILURE() << "expected " << protocol::command_name(step.command) << "("
                          << (step.parameter ? std::to_string(*step.parameter) : "any")
                          << "), got " << sent.back();
            return std::unexpected(driver::DriverError{driver::DriverError::Timeout{}});
        }
        return std::visit(
            [&](auto& a) -> std::expected<std::uint32_t, driver::DriverError> {
                using A = std::decay_t<decltype(a)>;
                if constexpr (std::is_same_v<A, answer::Ack>) {
                    return a.parameter;
                } else if constexpr (std::is_same_v<A, answer::Nack>) {
                    return std::unexpected(driver::DriverError{
                        driver::DriverError::Nack{command, protocol::NackError{a.kind}}});
                } else if constexpr (std::is_same_v<A, answer::TimedOut>) {
                    // The driver's whole time-out passes before it gives up.
                    clock.advance(driver::IO_TIMEOUT);
                    return std::unexpected(driver::DriverError{driver::DriverError::Timeout{}});
                } else {
                    if (data) *data = std::move(a.payload);
                    return 0u;
                }
            },
            step.answer);
    }
};

class ScriptedPort final : public driver::ModulePort {
  public:
    explicit ScriptedPort(Script& script) : script_(script) {}

    boost::asio::awaitable<std::expected<std::uint32_t, driver::DriverError>> execute(
        protocol::Command command, std::uint32_t parameter) override {
        co_return script_.take(command, parameter, nullptr);
    }
    boost::asio::awaitable<std::expected<void, driver::DriverError>> execute_with_data(
        protocol::Command command, std::uint32_t parameter,
        std::span<const std::uint8_t> data) override {
        auto r = script_.take(command, parameter, nullptr);
        if (!r) co_return std::unexpected(std::move(r.error()));
        script_.written.emplace_back(data.begin(), data.end());
        co_return std::expected<void, driver::DriverError>{};
    }
    boost::asio::awaitable<std::expected<protocol::DataPacket, driver::DriverError>>
    execute_read_data(protocol::Command command, std::uint32_t parameter, std::size_t) override {
        Bytes payload;
        auto r = script_.take(command, parameter, &payload);
        if (!r) co_return std::unexpected(std::move(r.error()));
        co_return protocol::DataPacket{protocol::DEVICE_ID, std::move(payload)};
    }

  private:
    Script& script_;
};

}  // namespace tamsor::dispatcher_test
