/*
 * Parses JSON strictly on nlohmann-json and reads typed members from objects, turning every
 * failure into an Error value. `parse` first refuses NUL bytes. It then runs the library parser
 * with a callback that keeps one set of keys per open object and throws `DuplicateKey` on a
 * repeat; both that and the library's exceptions are caught and converted. The free
 * `req_*`/`opt_*` readers return at the first problem. `DocReader` instead keeps the first type
 * error and the first missing field and carries on, so a caller reads every member and then asks
 * `error()` once.
 */
#include "common/json.hpp"

#include <set>
#include <vector>

#include "common/text.hpp"

namespace tamsor::json {
namespace {

// Thrown from inside the parser callback to abort parsing; carries the repeated name out to
// `parse`.
struct DuplicateKey {
    std::string key;
};

}  // namespace

std::optional<Error> nul_byte(std::string_view text) {
    auto nul = text.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;
    return Error{ErrorKind::Syntax, fmt::format("syntax error: NUL byte at offset {}", nul)};
}

Result<Json> parse(std::string_view text) {
    if (auto nul = nul_byte(text)) return std::unexpected(std::move(*nul));
    std::vector<std::set<std::string>> keys;
    // The stack of sets follows object nesting, so a name may repeat across different objects but
    // not within one.
    auto callback = [&keys](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                keys.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                keys.pop_back();
                break;
            case Json::parse_event_t::key:
                // On a key event `parsed` holds the key string. `insert(...).second` is false when
                // that name is already in the innermost object.
                if (!keys.back().insert(parsed.get_ref<const std::string&>()).second)
                    throw DuplicateKey{parsed.get<std::string>()};
                break;
            default:
                break;
        }
        // Always true: every value is kept, and the callback only watches keys.
        return true;
    };
    try {
        // Exceptions are on and comments are refused; the library rejects anything after the
        // value.
        return Json::parse(text.begin(), text.end(), callback, true, false);
    } catch (const DuplicateKey& d) {
        return data_error(fmt::format("duplicate field `{}`", text::clip(d.key)));
    } catch (const Json::exception& e) {
        return std::unexpected(error_from(e));
    }
}

Error error_from(const Json::exception& e) {
    std::string_view what = e.what();
    // Drops the "[json.exception.parse_error.101] " prefix: the rest is the description.
    if (!what.empty() && what.front() == '[') {
        auto close = what.find("] ");
        if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    // Only `parse_error` counts as syntax; any other library exception becomes a data error.
    bool syntax = dynamic_cast<const Json::parse_error*>(&e) != nullptr;
    // A syntax error quotes the token it stopped in, which may be a whole template.
    static constexpr std::string_view kLastRead = "; last read: '";
    auto quote = what.find(kLastRead);
    // Clips only the quoted token and puts back the closing quote. When `start` equals the size,
    // the final quote is the opening one, and the message is kept whole.
    if (quote != std::string_view::npos && what.back() == '\'') {
        auto start = quote + kLastRead.size();
        if (start < what.size()) {
            std::string clipped(what.substr(0, start));
            clipped += text::clip(what.substr(start, what.size() - 1 - start));
            clipped += '\'';
            return Error{syntax ? ErrorKind::Syntax : ErrorKind::Data, std::move(clipped)};
        }
    }
    return Error{syntax ? ErrorKind::Syntax : ErrorKind::Data, std::string(what)};
}

std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::string:
            // The string is clipped and then dumped as JSON, so quotes and escapes appear as in
            // the source.
            return fmt::format("string {}", dump(Json(text::clip(v.get_ref<const std::string&>()))));
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", dump(v));
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", dump(v));
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

// The returned pointer refers into `value` and lives only as long as it does.
Result<const Json::object_t*> as_object(const Json& value, std::string_view expected) {
    if (!value.is_object())
        return data_error(fmt::format("invalid type: {}, expected {}", describe(value), expected));
    return &value.get_ref<const Json::object_t&>();
}

const Json* member(const Json::object_t& obj, std::string_view key) {
    auto it = obj.find(std::string(key));
    return it == obj.end() ? nullptr : &it->second;
}

Result<std::string> req_string(const Json::object_t& obj, std::string_view key) {
    const Json* v = member(obj, key);
    if (!v) return data_error(fmt::format("missing field `{}`", key));
    if (!v->is_string())
        return data_error(fmt::format("invalid type: {}, expected a string", describe(*v)));
    return v->get<std::string>();
}

Result<std::optional<std::string>> opt_string(const Json::object_t& obj, std::string_view key) {
    const Json* v = member(obj, key);
    // Unlike `opt_bool`, this always treats null as absent.
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string())
        return data_error(fmt::format("invalid type: {}, expected a string", describe(*v)));
    return std::optional<std::string>{v->get<std::string>()};
}

Result<bool> req_bool(const Json::object_t& obj, std::string_view key) {
    const Json* v = member(obj, key);
    if (!v) return data_error(fmt::format("missing field `{}`", key));
    if (!v->is_boolean())
        return data_error(fmt::format("invalid type: {}, expected a boolean", describe(*v)));
    return v->get<bool>();
}

Result<std::optional<bool>> opt_bool(const Json::object_t& obj, std::string_view key,
                                     bool null_is_absent) {
    const Json* v = member(obj, key);
    if (!v || (null_is_absent && v->is_null())) return std::optional<bool>{};
    if (!v->is_boolean())
        return data_error(fmt::format("invalid type: {}, expected a boolean", describe(*v)));
    return std::optional<bool>{v->get<bool>()};
}

// On failure this returns an empty string and records the problem, so the result means nothing
// until `error()` is checked.
std::string DocReader::req_string(std::string_view key) {
    const Json* v = member(obj_, key);
    if (!v) {
        missing(key);
        return {};
    }
    if (!v->is_string()) {
        type_error(Error{ErrorKind::Data,
                         fmt::format("invalid type: {}, expected a string", describe(*v))});
        return {};
    }
    return v->get<std::string>();
}

// Delegates to the free reader, so null counts as absent.
std::optional<std::string> DocReader::opt_string(std::string_view key) {
    auto r = json::opt_string(obj_, key);
    if (!r) {
        type_error(r.error());
        return std::nullopt;
    }
    return *r;
}

// Uses the free reader's default `null_is_absent = false`, so null is recorded as a type error.
std::optional<bool> DocReader::opt_bool(std::string_view key) {
    auto r = json::opt_bool(obj_, key);
    if (!r) {
        type_error(r.error());
        return std::nullopt;
    }
    return *r;
}

// A type error wins even when a missing field was met before it.
std::optional<Error> DocReader::error() const {
    if (type_error_) return type_error_;
    return missing_;
}

// Only the first missing field is kept; later ones are dropped.
void DocReader::missing(std::string_view key) {
    if (!missing_) missing_ = Error{ErrorKind::Data, fmt::format("missing field `{}`", key)};
}

void DocReader::type_error(Error e) {
    if (!type_error_) type_error_ = std::move(e);
}

}  // namespace tamsor::json
