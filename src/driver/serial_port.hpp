// Opening the module's serial device: 8N1, no flow control, raw, for this process alone.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/serial_port.hpp>

namespace tamsor::driver {

// Any standard termios rate (9600, 19200, 38400, 57600, 115200, 230400, ...). Exclusive use:
// a non-blocking advisory lock, then the terminal's exclusive flag, so a port held by another
// process fails to open. No modem-control requests: they fail on a pty and on some USB
// adapters. The error is the operating system's text.
std::expected<boost::asio::serial_port, std::string> open_serial(
    const boost::asio::any_io_executor& executor, const std::string& path, std::uint32_t baud);

}  // namespace tamsor::driver
