// Module packet parsers. Input: one selector byte (even: response packet, odd: data packet),
// then the received bytes.
#include <algorithm>
#include <span>

#include "harness.hpp"
#include "protocol/data_packet.hpp"
#include "protocol/packet.hpp"

namespace {

using namespace tamsor::protocol;

// ShortPacket must be reported for every size under the minimum and for no size at or above it.
void check_error(const PacketError& e, std::size_t size, std::size_t minimum) {
    tamsor::fuzz::check((e.kind == PacketError::Kind::ShortPacket) == (size < minimum),
                        "short packet misreported", e.message());
    tamsor::fuzz::check(!e.message().empty(), "error without text");
}

void one(std::string_view input) {
    if (input.empty()) return;
    // Only the selector's lowest bit matters, and the selector byte itself is not passed to the
    // parsers.
    const bool data = static_cast<unsigned char>(input[0]) & 1;
    const auto* p = reinterpret_cast<const std::uint8_t*>(input.data()) + 1;
    const std::span<const std::uint8_t> bytes(p, input.size() - 1);

    if (!data) {
        auto r = parse_response(bytes);
        if (!r) return check_error(r.error(), bytes.size(), PACKET_LEN);
        // A packet that parses is exactly what we would have built from its fields.
        auto again = encode_response(r->code, r->parameter, r->device_id);
        // Only as many input bytes as the re-encoded response are compared, so bytes after it are
        // not checked; the data-packet comparison below also requires equal lengths.
        tamsor::fuzz::check(std::equal(again.begin(), again.end(), bytes.begin()),
                            "response does not re-encode to its bytes");
        // Any parsed response parameter must come back unchanged through NackError decode and
        // encode, whatever the response code.
        auto nack = NackError::decode(r->parameter);
        tamsor::fuzz::check(nack.encode() == r->parameter, "nack parameter does not round-trip",
                            nack.to_string());
        tamsor::fuzz::check(!nack.to_string().empty(), "nack without text");
    } else {
        auto r = parse_data(bytes);
        if (!r) return check_error(r.error(), bytes.size(), DATA_FRAME_OVERHEAD);
        auto again = encode_data(r->payload, r->device_id);
        tamsor::fuzz::check(std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()),
                            "data packet does not re-encode to its bytes");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    one(tamsor::fuzz::text(data, size));
    return 0;
}
