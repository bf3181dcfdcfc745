// The simulator's own behaviour, through a plain blocking client on its pty, so that a fault
// here cannot hide behind the driver.
#include "module_sim.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "protocol/data_packet.hpp"

namespace tamsor::sim {
namespace {

using namespace std::chrono_literals;
using protocol::Command;
using protocol::NackError;
using protocol::ResponseCode;
using K = NackError::Kind;

// Opens the simulator's pty as an ordinary serial client, with O_NOCTTY so the test process never
// adopts it as its controlling terminal, and talks to it with plain blocking writes and polled
// reads.
class Client {
  public:
    explicit Client(const std::string& path, speed_t speed = B115200)
        : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY)) {
        // A missing or unopenable pty throws from the constructor, so the fixture fails before the
        // test body runs.
        if (fd_ < 0) throw std::runtime_error("cannot open " + path);
        set_speed(speed);
    }
    // Copying is deleted below so each descriptor is closed exactly once.
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int fd() const { return fd_; }
    void set_speed(speed_t speed) {
        // cfmakeraw turns off echo, line buffering and byte translation so binary packets pass
        // unchanged; the speed matters because the simulator answers only at its own current rate,
        // as the rate test shows.
        termios t{};
        ::tcgetattr(fd_, &t);
        ::cfmakeraw(&t);
        ::cfsetispeed(&t, speed);
        ::cfsetospeed(&t, speed);
        ::tcsetattr(fd_, TCSANOW, &t);
    }
    void send(std::span<const std::uint8_t> bytes) {
        // ASSERT_EQ can only be used in a void function; on a short write it marks the test failed
        // and returns from send only.
        ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Exactly n bytes, or nothing if they do not all come in time.
    std::optional<Bytes> receive(std::size_t n, std::chrono::milliseconds timeout = 2s) {
        Bytes out;
        // One deadline covers the whole call, so several partial reads together never wait longer
        // than timeout.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.size() < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            // Time used up, a poll timeout or a poll error all give nullopt and drop the bytes
            // gathered so far.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            std::uint8_t buf[1024];
            // Each read asks for no more than is still missing, so bytes of a following packet
            // stay in the pty; with n = 12 and 8 bytes already in, the next read takes at most 4.
            auto got = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
            // Zero from read or a read error also ends the wait with nullopt.
            if (got <= 0) return std::nullopt;
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }
    // Sends one encoded command and reads exactly one response packet; silence yields nullopt
    // while a packet that arrives but fails to parse throws, so a test can tell a mute simulator
    // from a malformed answer.
    std::optional<protocol::ResponsePacket> command(Command c, std::uint32_t parameter = 0,
                                                    std::chrono::milliseconds timeout = 2s) {
        auto packet = protocol::encode_command(c, parameter);
        send(packet);
        auto bytes = receive(protocol::PACKET_LEN, timeout);
        if (!bytes) return std::nullopt;
        auto parsed = protocol::parse_response(*bytes);
        if (!parsed) throw std::runtime_error(parsed.error().message());
        return *parsed;
    }

  private:
    int fd_;
};

// A compact expectation: Ack with a parameter, or Nack decoding to a kind (and value).
struct Reply {
    ResponseCode code;
    std::uint32_t parameter;
    static Reply ack(std::uint32_t p = 0) { return {ResponseCode::Ack, p}; }
    static Reply nack(K kind, std::uint32_t value = 0) {
        // The expected Nack parameter is the encoded NackError, so comparison happens on the wire
        // value rather than on the decoded kind.
        return {ResponseCode::Nack, NackError{kind, value}.encode()};
    }
    // Defaulted equality compares both code and parameter.
    bool operator==(const Reply&) const = default;
};
// Lets gtest print a Reply on mismatch, decoding Nack parameters into their kind so failures read
// as names rather than raw numbers.
std::ostream& operator<<(std::ostream& os, const Reply& r) {
    if (r.code == ResponseCode::Ack) return os << "Ack " << r.parameter;
    return os << "Nack " << NackError::decode(r.parameter).to_string();
}

// Every test gets a fresh simulator and client; sim is declared before client because members
// initialize in declaration order and client needs sim.path(), and the reverse destruction order
// closes the client before the simulator goes away.
class ModuleSimTest : public ::testing::Test {
  protected:
    // A missing answer throws instead of returning, since every scripted step expects a reply.
    Reply ask(Command c, std::uint32_t parameter = 0) {
        auto r = client.command(c, parameter);
        if (!r) throw std::runtime_error("no answer");
        return {r->code, r->parameter};
    }
    void run_script(const std::vector<std::tuple<Command, std::uint32_t, Reply>>& steps) {
        // EXPECT_EQ keeps going after a mismatch, so every step runs and each failure names its
        // command and parameter.
        for (const auto& [command, parameter, want] : steps)
            EXPECT_EQ(ask(command, parameter), want)
                << protocol::command_name(command) << " " << parameter;
    }

    ModuleSim sim;
    Client client{sim.path()};
};

// template_for depends only on the finger name: the same name gives the same bytes, and even the
// empty name differs from "a".
TEST_F(ModuleSimTest, TemplatesAreDeterministicPerFinger) {
    auto a = ModuleSim::template_for("thumb");
    EXPECT_EQ(a.size(), TEMPLATE_SIZE);
    EXPECT_EQ(a, ModuleSim::template_for("thumb"));
    EXPECT_NE(a, ModuleSim::template_for("index"));
    EXPECT_NE(ModuleSim::template_for(""), ModuleSim::template_for("a"));
}

// Walks the three-capture enrollment into slot 4: Enroll1 before EnrollStart and Enroll3 before
// Enroll2 are both TurnErr, a filled slot answers IsAlreadyUsed to a second EnrollStart, and 3000
// is out of range for every slot command tried.
TEST_F(ModuleSimTest, EnrollmentBuildsTheTemplateOfThePressedFinger) {
    sim.press("thumb");
    run_script({
        {Command::Enroll1, 0, Reply::nack(K::TurnErr)},  // no EnrollStart yet
        {Command::EnrollStart, 4, Reply::ack()},
        {Command::Capture, 1, Reply::ack()},
        {Command::Enroll1, 0, Reply::ack()},
        {Command::Enroll3, 0, Reply::nack(K::TurnErr)},  // out of order
        {Command::Capture, 1, Reply::ack()},
        {Command::Enroll2, 0, Reply::ack()},
        {Command::Capture, 1, Reply::ack()},
        {Command::Enroll3, 0, Reply::ack()},
        {Command::EnrollCount, 0, Reply::ack(1)},
        {Command::CheckEnrolled, 4, Reply::ack()},
        {Command::CheckEnrolled, 5, Reply::nack(K::IsNotUsed)},
        {Command::CheckEnrolled, 3000, Reply::nack(K::InvalidPos)},
        {Command::EnrollStart, 4, Reply::nack(K::IsAlreadyUsed)},
        {Command::EnrollStart, 3000, Reply::nack(K::InvalidPos)},
    });
    // The stored template is exactly the one of the pressed finger.
    EXPECT_EQ(sim.slot(4), ModuleSim::template_for("thumb"));
    EXPECT_EQ(sim.occupied(), std::vector<std::uint16_t>{4});
}

// A finger already stored in slot 17 is only caught at Enroll3, whose Nack carries 17 as its
// value; slot 4 stays empty.
TEST_F(ModuleSimTest, EnrollmentOfAStoredFingerIsADuplicateAtEnroll3) {
    sim.set_slot(17, ModuleSim::template_for("thumb"));
    sim.press("thumb");
    run_script({
        {Command::EnrollStart, 4, Reply::ack()},
        {Command::Capture, 1, Reply::ack()},
        {Command::Enroll1, 0, Reply::ack()},
        {Command::Capture, 1, Reply::ack()},
        {Command::Enroll2, 0, Reply::ack()},
        {Command::Capture, 1, Reply::ack()},
        {Command::Enroll3, 0, Reply::nack(K::DuplicatedId, 17)},
    });
    EXPECT_EQ(sim.occupied(), std::vector<std::uint16_t>{17});
}

// EnrollStart is accepted with no finger down; the finger changes before the third capture, so
// Enroll3 fails and nothing is stored.
TEST_F(ModuleSimTest, EnrollmentWithDifferentFingersFails) {
    run_script({{Command::EnrollStart, 1, Reply::ack()}});
    sim.press("thumb");
    run_script({{Command::Capture, 1, Reply::ack()},
                {Command::Enroll1, 0, Reply::ack()},
                {Command::Capture, 1, Reply::ack()},
                {Command::Enroll2, 0, Reply::ack()}});
    sim.press("index");
    run_script(
        {{Command::Capture, 1, Reply::ack()}, {Command::Enroll3, 0, Reply::nack(K::EnrollFailed)}});
    EXPECT_TRUE(sim.occupied().empty());
}

TEST_F(ModuleSimTest, IdentifyAndVerifyMatchTheCapturedFinger) {
    run_script({{Command::Identify, 0, Reply::nack(K::DbIsEmpty)}});
    sim.set_slot(7, ModuleSim::template_for("thumb"));
    sim.set_slot(9, ModuleSim::template_for("index"));
    sim.lift();
    // IsPressFinger answers 1 when no finger is down and 0 when one is; a Capture without a finger
    // is a Nack.
    run_script({{Command::IsPressFinger, 0, Reply::ack(1)},
                {Command::Capture, 0, Reply::nack(K::FingerIsNotPressed)}});
    // Identify reports the matching slot, 7; Verify checks one slot: a match acks, another
    // finger's slot is VerifyFailed, an empty slot IsNotUsed and 3000 InvalidPos.
    sim.press("thumb");
    run_script({
        {Command::IsPressFinger, 0, Reply::ack(0)},
        {Command::Capture, 0, Reply::ack()},
        {Command::Identify, 0, Reply::ack(7)},
        {Command::Verify, 7, Reply::ack()},
        {Command::Verify, 9, Reply::nack(K::VerifyFailed)},
        {Command::Verify, 8, Reply::nack(K::IsNotUsed)},
        {Command::Verify, 3000, Reply::nack(K::InvalidPos)},
    });
    // A finger stored in no slot makes Identify fail.
    sim.press("ring");
    run_script({{Command::Capture, 0, Reply::ack()},
                {Command::Identify, 0, Reply::nack(K::IdentifyFailed)}});
}

TEST_F(ModuleSimTest, TemplatesTravelAsDataPackets) {
    auto thumb = ModuleSim::template_for("thumb");
    sim.set_slot(3, thumb);
    // GetTemplate answers with a response packet directly followed by a data packet carrying the
    // template, so both are read in one receive and split at PACKET_LEN.
    client.send(protocol::encode_command(Command::GetTemplate, 3));
    auto bytes = client.receive(protocol::PACKET_LEN + TEMPLATE_SIZE + 6);
    ASSERT_TRUE(bytes.has_value());
    auto head = protocol::parse_response(std::span(*bytes).first(protocol::PACKET_LEN));
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->code, ResponseCode::Ack);
    auto data = protocol::parse_data(std::span(*bytes).subspan(protocol::PACKET_LEN));
    ASSERT_TRUE(data.has_value()) << data.error().message();
    EXPECT_EQ(data->payload, thumb);
    run_script({{Command::GetTemplate, 4, Reply::nack(K::IsNotUsed)},
                {Command::GetTemplate, 3000, Reply::nack(K::InvalidPos)}});

    // SetTemplate: the slot is the low half of the parameter, the high half a flag.
    auto index = ModuleSim::template_for("index");
    // SetTemplate takes three exchanges: an Ack to the command, the data packet from the client,
    // then a second response once the template is stored.
    ASSERT_EQ(ask(Command::SetTemplate, 0xFFFF0009), Reply::ack());
    client.send(protocol::encode_data(index));
    auto stored = client.receive(protocol::PACKET_LEN);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(protocol::parse_response(*stored)->code, ResponseCode::Ack);
    EXPECT_EQ(sim.slot(9), index);
    EXPECT_EQ(sim.occupied(), (std::vector<std::uint16_t>{3, 9}));
    run_script({{Command::SetTemplate, 0xFFFF0000 | 3000, Reply::nack(K::InvalidPos)}});
    // No stray bytes means the data packet was taken as data rather than skipped as noise before a
    // command.
    EXPECT_EQ(sim.stray_bytes(), 0u);
}

TEST_F(ModuleSimTest, DeletionAnswersLikeTheModule) {
    // On an empty database DeleteAll is DbIsEmpty and DeleteId IsNotUsed; after deleting slot 2
    // only slot 5 counts.
    run_script({{Command::DeleteAll, 0, Reply::nack(K::DbIsEmpty)},
                {Command::DeleteId, 2, Reply::nack(K::IsNotUsed)}});
    sim.set_slot(2, ModuleSim::template_for("a"));
    sim.set_slot(5, ModuleSim::template_for("b"));
    run_script({{Command::DeleteId, 2, Reply::ack()},
                {Command::DeleteId, 3000, Reply::nack(K::InvalidPos)},
                {Command::EnrollCount, 0, Reply::ack(1)},
                {Command::DeleteAll, 0, Reply::ack()},
                {Command::EnrollCount, 0, Reply::ack(0)}});
    EXPECT_TRUE(sim.occupied().empty());
}

TEST_F(ModuleSimTest, SettingsAndHousekeepingCommands) {
    // A fresh simulator starts at security level 3; the script below accepts 5 and rejects 0 and
    // 6.
    EXPECT_EQ(sim.security_level(), 3);
    // ChangeBaudrate to 115200 keeps the client working because that is the rate the fixture's
    // client already speaks; an unsupported rate such as 12345 is InvalidBaudrate.
    run_script({{Command::Open, 0, Reply::ack()},
                {Command::UsbInternalCheck, 0, Reply::ack()},
                {Command::SetSecurityLevel, 5, Reply::ack()},
                {Command::SetSecurityLevel, 0, Reply::nack(K::InvalidParam)},
                {Command::SetSecurityLevel, 6, Reply::nack(K::InvalidParam)},
                {Command::CmosLed, 1, Reply::ack()},
                {Command::ChangeBaudrate, 12345, Reply::nack(K::InvalidBaudrate)},
                {Command::ChangeBaudrate, 115200, Reply::ack()},
                {Command::Close, 0, Reply::ack()}});
    EXPECT_EQ(sim.security_level(), 5);
    // CmosLed 1 turns the LED state on and 0 turns it off again.
    EXPECT_TRUE(sim.led_on());
    run_script({{Command::CmosLed, 0, Reply::ack()}});
    EXPECT_FALSE(sim.led_on());
}

TEST_F(ModuleSimTest, CooperativeUserLiftsOncePerAcceptedStepOrBadFinger) {
    // In cooperative mode the simulated user keeps the thumb down but lifts it for exactly one
    // IsPressFinger poll after each accepted enrollment step and after a BadFinger Nack, never
    // after Enroll3; the scripted 0x100C Nack on the first Enroll2 shows up as BadFinger and the
    // retry succeeds.
    sim.set_cooperative("thumb");
    sim.nack_next(Command::Enroll2, 0x100C);
    run_script({
        {Command::EnrollStart, 0, Reply::ack()},
        {Command::IsPressFinger, 0, Reply::ack(0)},
        {Command::Capture, 1, Reply::ack()},
        {Command::Enroll1, 0, Reply::ack()},
        {Command::IsPressFinger, 0, Reply::ack(1)},  // lifted for one poll
        {Command::IsPressFinger, 0, Reply::ack(0)},
        {Command::Capture, 1, Reply::ack()},
        {Command::Enroll2, 0, Reply::nack(K::BadFinger)},
        {Command::IsPressFinger, 0, Reply::ack(1)},
        {Command::IsPressFinger, 0, Reply::ack(0)},
        {Command::Capture, 1, Reply::ack()},
        {Command::Enroll2, 0, Reply::ack()},
        {Command::IsPressFinger, 0, Reply::ack(1)},
        {Command::IsPressFinger, 0, Reply::ack(0)},
        {Command::Capture, 1, Reply::ack()},
        {Command::Enroll3, 0, Reply::ack()},
        {Command::IsPressFinger, 0, Reply::ack(0)},  // no release after the last step
    });
    EXPECT_EQ(sim.slot(0), ModuleSim::template_for("thumb"));
    // Leaving cooperative mode leaves no finger down, so IsPressFinger answers 1.
    sim.set_cooperative(std::nullopt);
    run_script({{Command::IsPressFinger, 0, Reply::ack(1)}});
}

TEST_F(ModuleSimTest, ScriptingAndInspection) {
    // A count of 2 nacks the next two UsbInternalCheck commands and then normal answers resume;
    // count() includes the nacked ones, giving 3.
    sim.nack_next(Command::UsbInternalCheck, 0x100F, 2);
    run_script({{Command::UsbInternalCheck, 0, Reply::nack(K::DevErr)},
                {Command::UsbInternalCheck, 0, Reply::nack(K::DevErr)},
                {Command::UsbInternalCheck, 0, Reply::ack()}});
    EXPECT_EQ(sim.count(Command::UsbInternalCheck), 3u);

    // The hook runs before the answer and may change what the module sees.
    sim.on_command([](ModuleSim& s, const ReceivedCommand& rc) {
        if (rc.code == static_cast<std::uint16_t>(Command::Capture)) s.press("thumb");
    });
    run_script({{Command::Capture, 0, Reply::ack()}});
    sim.on_command(nullptr);

    // While silent the simulator sends nothing, so the command times out after 100 ms.
    sim.set_silent(true);
    EXPECT_FALSE(client.command(Command::Open, 0, 100ms).has_value());
    sim.set_silent(false);

    // Garbage bytes go out ahead of the next answer, which still arrives intact right after them.
    sim.send_garbage({0x00, 0x01});
    client.send(protocol::encode_command(Command::Open, 0));
    auto bytes = client.receive(2 + protocol::PACKET_LEN);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ((*bytes)[0], 0x00);
    EXPECT_EQ((*bytes)[1], 0x01);
    EXPECT_TRUE(protocol::parse_response(std::span(*bytes).subspan(2)).has_value());

    // The delay holds back only the next answer, so this Open takes at least 150 ms.
    sim.delay_next_answer(150ms);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.command(Command::Open).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);

    // The log records each command's code and parameter; the last entry is the Open just sent.
    auto log = sim.received();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), (ReceivedCommand{static_cast<std::uint16_t>(Command::Open), 0}));
    sim.clear_received();
    EXPECT_TRUE(sim.received().empty());
}

TEST_F(ModuleSimTest, NoiseBeforeACommandIsSkipped) {
    // Bytes that cannot start a command are skipped and counted, and the command after them is
    // answered normally.
    const std::uint8_t noise[] = {0x00, 0x55, 0x13, 0xFF};
    client.send(noise);
    EXPECT_EQ(ask(Command::Open), Reply::ack());
    EXPECT_EQ(sim.stray_bytes(), 4u);
}

TEST_F(ModuleSimTest, WireTimeEmulationDelaysEachAnswer) {
    sim.set_wire_baud(9600);  // 24 bytes at 10 bits each: 25 ms
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.command(Command::Open).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);
    // Zero turns the emulation off again.
    sim.set_wire_baud(0);
}

TEST(ModuleSimRate, AnswersOnlyAtItsCurrentRateAndFollowsChangeBaudrate) {
    // A simulator set to 9600 ignores a client speaking at 115200: the mismatched bytes count as
    // stray and no Open is seen.
    ModuleSim sim(SimOptions{.current_baud = 9600});
    Client client(sim.path(), B115200);
    EXPECT_FALSE(client.command(Command::Open, 0, 150ms).has_value());
    EXPECT_GT(sim.stray_bytes(), 0u);
    EXPECT_EQ(sim.count(Command::Open), 0u);

    client.set_speed(B9600);
    auto nacked = client.command(Command::ChangeBaudrate, 12345);
    ASSERT_TRUE(nacked.has_value());
    EXPECT_EQ(nacked->code, ResponseCode::Nack);
    EXPECT_EQ(sim.current_baud(), 9600u);
    // The Ack to ChangeBaudrate still goes out at the old rate and only then does the simulator
    // switch, so the client must change its own speed before the next command is answered.
    auto acked = client.command(Command::ChangeBaudrate, 115200);  // answered at the old rate
    ASSERT_TRUE(acked.has_value());
    EXPECT_EQ(acked->code, ResponseCode::Ack);
    EXPECT_EQ(sim.current_baud(), 115200u);
    EXPECT_FALSE(client.command(Command::Open, 0, 150ms).has_value());
    client.set_speed(B115200);
    EXPECT_TRUE(client.command(Command::Open).has_value());
}

// A pty keeps the exclusive flag after its client closes; the simulator clears it so that a
// non-root client can open the port again.
TEST(ModuleSimPty, ExclusiveFlagIsDroppedWhenTheClientCloses) {
    ModuleSim sim;
    {
        Client client(sim.path());
        ASSERT_EQ(::ioctl(client.fd(), TIOCEXCL), 0);
    }
    Client probe(sim.path());  // root may open it anyway; look at the flag
    int exclusive = 1;
    // Polls for up to 200 times 5 ms, one second, because the flag is cleared some time after the
    // first client closes rather than at once.
    for (int i = 0; i < 200 && exclusive; ++i) {
        std::this_thread::sleep_for(5ms);
        ASSERT_EQ(::ioctl(probe.fd(), TIOCGEXCL, &exclusive), 0);
    }
    EXPECT_EQ(exclusive, 0);
}

}  // namespace
}  // namespace tamsor::sim
