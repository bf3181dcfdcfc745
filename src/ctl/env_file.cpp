/*
 * Parses the systemd-style settings file line by line into assignments in file order, stopping at
 * the first bad line with its number. `parse_env_file` drives the helpers: `trim` strips blanks,
 * `valid_name` checks the part before '=', `read_value` unquotes the part after it, and a repeated
 * name updates its earlier entry.
 */
#include "ctl/env_file.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

namespace tamsor::ctl {

namespace {

// No '\n' here, since lines are split on it; '\r' strips the ends of CRLF lines.
constexpr std::string_view kSpace = " \t\r";

std::string_view trim(std::string_view s) {
    auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Letters, digits and '_', not starting with a digit: "A_1" passes, "1A" and "A-B" fail.
bool valid_name(std::string_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name)
        if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

// The value after '=' (already trimmed); nothing for an unterminated quote or text after the
// closing one.
std::optional<std::string> read_value(std::string_view raw) {
    // An unquoted value is kept verbatim, inner spaces and '#' included: `A = b # c` gives "b #
    // c".
    if (raw.empty() || (raw[0] != '"' && raw[0] != '\'')) return std::string(raw);
    const char quote = raw[0];
    std::string value;
    for (std::size_t i = 1; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == quote) {
            if (!trim(raw.substr(i + 1)).empty()) return std::nullopt;
            return value;
        }
        // In double quotes a backslash keeps the next character as it is ("a\"b" gives a"b, "\n"
        // gives n); in single quotes it is an ordinary character.
        if (quote == '"' && c == '\\' && i + 1 < raw.size()) c = raw[++i];
        value += c;
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::vector<EnvAssignment>, std::string> parse_env_file(std::string_view text) {
    std::vector<EnvAssignment> out;
    std::size_t number = 0;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without '\n' is still read, and the loop ends once the text is used up.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++number;
        line = trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        auto eq = line.find('=');
        std::string_view name = trim(line.substr(0, eq));
        if (eq == std::string_view::npos || !valid_name(name))
            return std::unexpected(fmt::format("line {}: expected NAME=VALUE", number));
        auto value = read_value(trim(line.substr(eq + 1)));
        // The same message covers text after a closing quote, since read_value gives nothing for
        // both.
        if (!value) return std::unexpected(fmt::format("line {}: unterminated quote", number));
        // A name seen before keeps its first position and takes the new value: A=1, B=2, A=3 gives
        // A=3 then B=2.
        auto same = std::ranges::find(out, name, &EnvAssignment::name);
        if (same != out.end())
            same->value = std::move(*value);
        else
            out.push_back({std::string(name), std::move(*value)});
    }
    return out;
}

}  // namespace tamsor::ctl
