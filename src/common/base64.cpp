/*
 * Encodes bytes as standard base64 and decodes it back strictly. Encoding packs three bytes into a
 * 24-bit value and emits four symbols, finishing a one- or two-byte tail with "==" or "=".
 * Decoding maps each symbol through a 256-entry reverse table built at compile time. It refuses a
 * length that is not a multiple of four, any symbol outside the alphabet, and nonzero leftover
 * bits. Only the last quartet may carry '='; anywhere else, '=' fails as an invalid symbol.
 */
#include "common/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace tamsor::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte that is not an alphabet symbol maps to -1, '=' included, so padding is only accepted
// where decode looks for it explicitly.
constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto kTable = make_table();

}  // namespace

std::string encode(std::span<const std::uint8_t> data) {
    std::string out;
    // Four output symbols for each started group of three bytes: 4 bytes reserve (4 + 2) / 3 * 4 =
    // 8.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    // One leftover byte carries 8 bits and needs two symbols; two bytes carry 16 bits and need
    // three. Example: the single byte 0xFF gives v = 0xFF0000, symbols 63 and 48, so the output is
    // "/w==".
    std::size_t rest = data.size() - i;
    if (rest == 1) {
        std::uint32_t v = data[i] << 16;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.append("==");
    } else if (rest == 2) {
        std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::expected<Bytes, std::string> decode(std::string_view text) {
    // Empty text passes this check and skips the loop, giving empty bytes.
    if (text.size() % 4 != 0)
        return std::unexpected(fmt::format("invalid length {} (not a multiple of 4)", text.size()));
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        std::size_t pad = 0;
        if (last) {
            // Padding is counted only in the last quartet: "xx==" is 2, "xxx=" is 1, and "xx=x" is
            // 0, so its '=' then fails as a symbol.
            if (text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        }
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            std::size_t pos = i + k;
            // Padded positions shift in zero bits, so v keeps the same 24-bit layout as a full
            // quartet.
            if (k >= 4 - pad) {
                v <<= 6;
                continue;
            }
            auto d = kTable[static_cast<unsigned char>(text[pos])];
            if (d < 0)
                return std::unexpected(fmt::format("invalid symbol {} at offset {}",
                                                   static_cast<int>(static_cast<unsigned char>(text[pos])), pos));
            v = (v << 6) | static_cast<std::uint32_t>(d);
        }
        // Bits below the last encoded byte must be zero.
        if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0))
            return std::unexpected(fmt::format("invalid last symbol at offset {} (stray bits)", i + 3 - pad));
        // "/w==" rebuilds v = 0xFF0000 and yields only the top byte. "/x==" sets 0x1000 in the low
        // 16 bits and is refused above.
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

}  // namespace tamsor::base64
