// The module's fixed 12-byte command and response packets, command and response codes, and the
// decoded error codes of a negative acknowledgement. Pure code over byte buffers.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tamsor::protocol {

inline constexpr std::uint16_t DEVICE_ID = 0x0001;
inline constexpr std::size_t PACKET_LEN = 12;

enum class Command : std::uint16_t {
    Open = 0x01,
    Close = 0x02,
    UsbInternalCheck = 0x03,
    ChangeBaudrate = 0x04,
    ModuleInfo = 0x06,
    CmosLed = 0x12,
    EnrollCount = 0x20,
    CheckEnrolled = 0x21,
    EnrollStart = 0x22,
    Enroll1 = 0x23,
    Enroll2 = 0x24,
    Enroll3 = 0x25,
    IsPressFinger = 0x26,
    DeleteId = 0x40,
    DeleteAll = 0x41,
    Verify = 0x50,
    Identify = 0x51,
    VerifyTemplate = 0x52,
    IdentifyTemplate = 0x53,
    Capture = 0x60,
    MakeTemplate = 0x61,
    GetImage = 0x62,
    GetRawImage = 0x63,
    GetTemplate = 0x70,
    SetTemplate = 0x71,
    GetDatabaseStart = 0x72,
    GetDatabaseEnd = 0x73,
    FwUpdate = 0x80,
    IsoUpdate = 0x81,
    FakeDetector = 0x91,
    SetSecurityLevel = 0xF0,
    GetSecurityLevel = 0xF1,
    IdentifyTemplate2 = 0xF4,
    StandbyMode = 0xF9,
};

std::string_view command_name(Command command);
// The command with this code, if it is one of the 34.
std::optional<Command> command_from_code(std::uint16_t code);

enum class ResponseCode : std::uint16_t { Ack = 0x0030, Nack = 0x0031 };
std::string_view response_code_name(ResponseCode code);

struct NackError {
    enum class Kind : std::uint8_t {
        Timeout,
        InvalidBaudrate,
        InvalidPos,
        IsNotUsed,
        IsAlreadyUsed,
        CommErr,
        VerifyFailed,
        IdentifyFailed,
        DbIsFull,
        DbIsEmpty,
        TurnErr,
        BadFinger,
        EnrollFailed,
        IsNotSupported,
        DevErr,
        CaptureCanceled,
        InvalidParam,
        FingerIsNotPressed,
        DuplicatedId,  // carries the slot already holding the finger
        Other,         // carries the raw parameter
    };
    Kind kind;
    std::uint32_t value = 0;  // meaningful for DuplicatedId and Other only

    static NackError decode(std::uint32_t parameter);
    std::uint32_t encode() const;  // the parameter that decodes to this error
    std::string to_string() const;
    // The kind alone, without the value: what a caller matches on.
    std::string_view name() const;
    bool operator==(const NackError&) const = default;
};

struct PacketError {
    enum class Kind : std::uint8_t { ShortPacket, BadStartCode, ChecksumMismatch, UnknownResponseCode };
    Kind kind;
    // ShortPacket: expected, actual. BadStartCode: offset, expected, actual.
    // ChecksumMismatch: computed (expected), received (actual). UnknownResponseCode: code in a.
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::uint32_t c = 0;

    static PacketError short_packet(std::size_t expected, std::size_t actual);
    static PacketError bad_start_code(std::size_t offset, std::uint8_t expected, std::uint8_t actual);
    static PacketError checksum_mismatch(std::uint16_t computed, std::uint16_t received);
    static PacketError unknown_response_code(std::uint16_t code);

    std::string message() const;
    bool operator==(const PacketError&) const = default;
};

using CommandPacket = std::array<std::uint8_t, PACKET_LEN>;

struct ResponsePacket {
    std::uint16_t device_id;
    std::uint32_t parameter;
    ResponseCode code;
    bool operator==(const ResponsePacket&) const = default;
};

// The checksum of command and data packets alike: the low 16 bits of the sum of the bytes.
std::uint16_t sum16(std::span<const std::uint8_t> bytes);

CommandPacket encode_command(Command command, std::uint32_t parameter);
// Also used by the module simulator to build its answers.
CommandPacket encode_response(ResponseCode code, std::uint32_t parameter,
                              std::uint16_t device_id = DEVICE_ID);
std::expected<ResponsePacket, PacketError> parse_response(std::span<const std::uint8_t> bytes);

}  // namespace tamsor::protocol
