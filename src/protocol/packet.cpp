/*
 * Builds and parses fixed command and response packets laid out as: bytes 0–1 start code, 2–3
 * device id, 4–7 parameter, 8–9 code, 10–11 the 16-bit sum of bytes 0–9, all little-endian. The
 * same layout serves commands and responses. Alongside this, the file names commands, maps a NACK
 * parameter to an error kind and back, and formats packet errors from three generic fields.
 */
#include "protocol/packet.hpp"

#include <fmt/format.h>

namespace tamsor::protocol {
namespace {

// Order matters: entry i names the kind with value i, which decode produces from parameter
// 0x1001+i.
constexpr std::array<std::string_view, 18> kNackNames = {
    "Timeout",       "InvalidBaudrate", "InvalidPos",     "IsNotUsed",          "IsAlreadyUsed",
    "CommErr",       "VerifyFailed",    "IdentifyFailed", "DbIsFull",           "DbIsEmpty",
    "TurnErr",       "BadFinger",       "EnrollFailed",   "IsNotSupported",     "DevErr",
    "CaptureCanceled", "InvalidParam",  "FingerIsNotPressed",
};

// These helpers read and write little-endian integers at a raw pointer; callers keep the offsets
// inside the packet.
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

CommandPacket encode_packet(std::uint16_t code, std::uint32_t parameter, std::uint16_t device_id) {
    // Value-initialised, so every byte starts at zero before the fields are written.
    CommandPacket p{};
    p[0] = 0x55;
    p[1] = 0xAA;
    put16(&p[2], device_id);
    put32(&p[4], parameter);
    put16(&p[8], code);
    // The sum covers the start code, id, parameter and code, which is everything before the sum
    // itself.
    put16(&p[10], sum16(std::span(p).first(10)));
    return p;
}

}  // namespace

// Sums in 32 bits and keeps the low 16. For example, 300 bytes of 0xFF total 76500, which is
// returned as 10964.
std::uint16_t sum16(std::span<const std::uint8_t> bytes) {
    std::uint32_t sum = 0;
    for (auto b : bytes) sum += b;
    return static_cast<std::uint16_t>(sum);
}

std::string_view command_name(Command command) {
    switch (command) {
        case Command::Open: return "Open";
        case Command::Close: return "Close";
        case Command::UsbInternalCheck: return "UsbInternalCheck";
        case Command::ChangeBaudrate: return "ChangeBaudrate";
        case Command::ModuleInfo: return "ModuleInfo";
        case Command::CmosLed: return "CmosLed";
        case Command::EnrollCount: return "EnrollCount";
        case Command::CheckEnrolled: return "CheckEnrolled";
        case Command::EnrollStart: return "EnrollStart";
        case Command::Enroll1: return "Enroll1";
        case Command::Enroll2: return "Enroll2";
        case Command::Enroll3: return "Enroll3";
        case Command::IsPressFinger: return "IsPressFinger";
        case Command::DeleteId: return "DeleteId";
        case Command::DeleteAll: return "DeleteAll";
        case Command::Verify: return "Verify";
        case Command::Identify: return "Identify";
        case Command::VerifyTemplate: return "VerifyTemplate";
        case Command::IdentifyTemplate: return "IdentifyTemplate";
        case Command::Capture: return "Capture";
        case Command::MakeTemplate: return "MakeTemplate";
        case Command::GetImage: return "GetImage";
        case Command::GetRawImage: return "GetRawImage";
        case Command::GetTemplate: return "GetTemplate";
        case Command::SetTemplate: return "SetTemplate";
        case Command::GetDatabaseStart: return "GetDatabaseStart";
        case Command::GetDatabaseEnd: return "GetDatabaseEnd";
        case Command::FwUpdate: return "FwUpdate";
        case Command::IsoUpdate: return "IsoUpdate";
        case Command::FakeDetector: return "FakeDetector";
        case Command::SetSecurityLevel: return "SetSecurityLevel";
        case Command::GetSecurityLevel: return "GetSecurityLevel";
        case Command::IdentifyTemplate2: return "IdentifyTemplate2";
        case Command::StandbyMode: return "StandbyMode";
    }
    // command_from_code relies on this fallback string to detect codes with no case above.
    return "Unknown";
}

std::optional<Command> command_from_code(std::uint16_t code) {
    // Any 16-bit value is cast first; membership is then tested through command_name, so an
    // enumerator without a case there is rejected.
    auto c = static_cast<Command>(code);
    if (command_name(c) == "Unknown") return std::nullopt;
    return c;
}

std::string_view response_code_name(ResponseCode code) {
    // Every code other than Ack is named "Nack".
    return code == ResponseCode::Ack ? "Ack" : "Nack";
}

NackError NackError::decode(std::uint32_t parameter) {
    // For example, 0x1003 gives index 2, "InvalidPos". 16 wraps to a huge index and, being below
    // 3000, becomes DuplicatedId(16). 0x2000 gives index 0xFFF and becomes Other(0x2000).
    std::uint32_t index = parameter - 0x1001u;  // wraps for parameters below 0x1001
    if (index < kNackNames.size()) return {static_cast<Kind>(index), 0};
    if (parameter < 3000) return {Kind::DuplicatedId, parameter};
    return {Kind::Other, parameter};
}

std::uint32_t NackError::encode() const {
    // These two kinds give back the raw parameter they were decoded from; all others invert
    // decode's 0x1001 offset.
    if (kind == Kind::DuplicatedId || kind == Kind::Other) return value;
    return 0x1001u + static_cast<std::uint32_t>(kind);
}

std::string_view NackError::name() const {
    if (kind == Kind::DuplicatedId) return "DuplicatedId";
    if (kind == Kind::Other) return "Other";
    // Every other kind indexes the table by its value, matching decode.
    return kNackNames[static_cast<std::size_t>(kind)];
}

std::string NackError::to_string() const {
    if (kind == Kind::DuplicatedId || kind == Kind::Other) return fmt::format("{}({})", name(), value);
    return std::string(name());
}

// Each error kind stores its details in the generic fields a, b and c, and message reads them in
// the same order.
PacketError PacketError::short_packet(std::size_t expected, std::size_t actual) {
    return {Kind::ShortPacket, static_cast<std::uint32_t>(expected), static_cast<std::uint32_t>(actual), 0};
}
PacketError PacketError::bad_start_code(std::size_t offset, std::uint8_t expected, std::uint8_t actual) {
    return {Kind::BadStartCode, static_cast<std::uint32_t>(offset), expected, actual};
}
PacketError PacketError::checksum_mismatch(std::uint16_t computed, std::uint16_t received) {
    return {Kind::ChecksumMismatch, computed, received, 0};
}
PacketError PacketError::unknown_response_code(std::uint16_t code) {
    return {Kind::UnknownResponseCode, code, 0, 0};
}

std::string PacketError::message() const {
    switch (kind) {
        case Kind::ShortPacket:
            return fmt::format("short packet: expected at least {} bytes, got {}", a, b);
        case Kind::BadStartCode:
            return fmt::format("bad start code at offset {}: expected 0x{:02X}, got 0x{:02X}", a, b, c);
        case Kind::ChecksumMismatch:
            return fmt::format("checksum mismatch: expected 0x{:04X}, got 0x{:04X}", a, b);
        case Kind::UnknownResponseCode: return fmt::format("unknown response code: 0x{:04X}", a);
    }
    return "packet error";
}

CommandPacket encode_command(Command command, std::uint32_t parameter) {
    return encode_packet(static_cast<std::uint16_t>(command), parameter, DEVICE_ID);
}

CommandPacket encode_response(ResponseCode code, std::uint32_t parameter, std::uint16_t device_id) {
    return encode_packet(static_cast<std::uint16_t>(code), parameter, device_id);
}

std::expected<ResponsePacket, PacketError> parse_response(std::span<const std::uint8_t> b) {
    // Longer input is accepted; only the first twelve bytes are read.
    if (b.size() < PACKET_LEN) return std::unexpected(PacketError::short_packet(PACKET_LEN, b.size()));
    if (b[0] != 0x55) return std::unexpected(PacketError::bad_start_code(0, 0x55, b[0]));
    if (b[1] != 0xAA) return std::unexpected(PacketError::bad_start_code(1, 0xAA, b[1]));
    auto computed = sum16(b.first(10));
    auto received = get16(&b[10]);
    if (computed != received)
        return std::unexpected(PacketError::checksum_mismatch(computed, received));
    auto code = get16(&b[8]);
    // Only these two codes are accepted. Anything else is reported with the code it carried.
    if (code != 0x0030 && code != 0x0031)
        return std::unexpected(PacketError::unknown_response_code(code));
    return ResponsePacket{get16(&b[2]), get32(&b[4]), static_cast<ResponseCode>(code)};
}

}  // namespace tamsor::protocol
