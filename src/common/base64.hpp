// Strict standard base64 (RFC 4648 alphabet): padding required, no stray bits, no white space.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.hpp"

namespace tamsor::base64 {

std::string encode(std::span<const std::uint8_t> data);
// The error text describes the first problem found.
std::expected<Bytes, std::string> decode(std::string_view text);

}  // namespace tamsor::base64
