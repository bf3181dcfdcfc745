// Template data the benchmarks seed their databases with.
#pragma once

#include <cstdint>

#include "common/bytes.hpp"
#include "protocol/data_packet.hpp"

namespace tamsor::bench_data {

// A 498-byte template that differs with `seed`.
inline Bytes sample_template(int seed) {
    Bytes t(498);
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(seed * 13 + i * 7);
    return t;
}

// What the older writer stored: the data packet inside a pickle.
inline Bytes legacy_pickle(const Bytes& tmpl) {
    Bytes out{0x80, 0x04, 0x95, 0x06, 0x02, 0, 0, 0, 0, 0, 0, 0x42, 0xF8, 0x01, 0x00, 0x00};
    auto packet = protocol::encode_data(tmpl);
    out.insert(out.end(), packet.begin(), packet.end());
    out.push_back(0x94);
    out.push_back(0x2E);
    return out;
}

}  // namespace tamsor::bench_data
