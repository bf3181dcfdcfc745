// Strict JSON reading on top of nlohmann-json: exactly one value, repeated member names
// rejected, members read with their exact JSON types. Errors are values.
#pragma once

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tamsor::json {

using Json = nlohmann::json;                // members in ascending byte order when written
using OrderedJson = nlohmann::ordered_json;  // members in insertion order when written

enum class ErrorKind {
    Syntax,  // not JSON at all, premature end, or text after the value
    Data,    // JSON, but not the expected shape (missing or mistyped member, repeated member)
};

struct Error {
    ErrorKind kind;
    std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> data_error(std::string message) {
    return std::unexpected(Error{ErrorKind::Data, std::move(message)});
}

// One JSON value, with only JSON white space around it.
Result<Json> parse(std::string_view text);

// The JSON library takes a NUL byte for the end of its input and would accept whatever follows
// it; a raw NUL is never valid JSON. The syntax error for text that holds one.
std::optional<Error> nul_byte(std::string_view text);

// A parser's exception as an error value: a syntax error for `parse_error`, a data error for
// the rest, without the library's "[json.exception.…] " prefix.
Error error_from(const Json::exception& e);

// "string \"abc\"", "integer `5`", "null", ... as used in type-mismatch messages.
std::string describe(const Json& value);

// Requires `value` to be an object.
Result<const Json::object_t*> as_object(const Json& value, std::string_view expected = "a map");

// Member lookup: nullptr when absent.
const Json* member(const Json::object_t& obj, std::string_view key);

Result<std::string> req_string(const Json::object_t& obj, std::string_view key);
// Absent or null: nothing.
Result<std::optional<std::string>> opt_string(const Json::object_t& obj, std::string_view key);
Result<bool> req_bool(const Json::object_t& obj, std::string_view key);
// Absent: nothing. Null is a type error unless `null_is_absent`.
Result<std::optional<bool>> opt_bool(const Json::object_t& obj, std::string_view key,
                                     bool null_is_absent = false);

template <std::integral Int>
Result<Int> to_int(const Json& v, std::string_view what) {
    constexpr auto lo = std::numeric_limits<Int>::min();
    constexpr auto hi = std::numeric_limits<Int>::max();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(hi))
            return data_error(fmt::format("invalid value: integer `{}`, expected {}", u, what));
        return static_cast<Int>(u);
    }
    if (v.is_number_integer()) {
        auto s = v.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<Int>) {
            if (s < 0)
                return data_error(fmt::format("invalid value: integer `{}`, expected {}", s, what));
        } else {
            if (s < static_cast<std::int64_t>(lo) || s > static_cast<std::int64_t>(hi))
                return data_error(fmt::format("invalid value: integer `{}`, expected {}", s, what));
        }
        return static_cast<Int>(s);
    }
    return data_error(fmt::format("invalid type: {}, expected {}", describe(v), what));
}

template <std::integral Int>
Result<Int> req_int(const Json::object_t& obj, std::string_view key, std::string_view what) {
    const Json* v = member(obj, key);
    if (!v) return data_error(fmt::format("missing field `{}`", key));
    return to_int<Int>(*v, what);
}

// Absent or null: nothing.
template <std::integral Int>
Result<std::optional<Int>> opt_int(const Json::object_t& obj, std::string_view key,
                                   std::string_view what) {
    const Json* v = member(obj, key);
    if (!v || v->is_null()) return std::optional<Int>{};
    auto r = to_int<Int>(*v, what);
    if (!r) return std::unexpected(r.error());
    return std::optional<Int>{*r};
}

// Compact text of a JSON value.
template <class J>
std::string dump(const J& value) {
    return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace tamsor::json
