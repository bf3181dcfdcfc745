/*
 * Tests for the configuration readers: number parsing at three widths, the environment readers'
 * defaults and error messages, the audit interval, the reconcile flag, mode selection, journal
 * stream detection and the broker access settings. Every test that touches the environment goes
 * through EnvGuard, which puts back the earlier value when the scope ends, so one case's variables
 * do not leak into the next case or into other tests. Most tests loop over a table of cases and
 * stream the input into each failure message to show which row failed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "app/config.hpp"

using namespace tamsor::app;

namespace {
// Sets or unsets one variable for the life of the guard.
class EnvGuard {
public:
    EnvGuard(const char* name, const char* value) : name_(name) {
        // The old value is copied into a string before setenv runs, because setenv may invalidate
        // the pointer getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        // A null value unsets the variable, so a case can test an absent variable as well as an
        // empty one.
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
        // Each column is the expected result at one width, with nothing meaning refused. Widening
        // to 64 bits lets one field type hold the result for all three widths.
        std::optional<std::uint64_t> u32, u16, u8;
    };
    // The pairs 255/256, 65535/65536 and 4294967295/4294967296 put the overflow limit of each
    // width between two rows. One leading '+' is accepted, while a sign pair, a minus sign, a hex
    // prefix, whitespace or a non-ASCII digit is refused.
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
        // Turns an optional of any unsigned width into an optional of 64 bits so that EXPECT_EQ
        // compares like types. Nothing stays nothing.
        auto widen = [](auto v) -> std::optional<std::uint64_t> {
            if (!v) return std::nullopt;
            return static_cast<std::uint64_t>(*v);
        };
        EXPECT_EQ(widen(parse_unsigned<std::uint32_t>(c.text)), c.u32) << c.text;
        EXPECT_EQ(widen(parse_unsigned<std::uint16_t>(c.text)), c.u16) << c.text;
        EXPECT_EQ(widen(parse_unsigned<std::uint8_t>(c.text)), c.u8) << c.text;
    }
}

// Each block has its own guard, so the variable is restored before the next block sets it.
TEST(Config, ReadersApplyDefaultsAndMessages) {
    {
        EnvGuard g("TAMSOR_SERIAL_BAUD", "");
        // An empty baud reads as not set: a success holding nothing, while "-9600" is an error.
        EXPECT_EQ(*read_serial_baud(), std::nullopt);
    }
    {
        EnvGuard g("TAMSOR_SERIAL_BAUD", "-9600");
        EXPECT_EQ(read_serial_baud().error(), "TAMSOR_SERIAL_BAUD must be a number");
    }
    {
        EnvGuard g("TAMSOR_MQTT_PORT", "");
        // An empty port is an error and does not fall back to "1883". Only an unset variable takes
        // the default, as the next block shows.
        EXPECT_EQ(read_number<std::uint16_t>("TAMSOR_MQTT_PORT", "1883").error(),
                  "TAMSOR_MQTT_PORT must be parseable");
    }
    {
        EnvGuard g("TAMSOR_MQTT_PORT", nullptr);
        EXPECT_EQ(*read_number<std::uint16_t>("TAMSOR_MQTT_PORT", "1883"), 1883);
    }
    {
        EnvGuard g("TAMSOR_READ_RETRIES", "256");
        // The value 256 does not fit in eight bits and gets the same message as text that cannot
        // be parsed.
        EXPECT_EQ(read_number<std::uint8_t>("TAMSOR_READ_RETRIES", "2").error(),
                  "TAMSOR_READ_RETRIES must be parseable");
    }
    {
        EnvGuard g("TAMSOR_COUCHDB_DB", "");
        // An empty text value is kept as empty, but bytes that are not UTF-8 count as absent and
        // take the default.
        EXPECT_EQ(text_with_default("TAMSOR_COUCHDB_DB", "tamsors"), "");
    }
    {
        EnvGuard g("TAMSOR_COUCHDB_DB", "\xff\xfe");  // not UTF-8: treated as absent
        EXPECT_EQ(text_with_default("TAMSOR_COUCHDB_DB", "tamsors"), "tamsors");
    }
    {
        EnvGuard g("TAMSOR_CONTAINER_ID", "");
        // For optional_text, empty means nothing, and a leading space is kept as it is, not
        // trimmed.
        EXPECT_EQ(optional_text("TAMSOR_CONTAINER_ID"), std::nullopt);
    }
    {
        EnvGuard g("TAMSOR_CONTAINER_ID", " C1");
        EXPECT_EQ(optional_text("TAMSOR_CONTAINER_ID"), " C1");
    }
}

// Seconds between two passes over the shared store; 0 for none.
TEST(Config, AuditIntervalIsReadInSeconds) {
    struct Case {
        const char* text;
        std::optional<long> seconds;  // nothing: refused
    };
    for (auto [text, seconds] : std::initializer_list<Case>{
             {nullptr, 86400}, {"0", 0}, {"3600", 3600}, {"an hour", std::nullopt}, {"-1", std::nullopt}}) {
        EnvGuard g("TAMSOR_AUDIT_INTERVAL", text);
        // The whole configuration is read, so this test only checks the audit field and the error
        // message.
        auto config = read_config();
        if (seconds) {
            ASSERT_TRUE(config) << config.error();
            EXPECT_EQ(config->audit_interval.count(), *seconds) << (text ? text : "(unset)");
        } else {
            ASSERT_FALSE(config) << text;
            EXPECT_EQ(config.error(), "TAMSOR_AUDIT_INTERVAL must be parseable");
        }
    }
}

TEST(Config, ReconcileFlagIsFalseOnlyForTrimmedFalse) {
    struct Case {
        const char* text;
        bool value;
    };
    // Only "false", after trimming whitespace that includes Unicode spaces such as no-break space
    // and paragraph separator, turns the flag off. Other casings, other words and the empty string
    // all leave it on.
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
    // Matching is exact, with no case folding or trimming, and the message quotes the input as it
    // was given.
    for (const char* bad : {"Normal", " normal", "VAMO", "", "normal "})
        EXPECT_EQ(select_mode(bad).error(),
                  "unknown TAMSOR_MODE: " + std::string(bad) + " (expected 'normal' or 'vamo')");
}

TEST(Config, JournalStreamMustNameStandardOutput) {
    constexpr std::uint64_t dev = 2049, ino = 131;
    struct Case {
        std::optional<std::string_view> value;
        bool journal;
    };
    // The value must be exactly "dev:ino" in plain decimal, with no sign, whitespace, hex or extra
    // field. 18446744073709551617 is 2^64 + 1 and must be refused, not wrapped to 1.
    for (auto [value, journal] : std::initializer_list<Case>{
             {"2049:131", true},
             {"2049:132", false},  // another stream of the same device
             {"2050:131", false},
             {std::nullopt, false},
             {"", false},
             {"2049", false},
             {"2049:", false},
             {":131", false},
             {"2049:131:0", false},
             {"+2049:131", false},
             {"2049:+131", false},
             {" 2049:131", false},
             {"2049:131\n", false},
             {"0x801:131", false},
             {"18446744073709551617:131", false},  // over 64 bits
         }) {
        EXPECT_EQ(is_journal_stream(value, dev, ino), journal) << value.value_or("(unset)");
    }

    // The process's own standard output, as journald would hand it over.
    struct stat out {};
    // Next the process's real standard output is used, with its device and inode formatted the
    // same way.
    ASSERT_EQ(::fstat(STDOUT_FILENO, &out), 0);
    auto own = std::to_string(out.st_dev) + ":" + std::to_string(out.st_ino);
    {
        EnvGuard g("JOURNAL_STREAM", own.c_str());
        EXPECT_EQ(read_log_settings().destination, tamsor::log::Destination::Journal);
    }
    {
        EnvGuard g("JOURNAL_STREAM", nullptr);
        EXPECT_EQ(read_log_settings().destination, tamsor::log::Destination::Stream);
    }
}

TEST(Config, BrokerAccessSettingsGoTogether) {
    struct Case {
        // Keys are the names without the TAMSOR_MQTT_ prefix.
        std::map<std::string, const char*> env;  // after TAMSOR_MQTT_
        std::string error;                       // empty: accepted
        // This is the port expected on success: 1883 by default, 8883 once CA_FILE is set, unless
        // PORT overrides it.
        std::uint16_t port = 0;
    };
    const std::string cert_needs_key =
        "TAMSOR_MQTT_CERT_FILE is set without TAMSOR_MQTT_KEY_FILE: a client certificate needs "
        "both";
    const std::string key_needs_cert =
        "TAMSOR_MQTT_KEY_FILE is set without TAMSOR_MQTT_CERT_FILE: a client certificate needs "
        "both";
    std::vector<Case> cases = {
        {{}, "", 1883},
        {{{"USERNAME", "tamsor"}, {"PASSWORD", "pa55 word"}}, "", 1883},
        {{{"USERNAME", "tamsor"}}, "", 1883},
        {{{"USERNAME", ""}, {"PASSWORD", ""}}, "", 1883},  // empty is unset
        {{{"CA_FILE", "/etc/ca.pem"}}, "", 8883},
        {{{"CA_FILE", "/etc/ca.pem"}, {"PORT", "1884"}}, "", 1884},
        {{{"CA_FILE", "/etc/ca.pem"}, {"CERT_FILE", "/c.pem"}, {"KEY_FILE", "/k.pem"}}, "", 8883},
        {{{"PASSWORD", "pa55 word"}},
         "TAMSOR_MQTT_PASSWORD is set without TAMSOR_MQTT_USERNAME"},
        {{{"CA_FILE", "/etc/ca.pem"}, {"CERT_FILE", "/c.pem"}}, cert_needs_key},
        {{{"CA_FILE", "/etc/ca.pem"}, {"CERT_FILE", "/c.pem"}, {"KEY_FILE", ""}}, cert_needs_key},
        {{{"CA_FILE", "/etc/ca.pem"}, {"KEY_FILE", "/k.pem"}}, key_needs_cert},
        {{{"CERT_FILE", "/c.pem"}, {"KEY_FILE", "/k.pem"}},
         "TAMSOR_MQTT_CERT_FILE needs TAMSOR_MQTT_CA_FILE: a client certificate is only sent "
         "over TLS"},
    };
    // All six variables are guarded in every case, so a variable that a case leaves out is unset
    // rather than carried over from the shell or an earlier case.
    const char* names[] = {"USERNAME", "PASSWORD", "CA_FILE", "CERT_FILE", "KEY_FILE", "PORT"};
    for (auto& c : cases) {
        std::string label;
        std::vector<std::unique_ptr<EnvGuard>> env;
        std::vector<std::string> keys;
        for (const char* name : names) keys.push_back(std::string("TAMSOR_MQTT_") + name);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            auto it = c.env.find(names[i]);
            const char* value = it == c.env.end() ? nullptr : it->second;
            // The label lists only the variables that are set, for the failure messages.
            if (value) label += keys[i] + "=" + value + " ";
            env.push_back(std::make_unique<EnvGuard>(keys[i].c_str(), value));
        }
        auto config = read_config();
        if (!c.error.empty()) {
            ASSERT_FALSE(config) << label;
            EXPECT_EQ(config.error(), c.error) << label;
            continue;
        }
        ASSERT_TRUE(config) << label << config.error();
        EXPECT_EQ(config->broker.port, c.port) << label;
        auto expect = [&](const char* name, const std::optional<std::string>& got) {
            auto it = c.env.find(name);
            // A variable counts as set only when it is present and non-empty, since an empty value
            // must read as nothing.
            bool set = it != c.env.end() && *it->second;
            EXPECT_EQ(got, set ? std::optional<std::string>(it->second) : std::nullopt)
                << name << " " << label;
        };
        auto& a = config->broker.access;
        expect("USERNAME", a.username);
        expect("PASSWORD", a.password);
        expect("CA_FILE", a.ca_file);
        expect("CERT_FILE", a.cert_file);
        expect("KEY_FILE", a.key_file);
    }
}
