#pragma once

#include <cstdint>
#include <vector>

namespace tamsor {
// Opaque byte strings: templates, packets, payloads.
using Bytes = std::vector<std::uint8_t>;
}  // namespace tamsor
