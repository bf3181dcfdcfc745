#include "app/service.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "app/config.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "detect/detect.hpp"
#include "driver/driver.hpp"
#include "driver/serial_port.hpp"

namespace tamsor::app {
namespace {
constexpr const char* kTarget = "zelvo_tamsor";
}

boost::asio::awaitable<std::expected<void, std::string>> service_main() {
    Config config;
    config.serial_port = optional_text("TAMSOR_SERIAL_PORT");
    auto baud = read_serial_baud();
    if (!baud) co_return std::unexpected(baud.error());
    config.serial_baud = *baud;
    config.couchdb_url = text_with_default("TAMSOR_COUCHDB_URL", DEFAULT_COUCHDB_URL);
    config.couchdb_db = text_with_default("TAMSOR_COUCHDB_DB", "tamsors");
    config.mqtt_host = text_with_default("TAMSOR_MQTT_HOST", DEFAULT_MQTT_HOST);
    auto port = read_number<std::uint16_t>("TAMSOR_MQTT_PORT", "1883");
    if (!port) co_return std::unexpected(port.error());
    config.mqtt_port = *port;
    config.mqtt_client_id = text_with_default("TAMSOR_MQTT_CLIENT_ID", "zelvo-tamsor");
    auto retries = read_number<std::uint8_t>("TAMSOR_READ_RETRIES", "2");
    if (!retries) co_return std::unexpected(retries.error());
    config.read_retries = *retries;
    config.mode_text = text_with_default("TAMSOR_MODE", "normal");
    config.templates_db = text_with_default("TAMSOR_TEMPLATES_DB", "user_templates");

    TLOG_INFO(kTarget, "starting zelvo-tamsor",
              log::kv("mqtt", fmt::format("{}:{}", config.mqtt_host, config.mqtt_port)),
              log::kv("couchdb_db", config.couchdb_db), log::kv("mode", config.mode_text));

    auto serial = co_await detect::decide_serial(config.serial_port, config.serial_baud);
    if (!serial) co_return std::unexpected(serial.error().message());
    TLOG_INFO(kTarget, "serial device", log::kv("path", serial->path), log::kv("baud", serial->baud));
    if (!text::is_valid_utf8(serial->path))
        co_return std::unexpected(std::string("serial path is not valid UTF-8"));
    auto serial_port = driver::open_serial(co_await boost::asio::this_coro::executor, serial->path,
                                    serial->baud);
    if (!serial_port) co_return std::unexpected(serial_port.error());
    driver::ModuleDriver module(std::move(*serial_port), driver::IO_TIMEOUT);
    TLOG_INFO(kTarget, "silent read-retry budget", log::kv("read_retries", config.read_retries));

    // Until the dispatcher runs here, show that the module answers.
    auto opened = co_await module.execute(protocol::Command::Open, 0);
    if (opened)
        TLOG_INFO(kTarget, "module answered Open", log::kv("parameter", *opened));
    else
        TLOG_WARN(kTarget, "module did not answer Open", log::kv("error", opened.error().message()));
    co_return std::expected<void, std::string>{};
}

}  // namespace tamsor::app
