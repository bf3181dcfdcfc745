#include "app/config.hpp"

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

std::expected<Mode, std::string> select_mode(std::string_view value) {
    if (value == "vamo") return Mode::Vamo;
    if (value == "normal") return Mode::Normal;
    return std::unexpected("unknown TAMSOR_MODE: " + std::string(value) +
                           " (expected 'normal' or 'vamo')");
}

}  // namespace tamsor::app
