#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tamsor {
// Opaque byte strings: templates, packets, payloads.
using Bytes = std::vector<std::uint8_t>;

// A template is exactly what the module gives out of a slot. SetTemplate's data packet has no
// length of its own: the module reads this many bytes after the command whatever we send, so a
// shorter template leaves it swallowing our next commands and a longer one spills into them.
inline constexpr std::size_t TEMPLATE_SIZE = 498;
}  // namespace tamsor
