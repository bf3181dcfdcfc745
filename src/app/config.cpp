#include "app/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "common/text.hpp"

namespace tamsor::app {

std::string text_with_default(const char* name, std::string_view fallback) {
    auto value = text::env_utf8(name);
    return value ? *value : std::string(fallback);
}

std::optional<std::string> optional_text(const char* name) {
    auto value = text::env_utf8(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::expected<std::optional<std::uint32_t>, std::string> read_serial_baud() {
    auto text = optional_text("TAMSOR_SERIAL_BAUD");
    if (!text) return std::optional<std::uint32_t>{};
    auto value = parse_unsigned<std::uint32_t>(*text);
    if (!value) return std::unexpected(std::string("TAMSOR_SERIAL_BAUD must be a number"));
    return value;
}

bool reconcile_flag_from_text(std::string_view value) {
    return text::trim_unicode(value) != "false";
}

bool read_reconcile_on_startup() {
    return reconcile_flag_from_text(text_with_default("TAMSOR_RECONCILE_ON_STARTUP", "true"));
}

std::expected<Config, std::string> read_config() {
    Config config;
    config.serial_port = optional_text("TAMSOR_SERIAL_PORT");
    auto baud = read_serial_baud();
    if (!baud) return std::unexpected(baud.error());
    config.serial_baud = *baud;
    config.couchdb_url = text_with_default("TAMSOR_COUCHDB_URL", DEFAULT_COUCHDB_URL);
    config.couchdb_db = text_with_default("TAMSOR_COUCHDB_DB", "tamsors");
    auto broker = read_broker_settings();
    if (!broker) return std::unexpected(broker.error());
    config.broker = std::move(*broker);
    auto retries = read_number<std::uint8_t>("TAMSOR_READ_RETRIES", "2");
    if (!retries) return std::unexpected(retries.error());
    config.read_retries = *retries;
    config.mode_text = text_with_default("TAMSOR_MODE", "normal");
    config.templates_db = text_with_default("TAMSOR_TEMPLATES_DB", "user_templates");
    config.users_db = text_with_default("TAMSOR_USERS_DB", "users");
    config.credentials_db = text_with_default("TAMSOR_CREDENTIALS_DB", "credentials");
    config.container_id = optional_text("TAMSOR_CONTAINER_ID");
    config.containers_db = text_with_default("TAMSOR_CONTAINERS_DB", "containers");
    config.contract_cache = text_with_default("TAMSOR_CONTRACT_CACHE", "./contract.json");
    config.reconcile_on_startup = read_reconcile_on_startup();
    auto audit = read_number<std::uint32_t>("TAMSOR_AUDIT_INTERVAL", "86400");
    if (!audit) return std::unexpected(audit.error());
    config.audit_interval = std::chrono::seconds(*audit);
    config.notify = read_notify_settings();
    return config;
}

std::expected<BrokerSettings, std::string> read_broker_settings(
    std::string_view client_id_default) {
    BrokerSettings broker;
    broker.host = text_with_default("TAMSOR_MQTT_HOST", DEFAULT_MQTT_HOST);
    auto& access = broker.access;
    access.username = optional_text("TAMSOR_MQTT_USERNAME");
    access.password = optional_text("TAMSOR_MQTT_PASSWORD");
    access.ca_file = optional_text("TAMSOR_MQTT_CA_FILE");
    access.cert_file = optional_text("TAMSOR_MQTT_CERT_FILE");
    access.key_file = optional_text("TAMSOR_MQTT_KEY_FILE");
    if (auto checked = check_mqtt_access(access); !checked)
        return std::unexpected(checked.error());
    // TLS has a port of its own.
    auto port_default = access.ca_file ? DEFAULT_MQTT_TLS_PORT : DEFAULT_MQTT_PORT;
    auto port = read_number<std::uint16_t>("TAMSOR_MQTT_PORT", port_default);
    if (!port) return std::unexpected(port.error());
    broker.port = *port;
    broker.client_id = text_with_default("TAMSOR_MQTT_CLIENT_ID", client_id_default);
    return broker;
}

mqtt::MqttConfig mqtt_config(const BrokerSettings& broker) {
    mqtt::MqttConfig config;
    config.host = broker.host;
    config.port = broker.port;
    config.client_id = broker.client_id;
    config.keep_alive = std::chrono::seconds(10);
    if (const auto& access = broker.access; access.username)
        config.credentials = mqtt::MqttCredentials{*access.username, access.password};
    if (const auto& access = broker.access; access.ca_file)
        config.tls = mqtt::MqttTls{*access.ca_file, access.cert_file.value_or(""),
                                   access.key_file.value_or("")};
    return config;
}

NotifySettings read_notify_settings() {
    NotifySettings settings;
    settings.socket = optional_text("NOTIFY_SOCKET").has_value();
    if (auto usec = optional_text("WATCHDOG_USEC")) {
        auto value = parse_unsigned<std::uint64_t>(*usec);
        if (value && *value > 0) settings.watchdog = std::chrono::microseconds(*value);
    }
    return settings;
}

LogSettings read_log_settings() {
    LogSettings settings{log::Filter::default_filter(), true};
    if (auto configured = text::env_utf8("SPDLOG_LEVEL")) {
        if (auto parsed = log::Filter::parse(*configured)) settings.filter = std::move(*parsed);
    }
    auto no_color = text::env_utf8("NO_COLOR");
    settings.colour = !(no_color && !no_color->empty());
    struct stat out {};
    auto journal = text::env_utf8("JOURNAL_STREAM");
    if (journal && ::fstat(STDOUT_FILENO, &out) == 0 &&
        is_journal_stream(*journal, static_cast<std::uint64_t>(out.st_dev),
                          static_cast<std::uint64_t>(out.st_ino)))
        settings.destination = log::Destination::Journal;
    return settings;
}

bool is_journal_stream(std::optional<std::string_view> journal_stream, std::uint64_t device,
                       std::uint64_t inode) {
    if (!journal_stream) return false;
    auto colon = journal_stream->find(':');
    if (colon == std::string_view::npos) return false;
    // Decimal digits only, as systemd writes them; parse_unsigned alone would take a '+'.
    auto number = [](std::string_view text) -> std::optional<std::uint64_t> {
        if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        return parse_unsigned<std::uint64_t>(text);
    };
    auto dev = number(journal_stream->substr(0, colon));
    auto ino = number(journal_stream->substr(colon + 1));
    return dev && ino && *dev == device && *ino == inode;
}

std::expected<void, std::string> check_mqtt_access(const MqttAccess& access) {
    if (access.password && !access.username)
        return std::unexpected(
            std::string("TAMSOR_MQTT_PASSWORD is set without TAMSOR_MQTT_USERNAME"));
    if (access.cert_file && !access.key_file)
        return std::unexpected(std::string(
            "TAMSOR_MQTT_CERT_FILE is set without TAMSOR_MQTT_KEY_FILE: a client certificate "
            "needs both"));
    if (access.key_file && !access.cert_file)
        return std::unexpected(std::string(
            "TAMSOR_MQTT_KEY_FILE is set without TAMSOR_MQTT_CERT_FILE: a client certificate "
            "needs both"));
    if (access.cert_file && !access.ca_file)
        return std::unexpected(std::string(
            "TAMSOR_MQTT_CERT_FILE needs TAMSOR_MQTT_CA_FILE: a client certificate is only "
            "sent over TLS"));
    return {};
}

std::expected<Mode, std::string> select_mode(std::string_view value) {
    if (value == "vamo") return Mode::Vamo;
    if (value == "normal") return Mode::Normal;
    return std::unexpected("unknown TAMSOR_MODE: " + std::string(value) +
                           " (expected 'normal' or 'vamo')");
}

}  // namespace tamsor::app
