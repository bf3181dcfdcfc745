/*
 * Validates, trims, splits and quotes text. One decoder checks a single UTF-8 code point at a
 * time, and both validation and Unicode trimming walk a string through it, so they agree on what
 * counts as malformed. The other helpers work byte by byte: ASCII trimming, splitting on one byte,
 * backslash quoting, and clipping by counting lead bytes. Every trimmed or split result is a view
 * into the caller's string and is only usable while that string lives.
 */
#include "common/text.hpp"

#include <cstdint>
#include <cstdlib>

namespace tamsor::text {
namespace {

// Decodes one code point starting at `i`; returns its length, or 0 when malformed.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t len;
    // The lead byte sets the length: 0xxxxxxx is one byte, 110xxxxx two, 1110xxxx three and
    // 11110xxx four. A stray continuation byte (10xxxxxx), or any byte from 0xF8 up, is malformed.
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the string is reported as malformed instead of being read
    // past the end.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        // Each following byte must be 10xxxxxx and adds six bits. For example, C3 A9 gives (0x03
        // << 6) | 0x29 = 0xE9.
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Overlong forms are refused by the smallest value each length may carry. C0 80 decodes to 0
    // with two bytes, which is below 0x80, so it is rejected. Surrogates and values above 0x10FFFF
    // are rejected as well.
    static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Tested on decoded code points, so multi-byte spaces such as U+00A0 or U+3000 are found as well
// as the ASCII ones.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// An empty string is valid, and the first malformed sequence ends the check.
bool is_valid_utf8(std::string_view s) {
    char32_t cp;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = decode_at(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view trim_unicode(std::string_view s) {
    char32_t cp;
    for (;;) {
        if (s.empty()) return s;
        // Stops at the first code point that is malformed or not a space, so a broken sequence at
        // the front is kept, never trimmed.
        std::size_t n = decode_at(s, 0, cp);
        if (n == 0 || !is_unicode_space(cp)) break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        // Walk back to the first byte of the last code point.
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        // start + n must land exactly on the end. A lone trailing continuation byte walks back to
        // a lead byte whose sequence does not end there, and trimming stops.
        std::size_t n = decode_at(s, start, cp);
        if (n == 0 || start + n != s.size() || !is_unicode_space(cp)) break;
        s.remove_suffix(n);
    }
    return s;
}

// Always returns at least one piece. An empty string gives one empty view, "a,,b" split on ','
// gives "a", "" and "b", and a trailing separator adds a trailing empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        auto pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

std::optional<std::string> env_utf8(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string_view value(v);
    if (!is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::string clip(std::string_view s) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A continuation byte belongs to the character before it.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
        // chars counts the lead bytes before position i. The cut falls just before lead byte
        // number QUOTE_LIMIT + 1, so with 32 a 33-character text keeps 32 characters plus "…", and
        // a 32-character text is returned whole.
        if (chars++ == QUOTE_LIMIT) return std::string(s.substr(0, i)) + "…";
    }
    return std::string(s);
}

std::string quoted(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (char c : s) {
        // Only the quote and the backslash are escaped; control bytes and non-ASCII bytes pass
        // through unchanged.
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string exception_text(std::exception_ptr e) {
    // Rethrowing is how the stored exception's type is recovered. Anything not derived from
    // std::exception gets the fixed text below.
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace tamsor::text
