// Template bytes for tests and benchmarks that store and compare them.
#pragma once

#include <cstdint>

#include "common/bytes.hpp"

namespace tamsor::test {

// A 498-byte template (the module's size) that differs with `seed`: distinct for seeds 0..255
// and from every other seed at the first byte.
inline Bytes sample_template(int seed) {
    Bytes t(498);
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(seed * 13 + i * 7);
    return t;
}

}  // namespace tamsor::test
