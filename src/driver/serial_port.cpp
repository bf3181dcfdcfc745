#include "driver/serial_port.hpp"

#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <system_error>

namespace tamsor::driver {
namespace {
std::string os_error_text() {
    return std::error_code(errno, std::system_category()).message();
}
}  // namespace

std::expected<boost::asio::serial_port, std::string> open_serial(
    const boost::asio::any_io_executor& executor, const std::string& path, std::uint32_t baud) {
    using boost::asio::serial_port;
    serial_port port(executor);
    boost::system::error_code ec;
    // Asio's open already puts the line in raw mode (cfmakeraw, CLOCAL, CREAD).
    port.open(path, ec);
    if (ec) return std::unexpected(ec.message());
    int fd = port.native_handle();
    // The lock first: as root the exclusive flag alone does not stop a second open.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return std::unexpected(os_error_text());
    if (::ioctl(fd, TIOCEXCL) != 0) return std::unexpected(os_error_text());
    port.set_option(serial_port::baud_rate(baud), ec);
    if (!ec) port.set_option(serial_port::character_size(8), ec);
    if (!ec) port.set_option(serial_port::parity(serial_port::parity::none), ec);
    if (!ec) port.set_option(serial_port::stop_bits(serial_port::stop_bits::one), ec);
    if (!ec) port.set_option(serial_port::flow_control(serial_port::flow_control::none), ec);
    if (ec) return std::unexpected(ec.message());
    return port;
}

}  // namespace tamsor::driver
