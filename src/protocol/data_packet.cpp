/*
 * Frames variable-length payloads as two start bytes, a little-endian device id, the payload, and
 * a little-endian 16-bit sum of all bytes before it. parse_data checks length, start bytes and
 * sum, then splits the id from the payload.
 */
#include "protocol/data_packet.hpp"

namespace tamsor::protocol {

Bytes encode_data(std::span<const std::uint8_t> payload, std::uint16_t device_id) {
    Bytes out;
    // The overhead is two start bytes, two id bytes and two sum bytes.
    out.reserve(payload.size() + DATA_FRAME_OVERHEAD);
    out.push_back(0x5A);
    out.push_back(0xA5);
    out.push_back(static_cast<std::uint8_t>(device_id));
    out.push_back(static_cast<std::uint8_t>(device_id >> 8));
    out.insert(out.end(), payload.begin(), payload.end());
    // The sum covers start bytes, id and payload. For example, an empty payload with device id 1
    // sums to 0x5A+0xA5+0x01+0x00 = 0x100, giving sum bytes 00 01.
    auto sum = sum16(out);
    out.push_back(static_cast<std::uint8_t>(sum));
    out.push_back(static_cast<std::uint8_t>(sum >> 8));
    return out;
}

std::expected<DataPacket, PacketError> parse_data(std::span<const std::uint8_t> b) {
    const std::size_t n = b.size();
    // A frame of exactly 6 bytes passes and parses to an empty payload.
    if (n < DATA_FRAME_OVERHEAD)
        return std::unexpected(PacketError::short_packet(DATA_FRAME_OVERHEAD, n));
    if (b[0] != 0x5A) return std::unexpected(PacketError::bad_start_code(0, 0x5A, b[0]));
    if (b[1] != 0xA5) return std::unexpected(PacketError::bad_start_code(1, 0xA5, b[1]));
    auto computed = sum16(b.first(n - 2));
    auto received = static_cast<std::uint16_t>(b[n - 2] | (b[n - 1] << 8));
    if (computed != received)
        return std::unexpected(PacketError::checksum_mismatch(computed, received));
    // The device id is returned as received; no value is enforced.
    return DataPacket{static_cast<std::uint16_t>(b[2] | (b[3] << 8)),
                      Bytes(b.begin() + 4, b.end() - 2)};
}

}  // namespace tamsor::protocol
