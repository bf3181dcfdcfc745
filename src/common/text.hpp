// Small text helpers shared by every layer: UTF-8 checks, trimming, splitting, environment.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsor::text {

bool is_valid_utf8(std::string_view s);

// Space, tab, line feed, vertical tab, form feed and carriage return at both ends.
std::string_view trim_ascii(std::string_view s);

// Every code point with the Unicode White_Space property, at both ends; `s` must be UTF-8.
std::string_view trim_unicode(std::string_view s);

std::vector<std::string_view> split(std::string_view s, char sep);

// The variable's value, or nothing when it is unset or not valid UTF-8.
std::optional<std::string> env_utf8(const char* name);

// JSON-style quoting with backslash escapes for `"` and `\`, as used in display texts.
std::string quoted(std::string_view s);

// Outside input quoted in an error text (a value of the wrong type, an unknown name) may be
// long, and may be a template: at most this many characters of it are shown.
inline constexpr std::size_t QUOTE_LIMIT = 32;

// `s` cut after QUOTE_LIMIT characters (code points, never inside one) and followed by "…";
// shorter texts as they are.
std::string clip(std::string_view s);

// What a caught exception says about itself, for a log line or an error text.
std::string exception_text(std::exception_ptr e);

}  // namespace tamsor::text
