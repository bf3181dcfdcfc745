/*
 * Checks the codec's `decode`, which turns an incoming topic string and its payload into a
 * `Decoded` variant: a dispatcher request, an enroll, a service command, enable/disable, an
 * invalid message with a reason, or an ignored one. `describe` flattens every variant into a
 * single line of text, so that each row of the `kCases` table can state its expected result as a
 * plain string. The parameterized `DecodeTable` suite runs every row, comparing either the whole
 * line or only its prefix. Two standalone tests then check that a legacy origin does not borrow
 * the caller's topic buffer, and that base64 template bytes survive decoding unchanged.
 */
#include "transport/codec.hpp"

#include <gtest/gtest.h>

#include "common/base64.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace tamsor::transport {
namespace {

// V2 origins print their request id in single quotes, so an empty id still shows as `''`. Any
// origin that is not V2 is read as Legacy, and `std::get` throws `bad_variant_access` if it holds
// neither.
std::string origin_text(const Origin& origin) {
    if (auto* v2 = std::get_if<origin::V2>(&origin)) return fmt::format("v2 '{}'", v2->request_id);
    return fmt::format("legacy {}", std::get<origin::Legacy>(origin).topic);
}

// One line per Decoded value, so that tables can state the expected value as text.
std::string describe(const Decoded& d) {
    // Request, Enroll, Invalid and Service carry an origin and print it after `<-`. Enable and
    // Disable print no origin, and every other alternative falls through to "Ignored".
    if (auto* r = std::get_if<decoded::Request>(&d))
        return fmt::format("Request {} <- {}", dispatcher::to_string(r->request),
                           origin_text(r->origin));
    if (auto* r = std::get_if<decoded::Enroll>(&d))
        return fmt::format("Enroll {} <- {}", dispatcher::to_string(r->request),
                           origin_text(r->origin));
    if (auto* r = std::get_if<decoded::Invalid>(&d))
        return fmt::format("Invalid <- {}: {}", origin_text(r->origin), r->reason);
    if (auto* r = std::get_if<decoded::Service>(&d)) {
        // Any service command other than `SetLogFilter` is printed as "Status". The filter is
        // shown through `text()`, which the table expects in its normalised form: "tamsor=info,
        // tamsor::driver" comes back as "tamsor=info,tamsor::driver=trace".
        auto* filter = std::get_if<service::SetLogFilter>(&r->command);
        return fmt::format("Service {} <- {}",
                           filter ? "SetLogFilter(" + filter->filter.text() + ")" : "Status",
                           origin_text(r->origin));
    }
    if (std::holds_alternative<decoded::Enable>(d)) return "Enable";
    if (std::holds_alternative<decoded::Disable>(d)) return "Disable";
    return "Ignored";
}

// One table row: the topic and payload given to `decode`, and the `describe` line expected back.
// `payload` is an owned string because some rows build it by concatenation.
struct Case {
    std::string_view name;
    std::string_view topic;
    std::string payload;
    std::string expected;
    bool prefix_only = false;  // the JSON reader words the rest of the reason
};

// GoogleTest calls this to print a parameter in failure output. It prints only the name, since
// payloads such as "\xff{" are not printable text.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DecodeTable : public testing::TestWithParam<Case> {};

TEST_P(DecodeTable, Decodes) {
    const Case& c = GetParam();
    auto text = describe(decode(c.topic, c.payload));
    // For prefix rows only the leading fixed part of the reason is checked. The streamed `text`
    // shows the full actual line if the check fails.
    if (c.prefix_only)
        EXPECT_TRUE(text.starts_with(c.expected)) << text;
    else
        EXPECT_EQ(text, c.expected);
}

// Messages shared by several rows. The "malformed" ones end in ": ", so a prefix match also checks
// the separator, and exact rows append the reader's wording after it.
constexpr std::string_view kEnrollMust =
    "Invalid <- legacy /tamsor/enroll: enroll payload must have 'user' or 'badge'+'contract'";
constexpr std::string_view kEnrollMalformed =
    "Invalid <- legacy /tamsor/enroll: enroll payload malformed: ";
constexpr std::string_view kVerifyMust =
    "Invalid <- legacy /tamsor/verify_user: verify_user payload must have 'user' or "
    "'badge'+'contract'";
constexpr std::string_view kVerifyMalformed =
    "Invalid <- legacy /tamsor/verify_user: verify_user payload malformed: ";
constexpr std::string_view kDeleteNotInteger =
    "Invalid <- legacy /tamsor/delete/one: delete/one payload must be a non-negative integer";

// Rows are grouped by topic. Some notable expectations: the v2 topic needs a slash after
// "request", and everything after it, including further slashes and spaces, is the id. An empty or
// all-blank v2 payload means Ping. In an enroll or verify payload, a badge with a contract wins
// over a user, and a badge alone falls back to the user. The array form is [user, badge, contract]
// plus a level for verify. In delete/one, 3000 through 65535 are out of range, while 65536 and
// above are "not an integer". The v2 slot check rejects 3000 even though the message says 0..3000.
const Case kCases[] = {
    // Topics whose payload is never read.
    {"ping", "/tamsor/ping", "", "Request Ping <- legacy /tamsor/ping"},
    {"ping_not_json", "/tamsor/ping", "\xff{", "Request Ping <- legacy /tamsor/ping"},
    {"enable", "/tamsor/enable", "whatever", "Enable"},
    {"disable", "/tamsor/disable", "", "Disable"},
    {"cancel_enroll_is_disable", "/tamsor/cancel_enroll", "{}", "Disable"},
    {"delete_all", "/tamsor/delete/all", "x", "Request DeleteAll <- legacy /tamsor/delete/all"},
    {"add_data_is_reconcile", "/tamsor/add_data", R"([{"template":"AQID"}])",
     "Request Reconcile <- legacy /tamsor/add_data"},

    // Topics that are not ours.
    {"unknown_below_tamsor", "/tamsor/reboot", "", "Ignored"},
    {"outside_tamsor", "pcb-control", "buzzer/single", "Ignored"},
    {"legacy_topic_with_suffix", "/tamsor/ping/x", "", "Ignored"},
    {"legacy_topic_case", "/TAMSOR/PING", "", "Ignored"},
    {"empty_topic", "", "", "Ignored"},
    {"v2_prefix_without_slash", "/tamsor/v2/request", "", "Ignored"},
    {"v2_reply_topic", "/tamsor/v2/reply/1", "", "Ignored"},

    // v2 requests.
    {"v2_empty_payload", "/tamsor/v2/request/r-1", "", "Request Ping <- v2 'r-1'"},
    {"v2_empty_id", "/tamsor/v2/request/", R"({"command":"enroll_count"})",
     "Request EnrollCount <- v2 ''"},
    {"v2_id_kept_whole", "/tamsor/v2/request/a/b c", "  ", "Request Ping <- v2 'a/b c'"},
    {"v2_enroll_goes_to_dispatcher", "/tamsor/v2/request/7",
     R"({"command":"enroll_user","user_id":"u"})",
     R"(Request EnrollUser { user_id: "u" } <- v2 '7')"},
    // Answered by the service itself; a filter that does not parse is a malformed request.
    {"v2_status", "/tamsor/v2/request/s", R"({"command":"status"})", "Service Status <- v2 's'"},
    {"v2_set_log_filter", "/tamsor/v2/request/f",
     R"({"command":"set_log_filter","filter":"tamsor=info, tamsor::driver"})",
     "Service SetLogFilter(tamsor=info,tamsor::driver=trace) <- v2 'f'"},
    {"v2_set_log_filter_unparsable", "/tamsor/v2/request/f",
     R"({"command":"set_log_filter","filter":"tamsor::driver=loud"})",
     "Invalid <- v2 'f': unknown command or malformed payload: invalid log filter "
     "`tamsor::driver=loud`"},
    {"v2_set_log_filter_empty", "/tamsor/v2/request/f",
     R"({"command":"set_log_filter","filter":""})",
     "Invalid <- v2 'f': unknown command or malformed payload: invalid log filter ``"},
    {"v2_set_log_filter_missing", "/tamsor/v2/request/f", R"({"command":"set_log_filter"})",
     "Invalid <- v2 'f': unknown command or malformed payload: missing field `filter`"},
    {"v2_not_json", "/tamsor/v2/request/7", R"({"command":"ping"} x)",
     "Invalid <- v2 '7': payload is not valid JSON: ", true},
    {"v2_malformed", "/tamsor/v2/request/7", "null",
     "Invalid <- v2 '7': unknown command or malformed payload: ", true},
    {"v2_slot_out_of_range", "/tamsor/v2/request/7",
     R"({"command":"get_template","position":3000})",
     "Invalid <- v2 '7': slot position 3000 is out of range (must be 0..3000)"},

    // Enroll.
    {"enroll_user", "/tamsor/enroll", R"({"user":"u1"})",
     R"(Enroll EnrollUser { user_id: "u1" } <- legacy /tamsor/enroll)"},
    {"enroll_all_three_prefers_badge", "/tamsor/enroll",
     R"({"user":"u1","badge":"b1","contract":"c1"})",
     R"(Enroll EnrollByBadge { badge: "b1", contract: "c1" } <- legacy /tamsor/enroll)"},
    {"enroll_badge_without_contract_is_user", "/tamsor/enroll", R"({"user":"u1","badge":"b1"})",
     R"(Enroll EnrollUser { user_id: "u1" } <- legacy /tamsor/enroll)"},
    {"enroll_null_user_with_badge_and_extra", "/tamsor/enroll",
     R"({"user":null,"badge":"b","contract":"c","door":3})",
     R"(Enroll EnrollByBadge { badge: "b", contract: "c" } <- legacy /tamsor/enroll)"},
    {"enroll_empty_texts_count", "/tamsor/enroll", R"({"badge":"","contract":""})",
     R"(Enroll EnrollByBadge { badge: "", contract: "" } <- legacy /tamsor/enroll)"},
    {"enroll_empty_object", "/tamsor/enroll", "{}", std::string(kEnrollMust)},
    {"enroll_only_badge", "/tamsor/enroll", R"({"badge":"b"})", std::string(kEnrollMust)},
    {"enroll_only_contract", "/tamsor/enroll", R"({"contract":"c","user":null})",
     std::string(kEnrollMust)},
    {"enroll_array_user", "/tamsor/enroll", R"(["u1"])",
     R"(Enroll EnrollUser { user_id: "u1" } <- legacy /tamsor/enroll)"},
    {"enroll_array_badge", "/tamsor/enroll", R"([null,"b","c"])",
     R"(Enroll EnrollByBadge { badge: "b", contract: "c" } <- legacy /tamsor/enroll)"},
    {"enroll_empty_array", "/tamsor/enroll", "[]", std::string(kEnrollMust)},
    {"enroll_array_too_long", "/tamsor/enroll", R"(["u","b","c",null])",
     std::string(kEnrollMalformed), true},
    {"enroll_array_wrong_type", "/tamsor/enroll", "[1]", std::string(kEnrollMalformed), true},
    {"enroll_empty_payload", "/tamsor/enroll", "", std::string(kEnrollMalformed), true},
    {"enroll_text_after_value", "/tamsor/enroll", R"({"user":"u"} {})",
     std::string(kEnrollMalformed), true},
    {"enroll_user_number", "/tamsor/enroll", R"({"user":5})",
     std::string(kEnrollMalformed) + "invalid type: integer `5`, expected a string"},
    {"enroll_repeated_member", "/tamsor/enroll", R"({"user":"a","user":"b"})",
     std::string(kEnrollMalformed) + "duplicate field `user`"},
    {"enroll_plain_text", "/tamsor/enroll", R"("u1")", std::string(kEnrollMalformed), true},
    {"enroll_white_space_around", "/tamsor/enroll", " \n{\"user\":\"u\"}\t",
     R"(Enroll EnrollUser { user_id: "u" } <- legacy /tamsor/enroll)"},

    // Verify.
    {"verify_user_level", "/tamsor/verify_user", R"({"user":"u","security_level":3})",
     R"(Request VerifyUser { user_id: "u", security_level: Some(3) } <- legacy /tamsor/verify_user)"},
    {"verify_user_no_level", "/tamsor/verify_user", R"({"user":"u"})",
     R"(Request VerifyUser { user_id: "u", security_level: None } <- legacy /tamsor/verify_user)"},
    {"verify_user_null_level", "/tamsor/verify_user", R"({"user":"u","security_level":null})",
     R"(Request VerifyUser { user_id: "u", security_level: None } <- legacy /tamsor/verify_user)"},
    {"verify_badge_drops_user", "/tamsor/verify_user",
     R"({"user":"u","badge":"b","contract":"c","security_level":0})",
     R"(Request VerifyByBadge { badge: "b", contract: "c", security_level: Some(0) } <- legacy /tamsor/verify_user)"},
    {"verify_array_four", "/tamsor/verify_user", R"(["u",null,null,5])",
     R"(Request VerifyUser { user_id: "u", security_level: Some(5) } <- legacy /tamsor/verify_user)"},
    {"verify_array_five", "/tamsor/verify_user", R"(["u",null,null,5,1])",
     std::string(kVerifyMalformed), true},
    {"verify_level_256", "/tamsor/verify_user", R"({"user":"u","security_level":256})",
     std::string(kVerifyMalformed), true},
    {"verify_level_negative", "/tamsor/verify_user", R"({"user":"u","security_level":-1})",
     std::string(kVerifyMalformed), true},
    {"verify_level_fraction", "/tamsor/verify_user", R"({"user":"u","security_level":2.5})",
     std::string(kVerifyMalformed), true},
    {"verify_level_text", "/tamsor/verify_user", R"({"user":"u","security_level":"3"})",
     std::string(kVerifyMalformed), true},
    {"verify_no_person", "/tamsor/verify_user", R"({"security_level":3})",
     std::string(kVerifyMust)},
    {"verify_empty_payload", "/tamsor/verify_user", "", std::string(kVerifyMalformed), true},

    // Delete one.
    {"delete_one", "/tamsor/delete/one", "17",
     "Request DeleteByPosition(17) <- legacy /tamsor/delete/one"},
    {"delete_one_white_space", "/tamsor/delete/one", " 0\n",
     "Request DeleteByPosition(0) <- legacy /tamsor/delete/one"},
    {"delete_one_2999", "/tamsor/delete/one", "2999",
     "Request DeleteByPosition(2999) <- legacy /tamsor/delete/one"},
    {"delete_one_3000", "/tamsor/delete/one", "3000",
     "Invalid <- legacy /tamsor/delete/one: slot 3000 out of range"},
    {"delete_one_65535", "/tamsor/delete/one", "65535",
     "Invalid <- legacy /tamsor/delete/one: slot 65535 out of range"},
    {"delete_one_65536", "/tamsor/delete/one", "65536", std::string(kDeleteNotInteger)},
    {"delete_one_huge", "/tamsor/delete/one", "18446744073709551616",
     std::string(kDeleteNotInteger)},
    {"delete_one_negative", "/tamsor/delete/one", "-1", std::string(kDeleteNotInteger)},
    {"delete_one_fraction", "/tamsor/delete/one", "1.5", std::string(kDeleteNotInteger)},
    {"delete_one_exponent", "/tamsor/delete/one", "1e2", std::string(kDeleteNotInteger)},
    {"delete_one_quoted", "/tamsor/delete/one", R"("17")", std::string(kDeleteNotInteger)},
    {"delete_one_empty", "/tamsor/delete/one", "", std::string(kDeleteNotInteger)},
    {"delete_one_trailing_text", "/tamsor/delete/one", "17 18", std::string(kDeleteNotInteger)},
    {"delete_one_object", "/tamsor/delete/one", R"({"position":17})",
     std::string(kDeleteNotInteger)},
};

// Test names come from `Case::name`, so each name must be unique and made only of letters, digits
// and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Codec, DecodeTable, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Origins outlive the incoming message: a legacy origin must point at our own constant.
TEST(Codec, LegacyOriginIsTheFixedTopicText) {
    // The topic lives in a mutable string so that it can be overwritten after decoding. If the
    // origin kept a view into it, the check below would read "xxxxxxxxxxxxxx" instead of the
    // topic.
    std::string incoming = "/tamsor/enroll";
    auto d = decode(incoming, R"({"user":"u"})");
    // Same length and all 'x', so a view would keep its size but see different bytes. Example:
    // "/tamsor/enroll" is 14 characters and becomes 14 'x' characters.
    incoming.assign(incoming.size(), 'x');
    // This throws, and so fails the test, if `decode` returned anything other than an Enroll.
    const auto& origin = std::get<decoded::Enroll>(d).origin;
    EXPECT_EQ(std::get<origin::Legacy>(origin).topic, "/tamsor/enroll");
}

TEST(Codec, V2SyncRequestKeepsTemplateBytes) {
    // `TEMPLATE_SIZE` is the template size the codec accepts, so the payload is decoded as one
    // full template.
    Bytes tpl(TEMPLATE_SIZE);
    // Each byte holds its index modulo 256, so a shift, truncation or reordering of bytes shows up
    // as a mismatch.
    for (std::size_t i = 0; i < tpl.size(); ++i) tpl[i] = static_cast<std::uint8_t>(i);
    // The template is base64-encoded into the JSON "template" field, next to position 4, inside a
    // single-entry "entries" array.
    auto d = decode("/tamsor/v2/request/s", R"({"command":"sync_templates","entries":[{"position":4,"template":")" +
                                                base64::encode(tpl) + R"("}]})");
    const auto& r = std::get<decoded::Request>(d);
    // The entries must equal exactly one `SyncEntry` holding position 4 and the original bytes,
    // which checks the position and every decoded byte.
    EXPECT_EQ(std::get<dispatcher::req::SyncTemplates>(r.request).entries,
              (std::vector<dispatcher::SyncEntry>{{4, tpl}}));
}

}  // namespace
}  // namespace tamsor::transport
