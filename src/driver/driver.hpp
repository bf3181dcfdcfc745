// Runs one command at a time against the fingerprint module over an asynchronous byte stream:
// command packet out, 12-byte response in, optionally a data packet in either direction.
// Every single write and read is bounded by the I/O time-out.
#pragma once

#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/bytes.hpp"
#include "common/log.hpp"
#include "driver/driver_error.hpp"
#include "driver/module_port.hpp"
#include "protocol/data_packet.hpp"
#include "protocol/packet.hpp"

namespace tamsor::driver {

inline constexpr std::chrono::milliseconds IO_TIMEOUT = std::chrono::seconds(30);
inline constexpr std::string_view LOG_TARGET = "tamsor::driver";

// Customization point: drop whatever the stream has already received and nobody read. The
// driver calls it before every command so that a late answer to an earlier, timed-out command
// is never taken for the answer to this one. Terminal-backed streams flush their input queue;
// other streams have nothing to discard (overload for your own stream type in its namespace).
inline void discard_input(boost::asio::serial_port& port) {
    ::tcflush(port.native_handle(), TCIFLUSH);
}
inline void discard_input(boost::asio::posix::stream_descriptor& descriptor) {
    ::tcflush(descriptor.native_handle(), TCIFLUSH);  // fails harmlessly on a non-terminal
}
template <class Stream>
void discard_input(Stream&) {}

// Customization point: write what the stream takes right now, without waiting; returns the
// number of bytes written (0 on any error: the bounded write that follows reports it). A
// packet to a line that is not backed up goes out whole here, so the usual exchange arms no
// time-out for its write and makes no trip through the event loop between the write and the
// wait for the answer, which is the module's and the line's time, not ours.
inline std::size_t write_now(int fd, std::span<const std::uint8_t> bytes) {
    auto n = ::write(fd, bytes.data(), bytes.size());
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}
inline std::size_t write_now(boost::asio::serial_port& port, std::span<const std::uint8_t> bytes) {
    return write_now(port.native_handle(), bytes);  // Asio opens serial ports non-blocking
}
inline std::size_t write_now(boost::asio::posix::stream_descriptor& descriptor,
                             std::span<const std::uint8_t> bytes) {
    boost::system::error_code ec;
    descriptor.native_non_blocking(true, ec);
    return ec ? 0 : write_now(descriptor.native_handle(), bytes);
}
template <class Stream>
std::size_t write_now(Stream&, std::span<const std::uint8_t>) {
    return 0;
}

namespace detail {
// Always active, also in release builds: a wrong length is a programming error.
[[noreturn]] void assertion_failed(const char* message);
}  // namespace detail

template <class Stream>
class Driver final : public ModulePort {
  public:
    Driver(Stream stream, std::chrono::milliseconds io_timeout)
        : line_(std::make_shared<Line>(std::move(stream))), io_timeout_(io_timeout) {}
    Driver(Driver&&) noexcept = default;
    Driver& operator=(Driver&&) noexcept = default;

    Stream& stream() { return line_->stream; }
    std::chrono::milliseconds io_timeout() const { return io_timeout_; }

    boost::asio::awaitable<std::expected<std::uint32_t, DriverError>> execute(
        protocol::Command command, std::uint32_t parameter) override {
        TLOG_TRACE(LOG_TARGET, "sending command",
                   log::kv("command", protocol::command_name(command)),
                   log::kv("parameter", parameter));
        discard_input(line_->stream);
        auto packet = protocol::encode_command(command, parameter);
        if (auto sent = co_await write_bounded(packet); !sent)
            co_return std::unexpected(std::move(sent.error()));
        auto response = co_await read_response();
        if (!response) co_return std::unexpected(std::move(response.error()));
        TLOG_DEBUG(LOG_TARGET, "got response", log::kv("command", protocol::command_name(command)),
                   log::kv("response.code", protocol::response_code_name(response->code)),
                   log::kv("response.parameter", response->parameter));
        if (response->code == protocol::ResponseCode::Nack)
            co_return std::unexpected(nack(command, response->parameter));
        co_return response->parameter;
    }

    boost::asio::awaitable<std::expected<void, DriverError>> execute_with_data(
        protocol::Command command, std::uint32_t parameter,
        std::span<const std::uint8_t> data) override {
        if (auto acked = co_await execute(command, parameter); !acked)
            co_return std::unexpected(std::move(acked.error()));
        TLOG_TRACE(LOG_TARGET, "sending data packet",
                   log::kv("command", protocol::command_name(command)),
                   log::kv("len", data.size()));
        auto packet = protocol::encode_data(data);
        if (auto sent = co_await write_bounded(packet); !sent)
            co_return std::unexpected(std::move(sent.error()));
        auto response = co_await read_response();
        if (!response) co_return std::unexpected(std::move(response.error()));
        if (response->code == protocol::ResponseCode::Nack)
            co_return std::unexpected(nack(command, response->parameter));
        co_return std::expected<void, DriverError>{};
    }

    boost::asio::awaitable<std::expected<protocol::DataPacket, DriverError>> execute_read_data(
        protocol::Command command, std::uint32_t parameter, std::size_t data_len) override {
        if (data_len < protocol::DATA_FRAME_OVERHEAD)
            detail::assertion_failed("data_len must include the 6-byte frame overhead");
        if (auto acked = co_await execute(command, parameter); !acked)
            co_return std::unexpected(std::move(acked.error()));
        Bytes buffer(data_len, 0);
        if (auto got = co_await read_bounded(buffer); !got)
            co_return std::unexpected(std::move(got.error()));
        auto packet = protocol::parse_data(buffer);
        if (!packet) co_return std::unexpected(DriverError{DriverError::Protocol{packet.error()}});
        co_return std::move(*packet);
    }

  private:
    static DriverError nack(protocol::Command command, std::uint32_t parameter) {
        return DriverError{DriverError::Nack{command, protocol::NackError::decode(parameter)}};
    }

    boost::asio::awaitable<std::expected<protocol::ResponsePacket, DriverError>> read_response() {
        std::array<std::uint8_t, protocol::PACKET_LEN> buffer{};
        if (auto got = co_await read_bounded(buffer); !got)
            co_return std::unexpected(std::move(got.error()));
        auto response = protocol::parse_response(buffer);
        if (!response)
            co_return std::unexpected(DriverError{DriverError::Protocol{response.error()}});
        co_return *response;
    }

    boost::asio::awaitable<std::expected<void, DriverError>> read_bounded(
        std::span<std::uint8_t> buffer) {
        return bounded(boost::asio::async_read(line_->stream,
                                               boost::asio::buffer(buffer.data(), buffer.size()),
                                               boost::asio::deferred));
    }

    boost::asio::awaitable<std::expected<void, DriverError>> write_bounded(
        std::span<const std::uint8_t> bytes) {
        bytes = bytes.subspan(write_now(line_->stream, bytes));
        if (bytes.empty()) return ready();
        return bounded(boost::asio::async_write(
            line_->stream, boost::asio::buffer(bytes.data(), bytes.size()), boost::asio::deferred));
    }

    static boost::asio::awaitable<std::expected<void, DriverError>> ready() {
        co_return std::expected<void, DriverError>{};
    }

    // The stream and the timer that bounds its transfers. Shared so that a time-out still
    // queued when the driver goes away finds it gone instead of touching freed memory.
    struct Line {
        explicit Line(Stream s) : stream(std::move(s)), timer(stream.get_executor()) {}
        Stream stream;
        boost::asio::steady_timer timer;
        std::uint64_t transfer = 0;  // numbers the transfers, so a stale time-out is ignored
        bool timed_out = false;
    };

    // One transfer, bounded by the I/O time-out from its start. On time-out the timer cancels
    // the transfer and the transfer's own completion reports it, so a timed-out read is gone
    // before the next operation starts and can never swallow bytes meant for it. When the
    // transfer wins, the timer is cancelled without waiting for its (ignored) completion: on
    // the path between an answer and the next command that wait would cost a trip through the
    // event loop per exchange.
    template <class Transfer>
    boost::asio::awaitable<std::expected<void, DriverError>> bounded(Transfer transfer) {
        Line& line = *line_;
        const std::uint64_t number = ++line.transfer;
        line.timed_out = false;
        // The time-out runs on the executor of the task using the driver, so it never touches
        // the stream at the same time as that task.
        auto executor = co_await boost::asio::this_coro::executor;
        std::weak_ptr<Line> weak = line_;
        auto on_time_out = [weak, number](boost::system::error_code error) {
            auto line = weak.lock();
            if (error || !line || line->transfer != number) return;
            line->timed_out = true;
            boost::system::error_code ignored;
            line->stream.cancel(ignored);
        };
        line.timer.expires_after(io_timeout_);
        line.timer.async_wait(boost::asio::bind_executor(executor, std::move(on_time_out)));
        auto [error, transferred] =
            co_await std::move(transfer)(boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)transferred;
        ++line.transfer;  // whatever the timer does from now on concerns no transfer
        line.timer.cancel();
        // A transfer that completed is kept even if the timer fired in the same instant.
        if (!error) co_return std::expected<void, DriverError>{};
        if (line.timed_out && error == boost::asio::error::operation_aborted)
            co_return std::unexpected(DriverError{DriverError::Timeout{}});
        co_return std::unexpected(DriverError{DriverError::Io{error.message()}});
    }

    std::shared_ptr<Line> line_;
    std::chrono::milliseconds io_timeout_;
};

using ModuleDriver = Driver<boost::asio::serial_port>;
extern template class Driver<boost::asio::serial_port>;

}  // namespace tamsor::driver
