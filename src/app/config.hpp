// Configuration from environment variables: the reading rules and the record built from them.
#pragma once

#include <charconv>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/log.hpp"
#include "mqtt/service_side.hpp"

namespace tamsor::app {

enum class Mode { Normal, Vamo };

inline constexpr std::string_view DEFAULT_COUCHDB_URL = "http://admin:admin@127.0.0.1:5984";
inline constexpr std::string_view DEFAULT_MQTT_HOST = "localhost";
inline constexpr std::string_view DEFAULT_MQTT_PORT = "1883";
inline constexpr std::string_view DEFAULT_MQTT_TLS_PORT = "8883";

// Who the service is to the broker and how the connection is protected; all absent: an
// anonymous plain TCP connection.
struct MqttAccess {
    std::optional<std::string> username;
    std::optional<std::string> password;   // never logged, never part of an error text
    std::optional<std::string> ca_file;    // set: TLS, the broker's certificate must chain to it
    std::optional<std::string> cert_file;  // the client certificate, with its key
    std::optional<std::string> key_file;
};

// Where the broker is and who we are to it, as the environment names it: read alike by the
// service and by zelvo-tamsor-ctl, so that the tool reaches the broker the service uses.
struct BrokerSettings {
    std::string host;
    std::uint16_t port = 1883;
    std::string client_id;
    MqttAccess access;
};

// systemd's notification socket and watchdog, as it hands them to a Type=notify service.
struct NotifySettings {
    bool socket = false;  // NOTIFY_SOCKET is set: someone listens
    std::optional<std::chrono::microseconds> watchdog;  // WATCHDOG_USEC, when set and not 0
};

struct Config {
    std::optional<std::string> serial_port;
    std::optional<std::uint32_t> serial_baud;
    std::string couchdb_url;
    std::string couchdb_db;
    BrokerSettings broker;
    std::uint8_t read_retries = 2;
    std::string mode_text;  // as configured; checked once storage is reachable (`select_mode`)
    std::string templates_db;
    std::string users_db;
    std::string credentials_db;
    std::optional<std::string> container_id;
    std::string containers_db;
    std::string contract_cache;
    bool reconcile_on_startup = true;
    // Between two passes over the whole shared store (without the module's slots); 0: none.
    std::chrono::seconds audit_interval{86400};
    NotifySettings notify;
};

// Every setting of the service, read from the environment at once. A number that cannot be
// read ends start-up before anything is started; the first such error is returned.
std::expected<Config, std::string> read_config();

// The log filter (SPDLOG_LEVEL; the default filter when unset or unreadable), whether lines
// are coloured (unless NO_COLOR is set to something) and whether standard output is the
// journal (JOURNAL_STREAM). Read before everything else, so that a bad setting is reported in
// the configured form.
struct LogSettings {
    log::Filter filter;
    bool colour = true;
    log::Destination destination = log::Destination::Stream;
};
LogSettings read_log_settings();

// Whether standard output, whose fstat gave `device` and `inode`, is the stream journald reads:
// systemd sets JOURNAL_STREAM to "<device>:<inode>" (decimal) of that stream. A process that
// inherited the variable but writes somewhere else (a pipe, a file) keeps the plain lines.
bool is_journal_stream(std::optional<std::string_view> journal_stream, std::uint64_t device,
                       std::uint64_t inode);

// TAMSOR_MQTT_HOST, _PORT, _CLIENT_ID (`client_id_default` when unset), _USERNAME, _PASSWORD,
// _CA_FILE, _CERT_FILE and _KEY_FILE; the first error names the setting.
std::expected<BrokerSettings, std::string> read_broker_settings(
    std::string_view client_id_default = "zelvo-tamsor");
// The client's settings for these (keep-alive 10 s).
mqtt::MqttConfig mqtt_config(const BrokerSettings& broker);

// The broker settings that only make sense together: a password needs a user name, a client
// certificate needs its key (and the other way round) and TLS. The error names the settings.
std::expected<void, std::string> check_mqtt_access(const MqttAccess& access);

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

// An unreadable WATCHDOG_USEC means no watchdog: systemd itself always writes a number.
NotifySettings read_notify_settings();

}  // namespace tamsor::app
