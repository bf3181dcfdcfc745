// JSON on top of nlohmann-json. Reading is strict: exactly one value, repeated member names
// rejected, members read with their exact JSON types; errors are values. Two paths of its own
// where the library is too slow for the sizes the service handles (see bench/storage): the
// streaming reader of `_find` and `_all_docs` answers (json_find.cpp) and the document writer
// (json_write.cpp); both are tested against the library on tables of inputs.
#pragma once

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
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

// Reads the members of one document type with strict types. Wrong types are reported before
// missing members, each in declaration order (the order of the calls).
class DocReader {
public:
    explicit DocReader(const Json::object_t& obj) : obj_(obj) {}

    std::string req_string(std::string_view key);
    // Absent or null: nothing.
    std::optional<std::string> opt_string(std::string_view key);
    // Absent: nothing; null is a type error.
    std::optional<bool> opt_bool(std::string_view key);
    template <std::integral Int>
    Int req_int(std::string_view key, std::string_view what) {
        const Json* v = member(obj_, key);
        if (!v) {
            missing(key);
            return Int{};
        }
        auto r = to_int<Int>(*v, what);
        if (!r) {
            type_error(r.error());
            return Int{};
        }
        return *r;
    }

    // The first problem met, if any.
    std::optional<Error> error() const;

private:
    void missing(std::string_view key);
    void type_error(Error e);
    const Json::object_t& obj_;
    std::optional<Error> type_error_;
    std::optional<Error> missing_;
};

// An object whose member `member` (required, once, an array) is handed over element by element
// as each is complete; other members are skipped. With `on_element` empty the body is only
// checked. Returns the number of elements. `expected` names the object in the error for a body
// that is not one ("invalid type: sequence, expected {expected}").
Result<std::size_t> read_array_elements(std::string_view body, std::string_view member,
                                        const std::function<void(Json&&)>& on_element,
                                        std::string_view expected = "a map");
// A CouchDB `_find` answer: the elements of its `docs`.
Result<std::size_t> read_find_docs(std::string_view body,
                                   const std::function<void(Json&&)>& on_doc);

// Compact text of a JSON value.
template <class J>
std::string dump(const J& value) {
    return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// A compact writer that appends to one buffer, for documents written often enough to matter
// (a 2 KB user document with each identification). Its bytes are json::dump's: members in the
// object's own (ascending) order, and whatever it does not write itself (floating point
// numbers, text with non-ASCII bytes) goes to the library's writer.
class DocumentWriter {
public:
    void put(char c) { buf_.push_back(c); }
    void put(std::string_view s) { buf_.append(s.data(), s.data() + s.size()); }
    template <std::integral Int>
    void put_int(Int n) {
        fmt::format_int f(n);
        buf_.append(f.data(), f.data() + f.size());
    }
    // A JSON string.
    void text(std::string_view s);
    // `,"key":` (no comma before the first member).
    void member(bool& first, std::string_view key);
    void value(const Json& v);

    std::string str() const { return fmt::to_string(buf_); }

private:
    fmt::memory_buffer buf_;
};

}  // namespace tamsor::json
