#include <gtest/gtest.h>

#include <cstdlib>

#include "app/config.hpp"

using namespace tamsor::app;

namespace {
// Sets or unsets one variable for the life of the guard.
class EnvGuard {
public:
    EnvGuard(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvGuard() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};
}  // namespace

TEST(Config, NumbersAcceptExactlyTheDocumentedForms) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> u32, u16, u8;
    };
    for (auto c : std::initializer_list<Case>{
             {"9600", 9600, 9600, std::nullopt},
             {"+9600", 9600, 9600, std::nullopt},
             {"0", 0, 0, 0},
             {"255", 255, 255, 255},
             {"256", 256, 256, std::nullopt},
             {"65535", 65535, 65535, std::nullopt},
             {"65536", 65536, std::nullopt, std::nullopt},
             {"4294967295", 4294967295u, std::nullopt, std::nullopt},
             {"4294967296", std::nullopt, std::nullopt, std::nullopt},
             {"", std::nullopt, std::nullopt, std::nullopt},
             {"+", std::nullopt, std::nullopt, std::nullopt},
             {"9600 ", std::nullopt, std::nullopt, std::nullopt},
             {" 9600", std::nullopt, std::nullopt, std::nullopt},
             {"-9600", std::nullopt, std::nullopt, std::nullopt},
             {"0x2580", std::nullopt, std::nullopt, std::nullopt},
             {"++1", std::nullopt, std::nullopt, std::nullopt},
             {"١", std::nullopt, std::nullopt, std::nullopt},  // a non-ASCII digit
         }) {
        auto widen = [](auto v) -> std::optional<std::uint64_t> {
            if (!v) return std::nullopt;
            return static_cast<std::uint64_t>(*v);
        };
        EXPECT_EQ(widen(parse_unsigned<std::uint32_t>(c.text)), c.u32) << c.text;
        EXPECT_EQ(widen(parse_unsigned<std::uint16_t>(c.text)), c.u16) << c.text;
        EXPECT_EQ(widen(parse_unsigned<std::uint8_t>(c.text)), c.u8) << c.text;
    }
}

TEST(Config, ReadersApplyDefaultsAndMessages) {
    {
        EnvGuard g("TAMSOR_SERIAL_BAUD", "");
        EXPECT_EQ(*read_serial_baud(), std::nullopt);
    }
    {
        EnvGuard g("TAMSOR_SERIAL_BAUD", "-9600");
        EXPECT_EQ(read_serial_baud().error(), "TAMSOR_SERIAL_BAUD must be a number");
    }
    {
        EnvGuard g("TAMSOR_MQTT_PORT", "");
        EXPECT_EQ(read_number<std::uint16_t>("TAMSOR_MQTT_PORT", "1883").error(),
                  "TAMSOR_MQTT_PORT must be parseable");
    }
    {
        EnvGuard g("TAMSOR_MQTT_PORT", nullptr);
        EXPECT_EQ(*read_number<std::uint16_t>("TAMSOR_MQTT_PORT", "1883"), 1883);
    }
    {
        EnvGuard g("TAMSOR_READ_RETRIES", "256");
        EXPECT_EQ(read_number<std::uint8_t>("TAMSOR_READ_RETRIES", "2").error(),
                  "TAMSOR_READ_RETRIES must be parseable");
    }
    {
        EnvGuard g("TAMSOR_COUCHDB_DB", "");
        EXPECT_EQ(text_with_default("TAMSOR_COUCHDB_DB", "tamsors"), "");
    }
    {
        EnvGuard g("TAMSOR_COUCHDB_DB", "\xff\xfe");  // not UTF-8: treated as absent
        EXPECT_EQ(text_with_default("TAMSOR_COUCHDB_DB", "tamsors"), "tamsors");
    }
    {
        EnvGuard g("TAMSOR_CONTAINER_ID", "");
        EXPECT_EQ(optional_text("TAMSOR_CONTAINER_ID"), std::nullopt);
    }
    {
        EnvGuard g("TAMSOR_CONTAINER_ID", " C1");
        EXPECT_EQ(optional_text("TAMSOR_CONTAINER_ID"), " C1");
    }
}

TEST(Config, ReconcileFlagIsFalseOnlyForTrimmedFalse) {
    struct Case {
        const char* text;
        bool value;
    };
    for (auto [text, value] : std::initializer_list<Case>{
             {"false", false},
             {" false", false},
             {"false\n", false},
             {"\u00A0false\u2029", false},
             {"False", true},
             {"FALSE", true},
             {"0", true},
             {"off", true},
             {"no", true},
             {"", true},
             {"true", true},
             {"f alse", true},
         }) {
        EXPECT_EQ(reconcile_flag_from_text(text), value) << text;
    }
}

TEST(Config, ModeSelectionIsExact) {
    EXPECT_EQ(*select_mode("normal"), Mode::Normal);
    EXPECT_EQ(*select_mode("vamo"), Mode::Vamo);
    for (const char* bad : {"Normal", " normal", "VAMO", "", "normal "})
        EXPECT_EQ(select_mode(bad).error(),
                  "unknown TAMSOR_MODE: " + std::string(bad) + " (expected 'normal' or 'vamo')");
}
