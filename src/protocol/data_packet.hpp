// Variable-length data packets (templates) that follow some commands, in either direction.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "common/bytes.hpp"
#include "protocol/packet.hpp"

namespace tamsor::protocol {

inline constexpr std::size_t DATA_FRAME_OVERHEAD = 6;

struct DataPacket {
    std::uint16_t device_id;
    Bytes payload;
    bool operator==(const DataPacket&) const = default;
};

Bytes encode_data(std::span<const std::uint8_t> payload, std::uint16_t device_id = DEVICE_ID);
// `bytes` holds exactly one whole packet.
std::expected<DataPacket, PacketError> parse_data(std::span<const std::uint8_t> bytes);

}  // namespace tamsor::protocol
