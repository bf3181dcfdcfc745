// Configuration from environment variables: the reading rules and the record built from them.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/log.hpp"

namespace tamsor::app {

enum class Mode { Normal, Vamo };

inline constexpr std::string_view DEFAULT_COUCHDB_URL = "http://admin:admin@127.0.0.1:5984";
inline constexpr std::string_view DEFAULT_MQTT_HOST = "localhost";

struct Config {
    std::optional<std::string> serial_port;
    std::optional<std::uint32_t> serial_baud;
    std::string couchdb_url;
    std::string couchdb_db;
    std::string mqtt_host;
    std::uint16_t mqtt_port = 1883;
    std::string mqtt_client_id;
    std::uint8_t read_retries = 2;
    std::string mode_text;  // as configured; checked once storage is reachable (`select_mode`)
    std::string templates_db;
    std::string users_db;
    std::string credentials_db;
    std::optional<std::string> container_id;
    std::string containers_db;
    std::string contract_cache;
    bool reconcile_on_startup = true;
};

// Every setting of the service, read from the environment at once. A number that cannot be
// read ends start-up before anything is started; the first such error is returned.
std::expected<Config, std::string> read_config();

// The log filter (SPDLOG_LEVEL; the default filter when unset or unreadable) and whether lines
// are coloured (unless NO_COLOR is set to something). Read before everything else, so that a
// bad setting is reported in the configured form.
struct LogSettings {
    log::Filter filter;
    bool colour = true;
};
LogSettings read_log_settings();

// An optional '+', then one or more ASCII digits, fitting the width; nothing else.
template <std::unsigned_integral Int>
std::optional<Int> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    Int value{};
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// Absent or not UTF-8: the default; otherwise the value unchanged (empty stays empty).
std::string text_with_default(const char* name, std::string_view fallback);
// Absent, not UTF-8 or empty: nothing.
std::optional<std::string> optional_text(const char* name);

template <std::unsigned_integral Int>
std::expected<Int, std::string> read_number(const char* name, std::string_view fallback) {
    auto value = parse_unsigned<Int>(text_with_default(name, fallback));
    if (!value) return std::unexpected(std::string(name) + " must be parseable");
    return *value;
}

std::expected<std::optional<std::uint32_t>, std::string> read_serial_baud();

// False exactly when the text, trimmed of Unicode white space, is "false".
bool reconcile_flag_from_text(std::string_view text);
bool read_reconcile_on_startup();

std::expected<Mode, std::string> select_mode(std::string_view text);

}  // namespace tamsor::app
