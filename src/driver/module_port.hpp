// What the dispatcher needs of the fingerprint module: one command at a time, optionally with a
// data packet out or in. The driver over the serial line is the port of the service; the
// dispatcher's flow tests script one.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "driver/driver_error.hpp"
#include "protocol/data_packet.hpp"
#include "protocol/packet.hpp"

namespace tamsor::driver {

class ModulePort {
  public:
    virtual ~ModulePort() = default;

    // The response parameter of an Ack.
    virtual boost::asio::awaitable<std::expected<std::uint32_t, DriverError>> execute(
        protocol::Command command, std::uint32_t parameter) = 0;
    // The data packet goes out only after the command was acknowledged.
    virtual boost::asio::awaitable<std::expected<void, DriverError>> execute_with_data(
        protocol::Command command, std::uint32_t parameter,
        std::span<const std::uint8_t> data) = 0;
    // `data_len` is the whole data packet: payload plus the 6-byte frame.
    virtual boost::asio::awaitable<std::expected<protocol::DataPacket, DriverError>>
    execute_read_data(protocol::Command command, std::uint32_t parameter,
                      std::size_t data_len) = 0;

  protected:
    ModulePort() = default;
    ModulePort(const ModulePort&) = default;
    ModulePort& operator=(const ModulePort&) = default;
};

}  // namespace tamsor::driver
