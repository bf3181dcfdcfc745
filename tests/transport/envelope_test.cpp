/*
 * Tests the two-stage decoding of transport payloads. parse_envelope turns raw payload text into
 * an envelope or a NotJson error, and to_request turns that envelope into a dispatcher request or
 * a Malformed or SlotOutOfRange error. The helper run chains both stages the way a caller would.
 * It folds every failure into the local Outcome enum and renders each success with
 * dispatcher::to_string, so a single table row can state an input with its exact expected outcome
 * and text. Standalone tests then check the decoded template bytes and entry order of a sync
 * request, and the wording of syntax error messages.
 */
#include "transport/envelope.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/base64.hpp"

namespace tamsor::transport {
namespace {

// Flattens success and the three EnvelopeError kinds into one value that a table row can state;
// run maps each error kind to the outcome of the same name.
enum class Outcome { Request, NotJson, Malformed, SlotOutOfRange };

// One table row: a name, a raw payload, and the outcome and text the two decoding stages must
// produce for it.
struct Case {
    // Serves both as the printed label and as the generated test name, so each row needs a
    // distinct name made of characters gtest allows in test names.
    std::string_view name;
    std::string payload;
    Outcome outcome;
    // The request's debug text, or the error's message.
    std::string text;
    // Only the fixed prefix is ours where the JSON reader words the rest.
    bool prefix_only = false;
};

// Makes a failing parameter print as its row name instead of its raw payload, which for sync rows
// runs to hundreds of base64 characters.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Fixed prefixes the envelope code puts before a reader's message. Rows that set prefix_only
// compare only against these prefixes, or against a prefix plus the first words of the reason.
constexpr std::string_view kNotJson = "payload is not valid JSON: ";
constexpr std::string_view kMalformed = "unknown command or malformed payload: ";

// Builds a complete Malformed message; for example, malformed("missing field `on`") yields the
// fixed prefix immediately followed by that reason.
std::string malformed(std::string_view rest) { return std::string(kMalformed) + std::string(rest); }

// A template of `size` bytes in base64; the module's own size unless said otherwise.
std::string b64(std::size_t size = TEMPLATE_SIZE, std::uint8_t fill = 0) {
    // Encodes `size` copies of `fill`. With the defaults the decoded template passes the size
    // check exactly, while sizes such as 497 or 499 exercise the rejection path.
    return base64::encode(Bytes(size, fill));
}

// A sync_templates payload with one entry at slot 4, which is in range, so the decoded template's
// length alone decides whether the row passes.
std::string sync_one(std::size_t size) {
    return R"({"command":"sync_templates","entries":[{"position":4,"template":")" + b64(size) +
           R"("}]})";
}

// The exact message sync_one(size) must produce for a wrong size; for example, wrong_size(10)
// names slot 4 and the 10 bytes received, then states the required 498.
std::string wrong_size(std::size_t size) {
    return malformed("sync entry at slot 4: template is " + std::to_string(size) +
                     " bytes, a template is 498 bytes");
}

// What a single run produced, in the same shape as the expected part of a Case so the two can be
// compared directly.
struct Result {
    Outcome outcome;
    std::string text;
};

// Chains both stages. When parse_envelope fails, its error is rewrapped as an expected of Request,
// so failures from either stage are classified by the same code below.
Result run(std::string_view payload) {
    auto envelope = parse_envelope(payload);
    // to_request consumes the envelope, which is why the value is moved out of the expected.
    auto request = envelope ? to_request(std::move(*envelope))
                            : std::expected<dispatcher::Request, EnvelopeError>(
                                  std::unexpected(envelope.error()));
    if (request) return {Outcome::Request, dispatcher::to_string(*request)};
    const auto& e = request.error();
    // Any kind other than NotJson and Malformed is counted as SlotOutOfRange.
    Outcome o = e.kind == EnvelopeError::Kind::NotJson     ? Outcome::NotJson
                : e.kind == EnvelopeError::Kind::Malformed ? Outcome::Malformed
                                                           : Outcome::SlotOutOfRange;
    // message() gives the whole text, fixed prefix included, which is exactly what the rows
    // compare against.
    return {o, e.message()};
}

// An empty fixture; it exists only so TEST_P can take Case rows as parameters.
class EnvelopeTable : public testing::TestWithParam<Case> {};

TEST_P(EnvelopeTable, DecodesOrRejects) {
    const Case& c = GetParam();
    auto r = run(c.payload);
    // On an outcome mismatch the actual text is streamed, showing which message the wrong path
    // produced.
    EXPECT_EQ(r.outcome, c.outcome) << r.text;
    // A prefix_only row passes if the text merely starts with the expected string, so its expected
    // text may stop partway through a reader message, as in null_literal.
    if (c.prefix_only)
        EXPECT_TRUE(r.text.starts_with(c.text)) << r.text;
    else
        EXPECT_EQ(r.text, c.text);
}

// Rows are grouped by layer, and several pin subtle rules. An empty or whitespace-only payload
// (space, tab, CR, LF, form feed, but not vertical tab) is a ping, yet a form feed after a JSON
// value is a syntax error. Repeated members are refused at any depth, even unknown ones; otherwise
// unknown members are ignored. Positions 0..2999 pass, 3000..65535 fail as SlotOutOfRange, and
// 70000 or -1 are Malformed. In sync_templates the first bad entry in order decides the error.
// Base64 must be padded and use the standard alphabet.
const Case kCases[] = {
    // Ping without JSON.
    {"empty_is_ping", "", Outcome::Request, "Ping"},
    {"white_space_is_ping", " \t\r\n\f  \n", Outcome::Request, "Ping"},
    {"vertical_tab_is_not_white_space", "\v", Outcome::NotJson, std::string(kNotJson), true},
    {"null_literal", "null", Outcome::Malformed, malformed("invalid type: null"), true},
    {"number", "5", Outcome::Malformed, std::string(kMalformed), true},
    {"array", R"(["ping"])", Outcome::Malformed, std::string(kMalformed), true},

    // Syntax and end of input.
    {"text_after_value", R"({"command":"ping"} x)", Outcome::NotJson, std::string(kNotJson), true},
    {"second_value", R"({"command":"ping"}{})", Outcome::NotJson, std::string(kNotJson), true},
    {"json_white_space_after_value", "{\"command\":\"ping\"}\r\n\t ", Outcome::Request, "Ping"},
    {"form_feed_after_value", "{\"command\":\"ping\"}\f", Outcome::NotJson,
     std::string(kNotJson), true},
    {"cut_short", R"({"command":"pi)", Outcome::NotJson, std::string(kNotJson), true},
    {"open_brace", "{", Outcome::NotJson, std::string(kNotJson), true},
    {"invalid_utf8_in_text", "{\"command\":\"p\xff\"}", Outcome::NotJson,
     std::string(kNotJson), true},

    // Envelope shape.
    {"no_command", "{}", Outcome::Malformed, malformed("missing field `command`")},
    {"command_not_text", R"({"command":1})", Outcome::Malformed,
     malformed("invalid type: integer `1`, expected a string")},
    {"unknown_command", R"({"command":"reboot"})", Outcome::Malformed,
     malformed("unknown variant `reboot`"), true},
    {"command_case_matters", R"({"command":"Ping"})", Outcome::Malformed,
     malformed("unknown variant `Ping`"), true},
    {"repeated_command", R"({"command":"ping","command":"ping"})", Outcome::Malformed,
     malformed("duplicate field `command`")},
    {"repeated_unknown_member", R"({"command":"ping","x":1,"x":2})", Outcome::Malformed,
     malformed("duplicate field `x`")},
    {"repeated_nested_member", R"({"command":"ping","x":{"a":1,"a":1}})", Outcome::Malformed,
     malformed("duplicate field `a`")},

    // Every command.
    {"ping", R"({"command":"ping"})", Outcome::Request, "Ping"},
    {"enroll_count", R"({"command":"enroll_count"})", Outcome::Request, "EnrollCount"},
    {"enroll_count_extra_member", R"({"command":"enroll_count","position":"x"})",
     Outcome::Request, "EnrollCount"},
    {"set_led_on", R"({"command":"set_led","on":true})", Outcome::Request,
     "SetLed { on: true }"},
    {"set_led_off", R"({"on":false,"command":"set_led"})", Outcome::Request,
     "SetLed { on: false }"},
    {"set_led_missing", R"({"command":"set_led"})", Outcome::Malformed,
     malformed("missing field `on`")},
    {"set_led_null", R"({"command":"set_led","on":null})", Outcome::Malformed,
     malformed("invalid type: null, expected a boolean")},
    {"set_led_number", R"({"command":"set_led","on":1})", Outcome::Malformed,
     malformed("invalid type: integer `1`, expected a boolean")},
    {"find_free_slot", R"({"command":"find_free_slot"})", Outcome::Request, "FindFreeSlot"},
    {"delete_by_position", R"({"command":"delete_by_position","position":2999})",
     Outcome::Request, "DeleteByPosition(2999)"},
    {"delete_by_position_zero", R"({"command":"delete_by_position","position":0})",
     Outcome::Request, "DeleteByPosition(0)"},
    {"delete_by_position_3000", R"({"command":"delete_by_position","position":3000})",
     Outcome::SlotOutOfRange, "slot position 3000 is out of range (must be 0..3000)"},
    {"delete_by_position_65535", R"({"command":"delete_by_position","position":65535})",
     Outcome::SlotOutOfRange, "slot position 65535 is out of range (must be 0..3000)"},
    {"delete_by_position_70000", R"({"command":"delete_by_position","position":70000})",
     Outcome::Malformed, malformed("invalid value: integer `70000`"), true},
    {"delete_by_position_negative", R"({"command":"delete_by_position","position":-1})",
     Outcome::Malformed, malformed("invalid value: integer `-1`"), true},
    {"delete_by_position_fraction", R"({"command":"delete_by_position","position":1.0})",
     Outcome::Malformed, malformed("invalid type: floating point"), true},
    {"delete_by_position_quoted", R"({"command":"delete_by_position","position":"5"})",
     Outcome::Malformed, malformed("invalid type: string \"5\""), true},
    {"delete_by_position_missing", R"({"command":"delete_by_position"})", Outcome::Malformed,
     malformed("missing field `position`")},
    {"delete_by_user", R"({"command":"delete_by_user","user_id":"u-1"})", Outcome::Request,
     R"(DeleteByUser("u-1"))"},
    {"delete_by_user_number", R"({"command":"delete_by_user","user_id":7})", Outcome::Malformed,
     std::string(kMalformed), true},
    {"delete_all", R"({"command":"delete_all"})", Outcome::Request, "DeleteAll"},
    {"enroll_user", R"({"command":"enroll_user","user_id":""})", Outcome::Request,
     R"(EnrollUser { user_id: "" })"},
    {"enroll_user_null", R"({"command":"enroll_user","user_id":null})", Outcome::Malformed,
     malformed("invalid type: null, expected a string")},
    {"enroll_by_badge", R"({"command":"enroll_by_badge","badge":"b1","contract":"c1"})",
     Outcome::Request, R"(EnrollByBadge { badge: "b1", contract: "c1" })"},
    {"enroll_by_badge_no_contract", R"({"command":"enroll_by_badge","badge":"b1"})",
     Outcome::Malformed, malformed("missing field `contract`")},
    {"set_security_level", R"({"command":"set_security_level","level":255})", Outcome::Request,
     "SetSecurityLevel { level: 255 }"},
    {"set_security_level_256", R"({"command":"set_security_level","level":256})",
     Outcome::Malformed, malformed("invalid value: integer `256`"), true},
    {"identify_once", R"({"command":"identify_once"})", Outcome::Request,
     "IdentifyOnce { security_level: None }"},
    {"identify_once_null_level", R"({"command":"identify_once","security_level":null})",
     Outcome::Request, "IdentifyOnce { security_level: None }"},
    {"identify_once_level", R"({"command":"identify_once","security_level":0})",
     Outcome::Request, "IdentifyOnce { security_level: Some(0) }"},
    {"identify_once_level_text", R"({"command":"identify_once","security_level":"3"})",
     Outcome::Malformed, std::string(kMalformed), true},
    {"verify_user", R"({"command":"verify_user","user_id":"u","security_level":4})",
     Outcome::Request, R"(VerifyUser { user_id: "u", security_level: Some(4) })"},
    {"verify_user_no_level", R"({"command":"verify_user","user_id":"u"})", Outcome::Request,
     R"(VerifyUser { user_id: "u", security_level: None })"},
    {"verify_user_no_user", R"({"command":"verify_user","security_level":4})",
     Outcome::Malformed, malformed("missing field `user_id`")},
    {"verify_by_badge",
     R"({"command":"verify_by_badge","badge":"b","contract":"c","security_level":null})",
     Outcome::Request, R"(VerifyByBadge { badge: "b", contract: "c", security_level: None })"},
    {"verify_by_badge_level", R"({"command":"verify_by_badge","badge":"b","contract":"c","security_level":2})",
     Outcome::Request, R"(VerifyByBadge { badge: "b", contract: "c", security_level: Some(2) })"},
    {"verify_last_capture", R"({"command":"verify_last_capture","user_id":"u"})",
     Outcome::Request, R"(VerifyLastCapture { user_id: "u", security_level: None })"},
    {"verify_last_capture_level_256",
     R"({"command":"verify_last_capture","user_id":"u","security_level":256})",
     Outcome::Malformed, std::string(kMalformed), true},
    {"get_template", R"({"command":"get_template","position":17})", Outcome::Request,
     "GetTemplate { position: 17 }"},
    {"get_template_3000", R"({"command":"get_template","position":3000})",
     Outcome::SlotOutOfRange, "slot position 3000 is out of range (must be 0..3000)"},
    {"sync_from_storage", R"({"command":"sync_from_storage"})", Outcome::Request,
     "SyncFromStorage"},
    {"reconcile", R"({"command":"reconcile"})", Outcome::Request, "Reconcile"},

    // sync_templates.
    {"sync_empty", R"({"command":"sync_templates","entries":[]})", Outcome::Request,
     "SyncTemplates { entries: [] }"},
    {"sync_two",
     R"({"command":"sync_templates","entries":[{"position":1,"template":")" + b64() +
         R"(","x":0},{"template":")" + b64() + R"(","position":2999}]})",
     Outcome::Request,
     "SyncTemplates { entries: [SyncEntry { position: 1, template: <498 bytes> }, "
     "SyncEntry { position: 2999, template: <498 bytes> }] }"},
    {"sync_bad_base64_before_bad_slot",
     R"({"command":"sync_templates","entries":[{"position":5,"template":"AQI"},{"position":3000,"template":"AQID"}]})",
     Outcome::Malformed, malformed("sync entry at slot 5: base64 decode failed: "), true},
    {"sync_bad_slot_before_bad_base64",
     R"({"command":"sync_templates","entries":[{"position":3000,"template":"AQI"},{"position":5,"template":"AQI"}]})",
     Outcome::SlotOutOfRange, "slot position 3000 is out of range (must be 0..3000)"},
    {"sync_bad_slot_later",
     R"({"command":"sync_templates","entries":[{"position":1,"template":")" + b64() +
         R"("},{"position":4000,"template":"AQID"}]})",
     Outcome::SlotOutOfRange, "slot position 4000 is out of range (must be 0..3000)"},
    {"sync_padding_required", R"({"command":"sync_templates","entries":[{"position":9,"template":"AQ"}]})",
     Outcome::Malformed, malformed("sync entry at slot 9: base64 decode failed: "), true},
    {"sync_url_alphabet", R"({"command":"sync_templates","entries":[{"position":9,"template":"-_-_"}]})",
     Outcome::Malformed, malformed("sync entry at slot 9: base64 decode failed: "), true},
    {"sync_user_id",
     R"({"command":"sync_templates","entries":[{"position":1,"template":")" + b64() +
         R"(","user_id":"u-1"}]})",
     Outcome::Request,
     R"(SyncTemplates { entries: [SyncEntry { position: 1, template: <498 bytes>, user_id: "u-1" }] })"},
    {"sync_user_id_null",
     R"({"command":"sync_templates","entries":[{"position":1,"template":")" + b64() +
         R"(","user_id":null}]})",
     Outcome::Request, "SyncTemplates { entries: [SyncEntry { position: 1, template: <498 bytes> }] }"},
    {"sync_user_id_number",
     R"({"command":"sync_templates","entries":[{"position":1,"template":"AQID","user_id":7}]})",
     Outcome::Malformed, malformed("invalid type: integer `7`, expected a string")},
    {"sync_user_id_empty",
     R"({"command":"sync_templates","entries":[{"position":1,"template":"AQID","user_id":""}]})",
     Outcome::Malformed, malformed("invalid value: empty string, expected a non-empty user id")},
    // A template is the module's size exactly: anything else would leave the module reading
    // our next commands as the rest of its data, or spill bytes into them.
    {"sync_size_0", sync_one(0), Outcome::Malformed, wrong_size(0)},
    {"sync_size_10", sync_one(10), Outcome::Malformed, wrong_size(10)},
    {"sync_size_497", sync_one(497), Outcome::Malformed, wrong_size(497)},
    {"sync_size_499", sync_one(499), Outcome::Malformed, wrong_size(499)},
    {"sync_size_600", sync_one(600), Outcome::Malformed, wrong_size(600)},
    {"sync_size_498", sync_one(498), Outcome::Request,
     "SyncTemplates { entries: [SyncEntry { position: 4, template: <498 bytes> }] }"},
    {"sync_no_entries", R"({"command":"sync_templates"})", Outcome::Malformed,
     malformed("missing field `entries`")},
    {"sync_entries_null", R"({"command":"sync_templates","entries":null})", Outcome::Malformed,
     malformed("invalid type: null, expected a sequence")},
    {"sync_entry_not_object", R"({"command":"sync_templates","entries":[1]})",
     Outcome::Malformed, malformed("invalid type: integer `1`"), true},
    {"sync_entry_no_template", R"({"command":"sync_templates","entries":[{"position":1}]})",
     Outcome::Malformed, malformed("missing field `template`")},
    {"sync_entry_position_70000",
     R"({"command":"sync_templates","entries":[{"position":70000,"template":"AQID"}]})",
     Outcome::Malformed, malformed("invalid value: integer `70000`"), true},
    {"sync_entry_repeated_member",
     R"({"command":"sync_templates","entries":[{"position":1,"position":2,"template":"AQID"}]})",
     Outcome::Malformed, malformed("duplicate field `position`")},

    // Values quoted in an error are cut: a template never reaches a log line whole.
    {"long_value_of_wrong_type",
     R"({"command":"sync_templates","entries":")" + std::string(600, 'Q') + R"("})",
     Outcome::Malformed,
     malformed("invalid type: string \"" + std::string(32, 'Q') + "…\", expected a sequence")},
    {"long_unknown_command", R"({"command":")" + std::string(100, 'z') + R"("})",
     Outcome::Malformed, malformed("unknown variant `" + std::string(32, 'z') + "…`"), true},
    {"long_repeated_member",
     R"({"command":"ping",")" + std::string(40, 'k') + R"(":1,")" + std::string(40, 'k') + R"(":2})",
     Outcome::Malformed, malformed("duplicate field `" + std::string(32, 'k') + "…`")},
};

// The name generator reuses each row's name, so a duplicate or disallowed name makes the suite
// fail to instantiate rather than run.
INSTANTIATE_TEST_SUITE_P(Envelope, EnvelopeTable, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Checks what the debug text cannot show. The decoded bytes themselves must match, using a
// different fill per entry. Entries keep their payload order instead of being sorted by position,
// so 7 stays before 3. An optional user_id appears only on the entry that carried one.
TEST(Envelope, SyncEntriesCarryDecodedBytesInOrder) {
    auto envelope = parse_envelope(R"({"command":"sync_templates","entries":[{"position":7,"template":")" +
                                   b64(TEMPLATE_SIZE, 0xFF) + R"("},{"position":3,"template":")" +
                                   b64(TEMPLATE_SIZE, 3) + R"(","user_id":"u-3"}]})");
    // ASSERT rather than EXPECT, so the test stops before dereferencing a failed expected.
    ASSERT_TRUE(envelope);
    auto request = to_request(std::move(*envelope));
    ASSERT_TRUE(request);
    // std::get throws if the payload decoded to a different command, and gtest reports the
    // exception as a failure.
    const auto& sync = std::get<dispatcher::req::SyncTemplates>(*request);
    ASSERT_EQ(sync.entries.size(), 2u);
    // The first entry is built without a user id, matching the absent user_id member in its JSON.
    EXPECT_EQ(sync.entries[0], (dispatcher::SyncEntry{7, Bytes(TEMPLATE_SIZE, 0xFF)}));
    EXPECT_EQ(sync.entries[1], (dispatcher::SyncEntry{3, Bytes(TEMPLATE_SIZE, 3), "u-3"}));
}

// A syntax error at the end of a 600-character string. The message's last-read excerpt must hold
// the opening quote, 31 Qs and an ellipsis, which is 32 characters of token in all.
TEST(Envelope, SyntaxErrorQuotesAtMostTheLimitOfTheToken) {
    auto e = parse_envelope(R"({"command":"sync_templates","entries":[{"position":1,"template":")" +
                            std::string(600, 'Q') + "\x01\"}]}");
    ASSERT_FALSE(e);
    const std::string text = e.error().message();
    EXPECT_NE(text.find("last read: '\"" + std::string(31, 'Q') + "…'"), std::string::npos) << text;
    // Checked separately because the excerpt match alone would not prove that a longer run of the
    // token is absent from the rest of the message.
    EXPECT_EQ(text.find(std::string(32, 'Q')), std::string::npos) << text;
}

TEST(Envelope, SyntaxErrorDescriptionNamesTheSpot) {
    auto e = parse_envelope("{\"command\":\"ping\"}\n  x");
    ASSERT_FALSE(e);
    // Only the line is checked, leaving the rest of the reader's wording free.
    EXPECT_NE(e.error().message().find("line 2"), std::string::npos) << e.error().message();
}

}  // namespace
}  // namespace tamsor::transport
