/*
 * Pins down the binary packet codec. Command and response frames are twelve bytes: start bytes
 * 0x55 0xAA, then a little-endian device id, a 32-bit parameter, a 16-bit code and a 16-bit
 * checksum. Data frames start with 0x5A 0xA5 and have a variable length. Table-driven tests feed
 * literal bytes through encode_command, parse_response, parse_data and encode_data and compare
 * exact bytes or the typed error. Cases where several fields are wrong at once fix the order in
 * which the parsers check them. NackError's mapping between parameters and kinds, and the table of
 * command codes, are checked at every boundary.
 */
#include "protocol/packet.hpp"

#include <gtest/gtest.h>

#include <variant>
#include <vector>

#include "protocol/data_packet.hpp"

namespace tamsor::protocol {
namespace {

using Buf = std::vector<std::uint8_t>;

// The last two bytes are the 16-bit sum of the first ten, stored low byte first. For
// ChangeBaudrate, 0x55+0xAA+0x01 (device) + 0xC2+0x01 (115200 = 0x0001C200) + 0x04 (command) =
// 0x01C7, written C7 01.
TEST(EncodeCommand, ProducesTheModuleBytes) {
    struct Case {
        Command command;
        std::uint32_t parameter;
        Buf bytes;
    };
    // For the all-ones parameter the sum is 0x100 + 4 × 0xFF + 0xF9 = 0x05F5, so the expected
    // bytes end F5 05 and the carry reaches the checksum's high byte.
    const std::vector<Case> cases = {
        {Command::Open,
         0,
         {0x55, 0xAA, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x01}},
        {Command::ChangeBaudrate,
         115200,
         {0x55, 0xAA, 0x01, 0x00, 0x00, 0xC2, 0x01, 0x00, 0x04, 0x00, 0xC7, 0x01}},
        // slot 5 with the flag in the high half; every parameter byte is carried
        {Command::SetTemplate,
         0xFFFF0005,
         {0x55, 0xAA, 0x01, 0x00, 0x05, 0x00, 0xFF, 0xFF, 0x71, 0x00, 0x74, 0x03}},
        // the largest parameter: the checksum carries into its high byte
        {Command::StandbyMode,
         0xFFFFFFFF,
         {0x55, 0xAA, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xF9, 0x00, 0xF5, 0x05}},
    };
    for (const auto& c : cases) {
        // The result is copied into a Buf so it compares against the expected vector whatever
        // container encode_command returns.
        auto packet = encode_command(c.command, c.parameter);
        // The command name tells which case failed, since the loop has no other label.
        EXPECT_EQ(Buf(packet.begin(), packet.end()), c.bytes) << command_name(c.command);
    }
}

using ParseResult = std::variant<ResponsePacket, PacketError>;

// Cases with two faults fix the order of checks: length first, then start bytes 0 and 1, then the
// checksum over bytes 0 to 9, and only then the response code. The device id is read but never
// validated. The valid sums are 0x100+0x07+0x30 = 0x0137 for ack 7 and 0x100+0x08+0x10+0x31 =
// 0x0149 for nack 0x1008.
TEST(ParseResponse, ChecksInOrderFirstFailureWins) {
    struct Case {
        const char* name;
        Buf bytes;
        // Holds either the packet that must come out or the exact PacketError, so one table covers
        // both outcomes.
        ParseResult expected;
        const char* message;  // for errors
    };
    // Only 0x30 (Ack) and 0x31 (Nack) are accepted as codes; 0x32 and the command code 0x01 are
    // rejected even when their checksum is correct.
    const std::vector<Case> cases = {
        {"ack 7",
         {0x55, 0xAA, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00, 0x30, 0x00, 0x37, 0x01},
         ResponsePacket{1, 7, ResponseCode::Ack},
         ""},
        {"nack 0x1008",
         {0x55, 0xAA, 0x01, 0x00, 0x08, 0x10, 0x00, 0x00, 0x31, 0x00, 0x49, 0x01},
         ResponsePacket{1, 0x1008, ResponseCode::Nack},
         ""},
        {"device id 2 is not checked",
         {0x55, 0xAA, 0x02, 0x00, 0x07, 0x00, 0x00, 0x00, 0x30, 0x00, 0x38, 0x01},
         ResponsePacket{2, 7, ResponseCode::Ack},
         ""},
        {"bytes beyond the twelfth are ignored",
         {0x55, 0xAA, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00, 0x30, 0x00, 0x37, 0x01, 0x99},
         ResponsePacket{1, 7, ResponseCode::Ack},
         ""},
        {"11 bytes",
         {0x55, 0xAA, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00, 0x30, 0x00, 0x37},
         PacketError::short_packet(12, 11),
         "short packet: expected at least 12 bytes, got 11"},
        {"empty",
         {},
         PacketError::short_packet(12, 0),
         "short packet: expected at least 12 bytes, got 0"},
        {"stale byte first",
         {0x00, 0x55, 0xAA, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00, 0x30, 0x00, 0x37},
         PacketError::bad_start_code(0, 0x55, 0x00),
         "bad start code at offset 0: expected 0x55, got 0x00"},
        {"second start code",
         {0x55, 0xAB, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00, 0x30, 0x00, 0x38, 0x01},
         PacketError::bad_start_code(1, 0xAA, 0xAB),
         "bad start code at offset 1: expected 0xAA, got 0xAB"},
        {"wrong first byte and checksum report the start code",
         {0x5A, 0xAA, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00},
         PacketError::bad_start_code(0, 0x55, 0x5A),
         "bad start code at offset 0: expected 0x55, got 0x5A"},
        {"checksum",
         {0x55, 0xAA, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00, 0x30, 0x00, 0x36, 0x01},
         PacketError::checksum_mismatch(0x0137, 0x0136),
         "checksum mismatch: expected 0x0137, got 0x0136"},
        {"wrong checksum and unknown code report the checksum",
         {0x55, 0xAA, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x32, 0x00, 0x00, 0x00},
         PacketError::checksum_mismatch(0x0132, 0x0000),
         "checksum mismatch: expected 0x0132, got 0x0000"},
        {"unknown response code",
         {0x55, 0xAA, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x32, 0x00, 0x32, 0x01},
         PacketError::unknown_response_code(0x0032),
         "unknown response code: 0x0032"},
        {"a command code is not a response",
         {0x55, 0xAA, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x01},
         PacketError::unknown_response_code(0x0001),
         "unknown response code: 0x0001"},
    };
    for (const auto& c : cases) {
        // Tags every failure in this iteration with the case name.
        SCOPED_TRACE(c.name);
        auto parsed = parse_response(c.bytes);
        // The success branch is taken when the expected variant holds a ResponsePacket.
        if (auto* want = std::get_if<ResponsePacket>(&c.expected)) {
            // ASSERT ends this case before an empty result is dereferenced, and prints the parse
            // error that caused it.
            ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
            EXPECT_EQ(*parsed, *want);
        } else {
            ASSERT_FALSE(parsed.has_value());
            // Both the structured error and its message are compared, so the hex formatting is
            // fixed too: two digits for bytes, four for 16-bit values.
            EXPECT_EQ(parsed.error(), std::get<PacketError>(c.expected));
            EXPECT_EQ(parsed.error().message(), c.message);
        }
    }
}

// Parameters with the top bit set, the all-ones value and both ends of the device-id range must
// survive the round trip. parse_response therefore has to take every parameter and device byte
// from the frame.
TEST(ParseResponse, ReadsWhatEncodeResponseWrites) {
    for (auto code : {ResponseCode::Ack, ResponseCode::Nack}) {
        for (std::uint32_t parameter : {0u, 7u, 0x1012u, 0x80000000u, 0xFFFFFFFFu}) {
            for (std::uint16_t device : {std::uint16_t{1}, std::uint16_t{0xFFFF}}) {
                auto packet = encode_response(code, parameter, device);
                auto parsed = parse_response(packet);
                ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
                EXPECT_EQ(*parsed, (ResponsePacket{device, parameter, code}));
            }
        }
    }
}

// decode maps 0x1001 to 0x1012 to named kinds with value 0. It maps 0 to 2999 to DuplicatedId,
// carrying the parameter, and everything else to Other with the raw parameter, including 0x1000
// and 0x1013 just outside the named range. encode must invert decode in every case, which the
// value field allows because it holds the whole parameter.
TEST(NackError, DecodesEveryBoundary) {
    using K = NackError::Kind;
    struct Case {
        std::uint32_t parameter;
        K kind;
        std::uint32_t value;
        // The text expected from to_string; numbers in parentheses are decimal, so 0x1013 prints
        // as 4115.
        const char* text;
    };
    const std::vector<Case> cases = {
        {0x1001, K::Timeout, 0, "Timeout"},
        {0x1002, K::InvalidBaudrate, 0, "InvalidBaudrate"},
        {0x1003, K::InvalidPos, 0, "InvalidPos"},
        {0x1004, K::IsNotUsed, 0, "IsNotUsed"},
        {0x1005, K::IsAlreadyUsed, 0, "IsAlreadyUsed"},
        {0x1006, K::CommErr, 0, "CommErr"},
        {0x1007, K::VerifyFailed, 0, "VerifyFailed"},
        {0x1008, K::IdentifyFailed, 0, "IdentifyFailed"},
        {0x1009, K::DbIsFull, 0, "DbIsFull"},
        {0x100A, K::DbIsEmpty, 0, "DbIsEmpty"},
        {0x100B, K::TurnErr, 0, "TurnErr"},
        {0x100C, K::BadFinger, 0, "BadFinger"},
        {0x100D, K::EnrollFailed, 0, "EnrollFailed"},
        {0x100E, K::IsNotSupported, 0, "IsNotSupported"},
        {0x100F, K::DevErr, 0, "DevErr"},
        {0x1010, K::CaptureCanceled, 0, "CaptureCanceled"},
        {0x1011, K::InvalidParam, 0, "InvalidParam"},
        {0x1012, K::FingerIsNotPressed, 0, "FingerIsNotPressed"},
        {0x1013, K::Other, 0x1013, "Other(4115)"},
        {0x1000, K::Other, 0x1000, "Other(4096)"},
        {0, K::DuplicatedId, 0, "DuplicatedId(0)"},
        {17, K::DuplicatedId, 17, "DuplicatedId(17)"},
        {2999, K::DuplicatedId, 2999, "DuplicatedId(2999)"},
        {3000, K::Other, 3000, "Other(3000)"},
        {12345, K::Other, 12345, "Other(12345)"},
        {0xFFFFFFFF, K::Other, 0xFFFFFFFF, "Other(4294967295)"},
    };
    for (const auto& c : cases) {
        // The trace shows the parameter in decimal.
        SCOPED_TRACE(c.parameter);
        auto error = NackError::decode(c.parameter);
        EXPECT_EQ(error, (NackError{c.kind, c.value}));
        EXPECT_EQ(error.to_string(), c.text);
        EXPECT_EQ(error.encode(), c.parameter);
    }
}

// A data frame is the start bytes 0x5A 0xA5, a little-endian device id, the payload and a 16-bit
// sum of all bytes before it, so six bytes is the minimum. For payload 01 02 03 the sum is
// 0x5A+0xA5+0x01+0x01+0x02+0x03 = 0x0106. The device id is summed too: with id 7 and no payload
// the sum is again 0xFF+0x07 = 0x0106.
TEST(DataPacket, ParsesInOrder) {
    struct Case {
        const char* name;
        Buf bytes;
        std::variant<DataPacket, PacketError> expected;
    };
    const std::vector<Case> cases = {
        {"three bytes",
         {0x5A, 0xA5, 0x01, 0x00, 0x01, 0x02, 0x03, 0x06, 0x01},
         DataPacket{1, {0x01, 0x02, 0x03}}},
        {"empty payload", {0x5A, 0xA5, 0x01, 0x00, 0x00, 0x01}, DataPacket{1, {}}},
        {"device id returned", {0x5A, 0xA5, 0x07, 0x00, 0x06, 0x01}, DataPacket{7, {}}},
        {"five bytes", {0x5A, 0xA5, 0x01, 0x00, 0x00}, PacketError::short_packet(6, 5)},
        {"first start code",
         {0x55, 0xA5, 0x01, 0x00, 0x00, 0x01},
         PacketError::bad_start_code(0, 0x5A, 0x55)},
        {"second start code",
         {0x5A, 0xAA, 0x01, 0x00, 0x00, 0x01},
         PacketError::bad_start_code(1, 0xA5, 0xAA)},
        {"checksum",
         {0x5A, 0xA5, 0x01, 0x00, 0x01, 0x02, 0x03, 0x07, 0x01},
         PacketError::checksum_mismatch(0x0106, 0x0107)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_data(c.bytes);
        if (auto* want = std::get_if<DataPacket>(&c.expected)) {
            ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
            EXPECT_EQ(*parsed, *want);
        } else {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error(), std::get<PacketError>(c.expected));
        }
    }
    // The table holds only the structured error, so the formatted message of the checksum case is
    // checked here on its own.
    EXPECT_EQ(
        parse_data(Buf{0x5A, 0xA5, 0x01, 0x00, 0x01, 0x02, 0x03, 0x07, 0x01}).error().message(),
        "checksum mismatch: expected 0x0106, got 0x0107");
}

// As the first expectation shows, encode_data writes device id 0x0001, and parse_data reports it
// back as DEVICE_ID.
TEST(DataPacket, EncodesAndRoundTripsATemplate) {
    EXPECT_EQ(encode_data(Buf{0x01, 0x02, 0x03}),
              (Buf{0x5A, 0xA5, 0x01, 0x00, 0x01, 0x02, 0x03, 0x06, 0x01}));
    // 498 bytes of 0xFF: the 16-bit sum wraps (0x100 + 0xFF * 498 = 0x1F10E).
    Buf payload(498, 0xFF);
    auto packet = encode_data(payload);
    // 504 = 2 start bytes + 2 device-id bytes + 498 payload bytes + 2 checksum bytes.
    ASSERT_EQ(packet.size(), 504u);
    // Only the low 16 bits of the sum are kept, 0xF10E, stored low byte first as 0E F1.
    EXPECT_EQ(packet[502], 0x0E);
    EXPECT_EQ(packet[503], 0xF1);
    auto parsed = parse_data(packet);
    ASSERT_TRUE(parsed.has_value());
    // Parsing the wrapped checksum must still succeed and return every payload byte.
    EXPECT_EQ(parsed->payload, payload);
    EXPECT_EQ(parsed->device_id, DEVICE_ID);
}

// Scanning all 65536 values proves command_from_code accepts exactly 34 codes. Each one is below
// 0x100, maps back to itself and has a real name. A gap such as 0x05 yields no command.
TEST(Names, EveryCommandCodeAndOnlyThose) {
    int known = 0;
    for (std::uint32_t code = 0; code <= 0xFFFF; ++code) {
        auto command = command_from_code(static_cast<std::uint16_t>(code));
        if (!command) continue;
        ++known;
        EXPECT_LT(code, 0x100u);
        EXPECT_EQ(static_cast<std::uint16_t>(*command), code);
        EXPECT_NE(command_name(*command), "Unknown");
    }
    // The count fixes the size of the command table: a code added to or removed from
    // command_from_code changes it.
    EXPECT_EQ(known, 34);
    EXPECT_FALSE(command_from_code(0x05).has_value());
    EXPECT_EQ(command_name(Command::UsbInternalCheck), "UsbInternalCheck");
    EXPECT_EQ(command_name(Command::IdentifyTemplate2), "IdentifyTemplate2");
    EXPECT_EQ(response_code_name(ResponseCode::Ack), "Ack");
    EXPECT_EQ(response_code_name(ResponseCode::Nack), "Nack");
}

}  // namespace
}  // namespace tamsor::protocol
