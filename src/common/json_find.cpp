// Reading CouchDB answers that carry their documents in one top-level array: `docs` of `_find`,
// `rows` of `_all_docs`. They are the largest bodies the service reads (10000 templates, about
// 8 MB), almost all of it base64 text, so strings are scanned in plain ASCII runs and each
// element of that array is built and handed over on its own: the answer never exists as a
// whole tree. Strict JSON (RFC 8259): UTF-8 checked, no trailing commas, nothing after the value.
// The library's parser with a callback that drops each element once handed over keeps the
// memory as low, but reads such an answer several times slower (its lexer copies every string
// byte by byte); bench/storage has both side by side.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace tamsor::json {
namespace {

// Nesting deeper than this is refused rather than risking the stack.
constexpr int kMaxDepth = 256;

// One forward pass over the text with `p_` as the cursor. Every parse routine returns false on
// failure after `fail` has stored the error in `error_`, so callers only pass false upward and the
// public entry turns `error_` into the result. The value routines are templated on `Build`: with
// false the input is checked exactly as when building, but no Json is allocated.
class Reader {
public:
    explicit Reader(std::string_view text)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    // Reads the top-level object, feeds the named member to `elements` and checks every other
    // member without building it. A top value that is not an object is still parsed in full so
    // that a syntax error in it wins. For example, `[1,2]` gives "invalid type: sequence, expected
    // a map", but `[1,` gives an EOF syntax error.
    Result<std::size_t> array_elements(std::string_view member, std::string_view expected,
                                       const std::function<void(Json&&)>& on_element) {
        skip_ws();
        if (at_end()) return syntax("EOF while parsing a value");
        if (*p_ != '{') {
            Json top;
            if (!value<true>(&top, 0)) return error();
            return data(fmt::format("invalid type: {}, expected {}", describe(top), expected));
        }
        ++p_;
        bool seen = false;
        std::size_t count = 0;
        skip_ws();
        // For `{}` the loop is skipped: only the trailing check runs, and then the missing-field
        // error follows.
        if (!at_end() && *p_ == '}') {
            ++p_;
        } else {
            for (;;) {
                skip_ws();
                if (at_end() || *p_ != '"') return syntax("key must be a string");
                ++p_;
                std::string key;
                // Keys are always built, even while only checking, because each one must be
                // compared with `member`.
                if (!string<true>(&key)) return error();
                skip_ws();
                if (at_end() || *p_ != ':') return syntax("expected `:`");
                ++p_;
                skip_ws();
                if (key == member) {
                    // A repeat is caught at its key, before its value is read, so a syntax error
                    // inside the second copy is never reported.
                    if (seen) return data(fmt::format("duplicate field `{}`", member));
                    seen = true;
                    if (!elements(on_element, count)) return error();
                } else if (!value<false>(nullptr, 1)) {
                    return error();
                }
                skip_ws();
                if (at_end()) return syntax("EOF while parsing an object");
                if (*p_ == ',') {
                    ++p_;
                    continue;
                }
                if (*p_ == '}') {
                    ++p_;
                    break;
                }
                return syntax("expected `,` or `}`");
            }
        }
        skip_ws();
        if (!at_end()) return syntax("trailing characters");
        // Checked after the trailing-characters test, so any syntax error in the whole text comes
        // before "missing field".
        if (!seen) return data(fmt::format("missing field `{}`", member));
        return count;
    }

private:
    bool at_end() const { return p_ >= end_; }

    void skip_ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    std::string position() const {
        std::size_t line = 1, column = 1;
        for (const char* c = begin_; c < p_ && c < end_; ++c) {
            if (*c == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        return fmt::format("line {} column {}", line, column);
    }

    // Keeps only the first error, so the message describes where parsing first stopped, even if an
    // outer routine fails again on the way out.
    bool fail(ErrorKind kind, std::string message) {
        if (!error_) error_ = Error{kind, std::move(message)};
        return false;
    }
    bool fail_syntax(std::string_view what) {
        return fail(ErrorKind::Syntax, fmt::format("{} at {}", what, position()));
    }
    // Used by `array_elements` to record and return at once. `error()` repeats the stored error
    // and needs one to have been recorded.
    std::unexpected<Error> syntax(std::string_view what) {
        fail_syntax(what);
        return std::unexpected(*error_);
    }
    std::unexpected<Error> data(std::string message) {
        fail(ErrorKind::Data, std::move(message));
        return std::unexpected(*error_);
    }
    std::unexpected<Error> error() const { return std::unexpected(*error_); }

    // The member must be an array. Any other value is first parsed at depth 1 so that its syntax
    // errors come before the type error. `count` counts every element, whether built or only
    // checked.
    bool elements(const std::function<void(Json&&)>& on_element, std::size_t& count) {
        if (at_end() || *p_ != '[') {
            Json wrong;
            if (!value<true>(&wrong, 1)) return false;
            return fail(ErrorKind::Data,
                        fmt::format("invalid type: {}, expected a sequence", describe(wrong)));
        }
        ++p_;
        skip_ws();
        if (!at_end() && *p_ == ']') {
            ++p_;
            return true;
        }
        // With an empty `on_element` the elements are only checked, and nothing is allocated for
        // them.
        const bool build = static_cast<bool>(on_element);
        for (;;) {
            skip_ws();
            if (build) {
                Json element;
                if (!value<true>(&element, 2)) return false;
                // Each element is built into a fresh Json and moved to the callback before the
                // next one is read, so at most one element exists at a time. A syntax error later
                // in the body still fails the call after earlier elements were handed over.
                on_element(std::move(element));
            } else if (!value<false>(nullptr, 2)) {
                return false;
            }
            ++count;
            skip_ws();
            if (at_end()) return fail_syntax("EOF while parsing a list");
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ == ']') {
                ++p_;
                return true;
            }
            return fail_syntax("expected `,` or `]`");
        }
    }

    // One value at p_ (white space already skipped); built into *out when Build.
    template <bool Build>
    bool value(Json* out, int depth) {
        // Anything that does not open an object, array, string or literal is tried as a number,
        // which reports "expected value" when it is not one.
        if (at_end()) return fail_syntax("EOF while parsing a value");
        switch (*p_) {
            // Depth rises only on entering an object or array. An element of the top-level array
            // starts at depth 2, and nesting beyond `kMaxDepth` is refused.
            case '{': return object<Build>(out, depth + 1);
            case '[': return array<Build>(out, depth + 1);
            case '"': {
                ++p_;
                if constexpr (Build) {
                    *out = Json::value_t::string;
                    return string<true>(&out->get_ref<std::string&>());
                } else {
                    return string<false>(nullptr);
                }
            }
            case 't': return literal<Build>(out, "true", Json(true));
            case 'f': return literal<Build>(out, "false", Json(false));
            case 'n': return literal<Build>(out, "null", Json(nullptr));
            default: return number<Build>(out);
        }
    }

    template <bool Build>
    bool literal(Json* out, std::string_view word, Json v) {
        // Only the word's own bytes are compared. For "truex", "true" matches here and the `x`
        // fails in the caller's separator check.
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::memcmp(p_, word.data(), word.size()) != 0)
            return fail_syntax("expected value");
        p_ += word.size();
        if constexpr (Build) *out = std::move(v);
        return true;
    }

    template <bool Build>
    bool object(Json* out, int depth) {
        // The depth is checked before `{` is consumed, so the error position points at the brace.
        if (depth > kMaxDepth) return fail_syntax("recursion limit exceeded");
        ++p_;
        Json::object_t* obj = nullptr;
        if constexpr (Build) {
            *out = Json::value_t::object;
            obj = &out->get_ref<Json::object_t&>();
        }
        skip_ws();
        if (!at_end() && *p_ == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            skip_ws();
            if (at_end() || *p_ != '"') return fail_syntax("key must be a string");
            ++p_;
            std::string key;
            if (!string<Build>(&key)) return false;
            skip_ws();
            if (at_end() || *p_ != ':') return fail_syntax("expected `:`");
            ++p_;
            skip_ws();
            if constexpr (Build) {
                // A repeated member keeps the last value.
                auto slot = obj->insert_or_assign(std::move(key), Json()).first;
                if (!value<true>(&slot->second, depth)) return false;
            } else {
                if (!value<false>(nullptr, depth)) return false;
            }
            skip_ws();
            if (at_end()) return fail_syntax("EOF while parsing an object");
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ == '}') {
                ++p_;
                return true;
            }
            return fail_syntax("expected `,` or `}`");
        }
    }

    template <bool Build>
    bool array(Json* out, int depth) {
        if (depth > kMaxDepth) return fail_syntax("recursion limit exceeded");
        ++p_;
        Json::array_t* arr = nullptr;
        if constexpr (Build) {
            *out = Json::value_t::array;
            arr = &out->get_ref<Json::array_t&>();
        }
        skip_ws();
        if (!at_end() && *p_ == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            skip_ws();
            if constexpr (Build) {
                // The element is appended first and parsed in place. A failure leaves it partial,
                // but the whole read fails then.
                if (!value<true>(&arr->emplace_back(), depth)) return false;
            } else {
                if (!value<false>(nullptr, depth)) return false;
            }
            skip_ws();
            if (at_end()) return fail_syntax("EOF while parsing a list");
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ == ']') {
                ++p_;
                return true;
            }
            return fail_syntax("expected `,` or `]`");
        }
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool hex4(std::uint32_t& v) {
        if (end_ - p_ < 4) return fail_syntax("EOF while parsing a string");
        v = 0;
        for (int k = 0; k < 4; ++k) {
            int h = hex(p_[k]);
            if (h < 0) return fail_syntax("invalid escape");
            v = (v << 4) | static_cast<std::uint32_t>(h);
        }
        p_ += 4;
        return true;
    }

    // Callers pass only scalar values up to 0x10FFFF, never a lone surrogate. Example: 0xE9
    // becomes the bytes C3 A9.
    static void append_utf8(std::string& s, std::uint32_t cp) {
        if (cp < 0x80) {
            s.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // Length of the well-formed UTF-8 sequence at p_ (lead byte >= 0x80), or 0.
    std::size_t utf8_sequence() const {
        // `at` does no bounds check and is read unchecked only at offset 0, which the caller has
        // already seen. `cont` checks `end_` before each further byte.
        auto at = [&](std::ptrdiff_t k) { return static_cast<unsigned char>(p_[k]); };
        auto cont = [&](std::ptrdiff_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
            return p_ + k < end_ && at(k) >= lo && at(k) <= hi;
        };
        unsigned c = at(0);
        // The lead byte ranges exclude overlong forms (C0, C1, E0 with a second byte below A0, F0
        // with a second byte below 90). ED is capped at 9F to exclude surrogates, and F4 at 8F to
        // stay at or below U+10FFFF. F5 and above and stray continuation bytes give 0.
        if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
        if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
        if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
        if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;  // no surrogates
        if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
        if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
        if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
        return 0;
    }

    // After the opening quote; leaves p_ after the closing one.
    template <bool Build>
    bool string(std::string* out) {
        // Each turn appends a whole run of plain ASCII at once and stops at a quote, backslash,
        // control byte or non-ASCII byte; this is where base64 text goes quickly.
        for (;;) {
            const char* run = p_;
            while (p_ < end_) {
                auto c = static_cast<unsigned char>(*p_);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++p_;
            }
            if constexpr (Build) out->append(run, p_);
            if (at_end()) return fail_syntax("EOF while parsing a string");
            auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            // JSON requires bytes below 0x20 to be escaped, never raw.
            if (c < 0x20) return fail_syntax("control character while parsing a string");
            if (c >= 0x80) {
                std::size_t n = utf8_sequence();
                if (n == 0) return fail_syntax("invalid UTF-8 in a string");
                if constexpr (Build) out->append(p_, n);
                p_ += n;
                continue;
            }
            // Escape.
            ++p_;
            if (at_end()) return fail_syntax("EOF while parsing a string");
            char e = *p_++;
            char plain = 0;
            switch (e) {
                case '"': plain = '"'; break;
                case '\\': plain = '\\'; break;
                case '/': plain = '/'; break;
                case 'b': plain = '\b'; break;
                case 'f': plain = '\f'; break;
                case 'n': plain = '\n'; break;
                case 'r': plain = '\r'; break;
                case 't': plain = '\t'; break;
                case 'u': {
                    std::uint32_t cp = 0;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_syntax("lone surrogate in a string");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        std::uint32_t low = 0;
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
                            return fail_syntax("lone surrogate in a string");
                        p_ += 2;
                        if (!hex4(low)) return false;
                        if (low < 0xDC00 || low > 0xDFFF)
                            return fail_syntax("lone surrogate in a string");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    if constexpr (Build) append_utf8(*out, cp);
                    // Skips the single-character push below, which serves only the short escapes.
                    continue;
                }
                default: return fail_syntax("invalid escape");
            }
            if constexpr (Build) out->push_back(plain);
        }
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    template <bool Build>
    bool number(Json* out) {
        // Grammar: an optional minus, then either 0 or digits led by a nonzero digit, then an
        // optional fraction and exponent. There is no leading plus. In "01" this reads "0", and
        // the `1` fails in the caller.
        const char* start = p_;
        bool negative = false;
        if (*p_ == '-') {
            negative = true;
            ++p_;
        }
        // A lone "-" or a minus followed by a non-digit fails here.
        if (at_end() || !digit(*p_)) return fail_syntax("expected value");
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ < end_ && digit(*p_)) ++p_;
        }
        bool integral = true;
        if (p_ < end_ && *p_ == '.') {
            integral = false;
            ++p_;
            if (at_end() || !digit(*p_)) return fail_syntax("invalid number");
            while (p_ < end_ && digit(*p_)) ++p_;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            integral = false;
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (at_end() || !digit(*p_)) return fail_syntax("invalid number");
            while (p_ < end_ && digit(*p_)) ++p_;
        }
        // Checking converts exactly as reading does, so that both judge every number alike.
        Json value;
        if (integral) {
            // Integers that do not fit 64 bits are read as floating point, as the JSON
            // library itself does.
            if (negative) {
                // Negative integers are read as int64 and others as uint64. An out-of-range value
                // leaves `value` null, so 18446744073709551616 falls through to a double.
                std::int64_t v;
                auto r = std::from_chars(start, p_, v);
                if (r.ec == std::errc() && r.ptr == p_) value = v;
            } else {
                std::uint64_t v;
                auto r = std::from_chars(start, p_, v);
                if (r.ec == std::errc() && r.ptr == p_) value = v;
            }
        }
        // `value` is still null for fractions, exponents and integers too wide for 64 bits.
        if (value.is_null()) {
            auto d = to_double(std::string_view(start, static_cast<std::size_t>(p_ - start)));
            if (!d) return fail_syntax("number out of range");
            value = *d;
        }
        if constexpr (Build) *out = std::move(value);
        return true;
    }

    // As the JSON library reads a floating-point number: one too small for a double becomes
    // the nearest it can hold (0 at worst), one too large is refused.
    static std::optional<double> to_double(std::string_view text) {
        double d;
        auto r = std::from_chars(text.data(), text.data() + text.size(), d);
        if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return d;
        // `from_chars` also reports `result_out_of_range` for underflow. `strtod` then gives the
        // nearest value, so "1e-400" reads as 0, while "1e400" gives infinity and is refused.
        if (r.ec != std::errc::result_out_of_range) return std::nullopt;
        // `strtod` needs NUL-terminated text, and the view into the body has none.
        const std::string copy(text);
        d = std::strtod(copy.c_str(), nullptr);
        if (std::isinf(d)) return std::nullopt;
        return d;
    }

    // `begin_` serves only `position`.
    const char* begin_;
    const char* p_;
    const char* end_;
    std::optional<Error> error_;
};

}  // namespace

// A fresh Reader per call, so nothing is shared between calls.
Result<std::size_t> read_array_elements(std::string_view body, std::string_view member,
                                        const std::function<void(Json&&)>& on_element,
                                        std::string_view expected) {
    return Reader(body).array_elements(member, expected, on_element);
}

Result<std::size_t> read_find_docs(std::string_view body,
                                   const std::function<void(Json&&)>& on_doc) {
    // "struct FindResponse" is the name that appears in the type error for a body that is not an
    // object.
    return read_array_elements(body, "docs", on_doc, "struct FindResponse");
}

}  // namespace tamsor::json
