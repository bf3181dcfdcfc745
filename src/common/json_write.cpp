// The document writer. The library's writer checks and escapes every byte of every string
// through its UTF-8 decoder; documents are mostly plain ASCII, so plain runs are found eight
// bytes at a time and copied whole: several times faster on the service's documents (a user
// document with `position` added, in bench/transport; template documents, in bench/storage).
#include <array>
#include <cstring>

#include "common/json.hpp"

namespace tamsor::json {
namespace {

// Bytes that end a plain run: control characters, '"', '\\', and non-ASCII.
constexpr std::array<bool, 256> kSpecial = [] {
    std::array<bool, 256> t{};
    for (std::size_t c = 0; c < 256; ++c) t[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
    return t;
}();

// Index of the first byte at or after `i` that ends a plain run, or s.size().
std::size_t next_special(std::string_view s, std::size_t i) {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t x;
        std::memcpy(&x, s.data() + i, 8);
        const auto zero_in = [&](std::uint64_t v) { return (v - ones) & ~v & highs; };
        // Any byte below 0x20, equal to '"' or '\\', or with the high bit set.
        if (((x - ones * 0x20) & ~x & highs) | zero_in(x ^ (ones * '"')) |
            zero_in(x ^ (ones * '\\')) | (x & highs))
            break;
    }
    for (; i < s.size(); ++i)
        if (kSpecial[static_cast<unsigned char>(s[i])]) return i;
    return s.size();
}

}  // namespace

void DocumentWriter::text(std::string_view s) {
    const std::size_t mark = buf_.size();
    put('"');
    std::size_t run = 0;
    for (std::size_t i = next_special(s, 0); i < s.size(); i = next_special(s, i + 1)) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {  // UTF-8 checks and replacement are the library's
            buf_.resize(mark);
            put(dump(Json(std::string(s))));
            return;
        }
        put(s.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"': put("\\\""); break;
            case '\\': put("\\\\"); break;
            case '\b': put("\\b"); break;
            case '\t': put("\\t"); break;
            case '\n': put("\\n"); break;
            case '\f': put("\\f"); break;
            case '\r': put("\\r"); break;
            default: fmt::format_to(fmt::appender(buf_), "\\u{:04x}", c); break;
        }
    }
    put(s.substr(run));
    put('"');
}

void DocumentWriter::member(bool& first, std::string_view key) {
    if (!first) put(',');
    first = false;
    text(key);
    put(':');
}

void DocumentWriter::value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: put("null"); break;
        case Json::value_t::boolean: put(v.get<bool>() ? "true" : "false"); break;
        case Json::value_t::number_integer: put_int(v.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: put_int(v.get<std::uint64_t>()); break;
        case Json::value_t::string: text(v.get_ref<const std::string&>()); break;
        case Json::value_t::array: {
            put('[');
            bool first = true;
            for (const auto& element : v) {
                if (!first) put(',');
                first = false;
                value(element);
            }
            put(']');
            break;
        }
        case Json::value_t::object: {
            put('{');
            bool first = true;
            for (const auto& [key, element] : v.get_ref<const Json::object_t&>()) {
                member(first, key);
                value(element);
            }
            put('}');
            break;
        }
        default: put(dump(v)); break;
    }
}

}  // namespace tamsor::json
