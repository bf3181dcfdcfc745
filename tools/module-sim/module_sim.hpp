// A fingerprint module on a pseudo-terminal: 3000 slots, templates built from named fingers,
// the module's command set, optional wire-time and line-rate emulation, and scripting hooks.
// Used by the demo and by controller developers when no module is attached, and as the test
// peer of everything that talks to the module.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "protocol/packet.hpp"

namespace tamsor::sim {

inline constexpr std::uint16_t SLOT_COUNT = 3000;

struct ReceivedCommand {
    std::uint16_t code;
    std::uint32_t parameter;
    bool operator==(const ReceivedCommand&) const = default;
};

struct SimOptions {
    std::uint32_t wire_baud = 0;  // 0: no wire-time emulation
    // 0: answers whatever rate the line is set to. Otherwise the module only hears commands
    // while the pty slave is set to this rate, and moves to the rate it acknowledges with
    // ChangeBaudrate, as a real module does.
    std::uint32_t current_baud = 0;
};

class ModuleSim {
  public:
    using CommandHook = std::function<void(ModuleSim&, const ReceivedCommand&)>;
    // What the simulator answered: the command, the response code and its parameter.
    using AnswerHook =
        std::function<void(const ReceivedCommand&, protocol::ResponseCode, std::uint32_t)>;

    explicit ModuleSim(
        SimOptions options = {});  // opens a raw pty pair, serves it on its own thread
    ~ModuleSim();                  // stops the thread, closes the master
    ModuleSim(const ModuleSim&) = delete;
    ModuleSim& operator=(const ModuleSim&) = delete;

    const std::string& path() const;                     // the slave device path (/dev/pts/N)
    static Bytes template_for(std::string_view finger);  // deterministic 498 bytes per finger name

    void press(std::string_view finger);  // a finger is on the sensor
    void lift();
    // Cooperative user for enrollments: keeps `finger` pressed, but after every accepted
    // Enroll1/Enroll2 and after every BadFinger NACK of an EnrollN the finger reads lifted for
    // exactly one IsPressFinger poll, then pressed again. std::nullopt turns it off.
    void set_cooperative(std::optional<std::string> finger);
    void set_slot(std::uint16_t slot, Bytes template_bytes);
    void clear_slot(std::uint16_t slot);
    std::optional<Bytes> slot(std::uint16_t slot) const;
    std::vector<std::uint16_t> occupied() const;  // ascending

    // Scripting.
    void nack_next(protocol::Command command, std::uint32_t nack_parameter, int times = 1);
    // The next data packet from the host is answered with this NACK (and not stored).
    void nack_next_data(std::uint32_t nack_parameter);
    // The next data packet the simulator sends carries a wrong checksum.
    void corrupt_next_data();
    void set_silent(bool silent);    // read commands, answer nothing
    void send_garbage(Bytes bytes);  // written before the next answer (ahead of any delay)
    void delay_next_answer(std::chrono::milliseconds delay);  // the next answer arrives late
    void set_wire_baud(std::uint32_t baud);                   // 0: off
    void set_current_baud(std::uint32_t baud);  // 0: off (see SimOptions::current_baud)
    std::uint32_t current_baud() const;
    // Called on the simulator's thread before each command is answered (tests script with it).
    void on_command(CommandHook hook);
    // Called on the simulator's thread after each answer was written.
    void on_answer(AnswerHook hook);

    // Inspection.
    std::vector<ReceivedCommand> received() const;
    std::size_t count(protocol::Command command) const;
    void clear_received();
    std::uint8_t security_level() const;  // 3 at start
    bool led_on() const;
    // Bytes the module could not take for a command or an expected data packet (noise, bytes
    // at the wrong rate, data nobody announced).
    std::size_t stray_bytes() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tamsor::sim
