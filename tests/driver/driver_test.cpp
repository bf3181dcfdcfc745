// The driver against the module simulator over a real pty, with a short I/O time-out.
#include "driver/driver.hpp"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <thread>

#include "common/log.hpp"
#include "driver/serial_port.hpp"
#include "module_sim.hpp"

namespace tamsor::driver {
namespace {

using namespace std::chrono_literals;
using protocol::Command;
using protocol::NackError;
using protocol::PacketError;
using sim::ModuleSim;

// Tests the serial driver against the module simulator over a pty, and once over a plain socket
// pair. Covered are ACK parameters and their logs, NACKs turned into errors that name the command,
// time-outs that are neither early nor left behind, end of stream, data packets read and written
// whole, and the serial port's settings and exclusive open. The free run helper spawns a driver
// coroutine on an io_context and runs the loop for a bounded time. The fixture's run wrapper turns
// an unfinished operation into an exception, and open_driver connects a driver to the simulator's
// pty with TIMEOUT as the default per-exchange time-out.
constexpr auto TIMEOUT = 150ms;

// Returns nullopt when the operation has not finished within bound. An exception raised inside the
// coroutine is rethrown from the completion handler, so it escapes from run_for into the test.
template <class T>
std::optional<T> run(boost::asio::io_context& io, boost::asio::awaitable<T> op,
                     std::chrono::milliseconds bound = 5s) {
    std::optional<T> result;
    boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
        if (e) std::rethrow_exception(e);
        result = std::move(value);
    });
    // An io_context whose earlier run ran out of work stays stopped; without restart this run_for
    // would return at once and nothing would run.
    io.restart();
    io.run_for(bound);
    return result;
}

class DriverTest : public ::testing::Test {
  protected:
    // Opens the simulator's pty at 115200 baud; a failed open throws with the port's error text.
    ModuleDriver open_driver(std::chrono::milliseconds timeout = TIMEOUT) {
        auto port = open_serial(io.get_executor(), sim->path(), 115200);
        if (!port) throw std::runtime_error(port.error());
        return ModuleDriver(std::move(*port), timeout);
    }
    template <class T>
    T run(boost::asio::awaitable<T> op) {
        auto result = driver::run(io, std::move(op));
        if (!result) throw std::runtime_error("operation did not finish in time");
        return std::move(*result);
    }

    // Held through a pointer so a test can destroy the simulator mid-exchange, which closes the
    // pty's master side.
    std::unique_ptr<ModuleSim> sim = std::make_unique<ModuleSim>();
    boost::asio::io_context io;
};

TEST_F(DriverTest, AckReturnsTheParameterAndLogsTheExchange) {
    sim->set_slot(7, ModuleSim::template_for("thumb"));
    sim->press("thumb");
    auto driver = open_driver();
    // Capture comes first so that Identify has a pressed finger to match; its log lines fall
    // before the capture starts and are not counted.
    ASSERT_TRUE(run(driver.execute(Command::Capture, 0)).has_value());
    log::Capture logs;
    auto slot = run(driver.execute(Command::Identify, 0));
    ASSERT_TRUE(slot.has_value()) << slot.error().message();
    EXPECT_EQ(*slot, 7u);

    auto sent = logs.find("sending command");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "tamsor::driver");
    EXPECT_EQ(sent[0].level, log::Level::Trace);
    EXPECT_EQ(sent[0].field("command"), "Identify");
    EXPECT_EQ(sent[0].field("parameter"), "0");
    auto got = logs.find("got response");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].level, log::Level::Debug);
    EXPECT_EQ(got[0].field("command"), "Identify");
    EXPECT_EQ(got[0].field("response.code"), "Ack");
    // The ACK's parameter is the matched slot, and it is what execute returns.
    EXPECT_EQ(got[0].field("response.parameter"), "7");
}

TEST_F(DriverTest, NackBecomesAnErrorNamingTheCommand) {
    struct Case {
        Command command;
        std::uint32_t parameter;
        NackError error;
        const char* message;
    };
    // Each row pairs the raw NACK parameter with the error it must decode to. DuplicatedId keeps
    // the position it names, and an unknown code becomes Other with the raw value.
    const std::vector<Case> cases = {
        {Command::Identify,
         0x1008,
         {NackError::Kind::IdentifyFailed},
         "device NACK for Identify: IdentifyFailed"},
        {Command::Capture,
         0x100C,
         {NackError::Kind::BadFinger},
         "device NACK for Capture: BadFinger"},
        {Command::Enroll3,
         12,
         {NackError::Kind::DuplicatedId, 12},
         "device NACK for Enroll3: DuplicatedId(12)"},
        {Command::Open,
         12345,
         {NackError::Kind::Other, 12345},
         "device NACK for Open: Other(12345)"},
    };
    // One driver serves every case, so each NACK must leave the link ready for the next exchange.
    auto driver = open_driver();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        sim->nack_next(c.command, c.parameter);
        log::Capture logs;
        auto result = run(driver.execute(c.command, 0));
        ASSERT_FALSE(result.has_value());
        ASSERT_NE(result.error().nack(), nullptr);
        EXPECT_EQ(result.error().nack()->command, c.command);
        EXPECT_EQ(result.error().nack()->error, c.error);
        // A NACK is an answer from the device, so it is not a transport error.
        EXPECT_FALSE(result.error().is_transport());
        EXPECT_EQ(result.error().message(), c.message);
        auto got = logs.find("got response");
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].field("response.code"), "Nack");
        EXPECT_EQ(got[0].field("response.parameter"), std::to_string(c.parameter));
    }
}

TEST_F(DriverTest, SilentModuleTimesOutNotEarlierThanTheTimeOut) {
    auto driver = open_driver();
    sim->set_silent(true);
    auto start = std::chrono::steady_clock::now();
    auto result = run(driver.execute(Command::UsbInternalCheck, 0));
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(std::holds_alternative<DriverError::Timeout>(result.error().kind));
    EXPECT_TRUE(result.error().is_transport());
    EXPECT_EQ(result.error().message(), "driver operation timed out");
    EXPECT_GE(elapsed, TIMEOUT);
    // The upper bound is generous; it only catches a time-out that never fires or fires far too
    // late.
    EXPECT_LT(elapsed, TIMEOUT + 2s);

    // The abandoned read is gone: the next answer goes to the next command.
    sim->set_silent(false);
    EXPECT_TRUE(run(driver.execute(Command::UsbInternalCheck, 0)).has_value());
}

// Answered exchanges leave no time-out behind: none that keeps the event loop busy after the
// driver has gone quiet, and none that cuts a later, slower exchange short.
TEST_F(DriverTest, AnsweredExchangesLeaveNoTimeOutBehind) {
    // First part: with a 30s time-out, any timer left after an answered exchange would keep run's
    // 5s event loop busy, pushing this block past 2s.
    auto start = std::chrono::steady_clock::now();
    {
        auto patient = open_driver(30s);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(run(patient.execute(Command::UsbInternalCheck, 0)).has_value());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    auto quick = open_driver();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(run(quick.execute(Command::UsbInternalCheck, 0)).has_value());
    // Second part: the sleep places the next exchange half a time-out after the earlier ones, so a
    // leftover timer from them would expire before this exchange's own full time-out.
    std::this_thread::sleep_for(TIMEOUT / 2);
    sim->set_silent(true);
    start = std::chrono::steady_clock::now();
    auto result = run(quick.execute(Command::UsbInternalCheck, 0));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(std::holds_alternative<DriverError::Timeout>(result.error().kind));
    // The failed exchange still waited at least a full TIMEOUT from its own start.
    EXPECT_GE(std::chrono::steady_clock::now() - start, TIMEOUT);
}

TEST_F(DriverTest, EndOfStreamInTheMiddleOfAResponseIsIo) {
    // A 10s time-out and a 10s delayed answer make sure that the end of stream, not a time-out,
    // ends this exchange.
    auto driver = open_driver(10s);
    sim->send_garbage({0x55, 0xAA, 0x01});  // the start of an answer whose rest never comes
    sim->delay_next_answer(10s);
    std::optional<std::expected<std::uint32_t, DriverError>> result;
    boost::asio::co_spawn(io, driver.execute(Command::UsbInternalCheck, 0),
                          [&](std::exception_ptr, auto value) { result = std::move(value); });
    // Steps the loop in 10ms slices, for up to 2s, until the simulator has seen the command.
    for (int i = 0; i < 200 && sim->count(Command::UsbInternalCheck) == 0; ++i) io.run_for(10ms);
    ASSERT_EQ(sim->count(Command::UsbInternalCheck), 1u);
    io.run_for(50ms);  // the three bytes arrive and the read waits for the rest
    sim.reset();       // the module goes away: the master closes
    // The earlier run_for calls may have left the context stopped; restart lets the handling of
    // the closed pty run.
    io.restart();
    for (int i = 0; i < 200 && !result; ++i) io.run_for(10ms);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    const auto* io_error = std::get_if<DriverError::Io>(&result->error().kind);
    ASSERT_NE(io_error, nullptr) << result->error().message();
    EXPECT_FALSE(io_error->text.empty());
    // The message is built from the stream's own error text.
    EXPECT_EQ(result->error().message(), "transport I/O error: " + io_error->text);
    EXPECT_TRUE(result->error().is_transport());
}

TEST(DriverOverAnyStream, EndOfStreamIsIoWithTheStreamsText) {
    boost::asio::io_context io;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The generic Driver over a socket stream shows that the end-of-stream mapping does not depend
    // on the pty.
    Driver<boost::asio::posix::stream_descriptor> driver(
        boost::asio::posix::stream_descriptor(io, fds[0]), TIMEOUT);
    const std::uint8_t partial[] = {0x55, 0xAA, 0x01, 0x00, 0x07};
    // Five bytes of an answer, then the write side is shut, so the driver reads end of file before
    // the answer is complete.
    ASSERT_EQ(::write(fds[1], partial, sizeof partial), 5);
    ::shutdown(fds[1], SHUT_WR);
    auto result = run(io, driver.execute(Command::Open, 0));
    ::close(fds[1]);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().message(), "transport I/O error: End of file");
}

TEST_F(DriverTest, DataPacketsAreReadWhole) {
    auto stored = ModuleSim::template_for("index");
    sim->set_slot(3, stored);
    auto driver = open_driver();
    // 504 is the whole data frame to read, template payload included.
    auto packet = run(driver.execute_read_data(Command::GetTemplate, 3, 504));
    ASSERT_TRUE(packet.has_value()) << packet.error().message();
    EXPECT_EQ(packet->payload, stored);
    EXPECT_EQ(packet->device_id, protocol::DEVICE_ID);

    // A free slot: the NACK comes before any data and nothing more is read.
    auto free = run(driver.execute_read_data(Command::GetTemplate, 4, 504));
    ASSERT_FALSE(free.has_value());
    // The NACK to the command ends the call; no data frame is awaited.
    EXPECT_TRUE(free.error().is_nack(NackError::Kind::IsNotUsed));
}

TEST_F(DriverTest, DataPacketWithABadChecksumIsAProtocolError) {
    auto stored = ModuleSim::template_for("index");
    sim->set_slot(3, stored);
    sim->corrupt_next_data();
    auto driver = open_driver();
    auto packet = run(driver.execute_read_data(Command::GetTemplate, 3, 504));
    ASSERT_FALSE(packet.has_value());
    auto good = protocol::encode_data(stored);
    // The checksum sits little-endian in the last two bytes of the encoded 504-byte frame: byte
    // 502 is low and byte 503 is high.
    auto computed = static_cast<std::uint16_t>(good[502] | (good[503] << 8));
    auto received = static_cast<std::uint16_t>(computed ^ 0x0100);  // the simulator's corruption
    const auto* error = std::get_if<DriverError::Protocol>(&packet.error().kind);
    ASSERT_NE(error, nullptr) << packet.error().message();
    EXPECT_EQ(error->error, PacketError::checksum_mismatch(computed, received));
    EXPECT_EQ(packet.error().message(),
              fmt::format("protocol error: checksum mismatch: expected 0x{:04X}, got 0x{:04X}",
                          computed, received));
}

TEST_F(DriverTest, StaleByteBeforeAResponseIsABadStartCodeAndIsDiscardedAfterwards) {
    sim->set_slot(1, ModuleSim::template_for("a"));
    auto driver = open_driver();
    // A single stray zero byte arrives before the answer, so the read sees it where the 0x55 start
    // code should be.
    sim->send_garbage({0x00});
    auto result = run(driver.execute(Command::UsbInternalCheck, 0));
    ASSERT_FALSE(result.has_value());
    const auto* error = std::get_if<DriverError::Protocol>(&result.error().kind);
    ASSERT_NE(error, nullptr) << result.error().message();
    EXPECT_EQ(error->error, PacketError::bad_start_code(0, 0x55, 0x00));
    EXPECT_EQ(result.error().message(),
              "protocol error: bad start code at offset 0: expected 0x55, got 0x00");
    // The answer's last byte is still waiting; the next command does not read it.
    auto count = run(driver.execute(Command::EnrollCount, 0));
    ASSERT_TRUE(count.has_value()) << count.error().message();
    // One slot is set, so EnrollCount answers 1; a read misaligned by the leftover byte could not
    // give this value.
    EXPECT_EQ(*count, 1u);
}

TEST_F(DriverTest, LateAnswerIsNotTakenForTheNextCommandsAnswer) {
    sim->set_slot(1, ModuleSim::template_for("a"));
    sim->set_slot(2, ModuleSim::template_for("b"));
    auto driver = open_driver(100ms);
    // The answer comes 300ms late, after the driver's 100ms time-out has given up on it.
    sim->delay_next_answer(300ms);
    auto late = run(driver.execute(Command::UsbInternalCheck, 0));
    ASSERT_FALSE(late.has_value());
    ASSERT_TRUE(std::holds_alternative<DriverError::Timeout>(late.error().kind));

    // Wait for the late answer to land in our input (nothing must be reading it meanwhile).
    int pending = 0;
    // Polls the pty's input queue every 10ms, for up to 3s, until the 12 bytes of the late answer
    // have arrived unread.
    for (int i = 0; i < 300 && pending < 12; ++i) {
        std::this_thread::sleep_for(10ms);
        ::ioctl(driver.stream().native_handle(), FIONREAD, &pending);
    }
    ASSERT_EQ(pending, 12);

    auto count = run(driver.execute(Command::EnrollCount, 0));
    ASSERT_TRUE(count.has_value()) << count.error().message();
    // The driver must drop the stale bytes before or while reading, or it would return the late
    // answer's 0 instead of the count of two slots.
    EXPECT_EQ(*count, 2u);  // not the late UsbInternalCheck answer (0)
}

TEST_F(DriverTest, SetTemplateWritesTheDataPacketAfterTheAck) {
    auto t = ModuleSim::template_for("thumb");
    auto driver = open_driver();
    log::Capture logs;
    // The upper 16 bits of the parameter are set to 0xFFFF; the lower 16 bits are the slot, 5.
    auto stored = run(driver.execute_with_data(Command::SetTemplate, 5 | 0xFFFF0000u, t));
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    EXPECT_EQ(sim->slot(5), t);
    auto data = logs.find("sending data packet");
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].level, log::Level::Trace);
    EXPECT_EQ(data[0].field("command"), "SetTemplate");
    // The data packet's logged length is 498 bytes.
    EXPECT_EQ(data[0].field("len"), "498");
    EXPECT_EQ(logs.find("got response").size(), 1u);  // not for the data packet's answer
}

TEST_F(DriverTest, SetTemplateNackedAtTheCommandSendsNoData) {
    auto driver = open_driver();
    // The command itself is NACKed, so the driver must not write the template.
    sim->nack_next(Command::SetTemplate, 0x1003);
    log::Capture logs;
    auto result = run(driver.execute_with_data(Command::SetTemplate, 5 | 0xFFFF0000u,
                                               ModuleSim::template_for("thumb")));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is_nack(NackError::Kind::InvalidPos));
    EXPECT_EQ(result.error().nack()->command, Command::SetTemplate);
    EXPECT_FALSE(logs.contains("sending data packet"));
    // One more round trip so that anything written after the command would have arrived.
    ASSERT_TRUE(run(driver.execute(Command::UsbInternalCheck, 0)).has_value());
    // No bytes beyond the two commands reached the simulator: the template was never sent.
    EXPECT_EQ(sim->stray_bytes(), 0u);
    EXPECT_EQ(sim->received().size(), 2u);
    EXPECT_FALSE(sim->slot(5).has_value());
}

TEST_F(DriverTest, SetTemplateNackedAtTheDataPacket) {
    auto driver = open_driver();
    // The command is ACKed but the data packet is NACKed; the NACK is reported against SetTemplate
    // and the slot stays empty.
    sim->nack_next_data(0x1005);
    auto result = run(driver.execute_with_data(Command::SetTemplate, 5 | 0xFFFF0000u,
                                               ModuleSim::template_for("thumb")));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is_nack(NackError::Kind::IsAlreadyUsed));
    EXPECT_EQ(result.error().message(), "device NACK for SetTemplate: IsAlreadyUsed");
    EXPECT_FALSE(sim->slot(5).has_value());
}

TEST_F(DriverTest, ReadDataLengthBelowTheFrameIsAProgrammingError) {
    // The threadsafe style re-runs the test binary for the child, so the child opens its own
    // driver from scratch before it aborts.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto driver = open_driver();
            run(driver.execute_read_data(Command::GetTemplate, 0, 5));
        },
        "data_len must include the 6-byte frame overhead");
}

TEST_F(DriverTest, OpenSerialAcceptsStandardRatesAndRefusesOthers) {
    struct Case {
        std::uint32_t baud;
        speed_t speed;
    };
    // For each standard rate, the line must be set to 8 data bits, no parity, one stop bit, no
    // hardware or software flow control, and no canonical mode or echo.
    for (auto [baud, speed] : {Case{9600, B9600}, Case{19200, B19200}, Case{38400, B38400},
                               Case{57600, B57600}, Case{115200, B115200}, Case{230400, B230400}}) {
        SCOPED_TRACE(baud);
        auto port = open_serial(io.get_executor(), sim->path(), baud);
        ASSERT_TRUE(port.has_value()) << port.error();
        termios t{};
        ASSERT_EQ(::tcgetattr(port->native_handle(), &t), 0);
        EXPECT_EQ(::cfgetospeed(&t), speed);
        EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8));
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
    }
    // A rate that is not in the table is refused with EINVAL's text before anything else is done.
    auto odd = open_serial(io.get_executor(), sim->path(), 12345);
    ASSERT_FALSE(odd.has_value());
    EXPECT_EQ(odd.error(), "Invalid argument");
    auto missing = open_serial(io.get_executor(), "/dev/tamsor-no-such-port", 9600);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST_F(DriverTest, OpenSerialIsExclusive) {
    auto first = open_serial(io.get_executor(), sim->path(), 115200);
    ASSERT_TRUE(first.has_value()) << first.error();
    // While the first handle is open, a second open fails with EAGAIN's text; once the first is
    // closed, opening works again.
    auto second = open_serial(io.get_executor(), sim->path(), 115200);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "Resource temporarily unavailable");
    first->close();
    auto again = open_serial(io.get_executor(), sim->path(), 115200);
    EXPECT_TRUE(again.has_value()) << again.error();
}

}  // namespace
}  // namespace tamsor::driver
