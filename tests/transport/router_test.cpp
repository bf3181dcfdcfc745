/*
 * Tests how the transport router turns dispatcher outcomes and events into publications, each a
 * topic plus payload text. route_reply chooses by the request's origin. Each v2 row expects
 * exactly one JSON reply on the topic named by its request id. Legacy topics have their own fixed
 * success and error topics, sometimes followed by a buzzer command on pcb-control, and some get no
 * answer at all. route_event fans each event out to legacy and v2 event topics. Further tests pin
 * the status, log filter and state payloads byte for byte, give every error kind its wire code,
 * and check that origins produced by decode route back to the right topic.
 */
#include "transport/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tamsor::transport {

// Defined in the transport namespace, outside the anonymous one, so lookup by argument type finds
// it when gtest prints Publication values in failure messages.
void PrintTo(const Publication& p, std::ostream* os) {
    *os << "{" << p.topic << " <- '" << p.payload << "'}";
}

namespace {

namespace resp = dispatcher::resp;
namespace err = dispatcher::err;
namespace ev = dispatcher::ev;
using dispatcher::DispatcherError;
using dispatcher::DispatchResult;
using Pubs = std::vector<Publication>;

// Wraps an error as a failed DispatchResult, so table rows can hold successes and failures in the
// same field.
DispatchResult fail(DispatcherError e) { return std::unexpected(std::move(e)); }

// A v2 origin. Its id becomes the last segment of the reply topic, and the v2_empty_id row shows
// an empty id yields a topic ending in a slash.
Origin v2(std::string id) { return origin::V2{std::move(id)}; }
// A legacy origin naming the topic the request arrived on; route_reply selects legacy behaviour
// from this topic.
Origin legacy(std::string_view topic) { return origin::Legacy{topic}; }

struct ReplyCase {
    std::string_view name;
    Origin origin;
    DispatchResult result;
    // The publications route_reply must emit, in order; an empty list means the router sends
    // nothing for that origin and outcome.
    Pubs expected;
};

// Prints only the row name for a failing parameter.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ReplyTable : public testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyTable, Routes) {
    const auto& c = GetParam();
    // The whole vector is compared, so both count and order matter; for example, an enroll error
    // must come before its buzzer command.
    EXPECT_EQ(route_reply(c.origin, c.result), c.expected);
}

// The buzzer command that follows each legacy enroll error, whereas enroll success is followed by
// buzzer/triple.
const Publication kDouble{"pcb-control", "buzzer/double"};

// Rows pin exact bytes. v2 success wraps results as ok plus result with a leading kind, and v2
// errors carry code and message with user text escaped. A device NACK also names its kind, without
// the value. Legacy error objects list members in sorted key order, unlike v2 results. Enroll
// errors without a dedicated legacy code fall back to enroll-error with the error's message.
// Legacy ping answers only Pong. The template row expects the standard base64 alphabet with
// padding.
const ReplyCase kReplies[] = {
    // v2 successes, one per response kind.
    {"v2_pong", v2("r1"), resp::Pong{},
     {{"/tamsor/v2/reply/r1", R"({"ok":true,"result":{"kind":"pong"}})"}}},
    {"v2_ok", v2("r1"), resp::Ok{}, {{"/tamsor/v2/reply/r1", R"({"ok":true,"result":{"kind":"ok"}})"}}},
    {"v2_enroll_count", v2("r1"), resp::EnrollCount{4294967295u},
     {{"/tamsor/v2/reply/r1",
       R"({"ok":true,"result":{"kind":"enroll_count","count":4294967295}})"}}},
    {"v2_free_slot_none", v2("r1"), resp::FreeSlot{},
     {{"/tamsor/v2/reply/r1", R"({"ok":true,"result":{"kind":"free_slot","position":null}})"}}},
    {"v2_free_slot", v2("r1"), resp::FreeSlot{0},
     {{"/tamsor/v2/reply/r1", R"({"ok":true,"result":{"kind":"free_slot","position":0}})"}}},
    {"v2_enrolled_at", v2("r1"), resp::EnrolledAt{12},
     {{"/tamsor/v2/reply/r1", R"({"ok":true,"result":{"kind":"enrolled_at","position":12}})"}}},
    {"v2_identified", v2("r1"), resp::Identified{"u\"1", 9},
     {{"/tamsor/v2/reply/r1",
       R"({"ok":true,"result":{"kind":"identified","user_id":"u\"1","position":9}})"}}},
    {"v2_unidentified", v2("r1"), resp::Unidentified{},
     {{"/tamsor/v2/reply/r1", R"({"ok":true,"result":{"kind":"unidentified"}})"}}},
    {"v2_verified", v2("r1"), resp::Verified{},
     {{"/tamsor/v2/reply/r1", R"({"ok":true,"result":{"kind":"verified"}})"}}},
    {"v2_sync_complete_failed", v2("r1"), resp::SyncComplete{3, {7}},
     {{"/tamsor/v2/reply/r1",
       R"({"ok":true,"result":{"kind":"sync_complete","total":3,"failed":[7]}})"}}},
    {"v2_sync_complete_none_failed", v2("r1"), resp::SyncComplete{2, {}},
     {{"/tamsor/v2/reply/r1",
       R"({"ok":true,"result":{"kind":"sync_complete","total":2,"failed":[]}})"}}},
    {"v2_template", v2("r1"), resp::Template{5, Bytes{0xFB, 0xFF, 0x00, 0x01}},
     {{"/tamsor/v2/reply/r1",
       R"({"ok":true,"result":{"kind":"template","position":5,"template_b64":"+/8AAQ=="}})"}}},
    {"v2_empty_id", v2(""), resp::Pong{},
     {{"/tamsor/v2/reply/", R"({"ok":true,"result":{"kind":"pong"}})"}}},

    // v2 errors.
    {"v2_capture_timeout", v2("r2"), fail(err::CaptureTimeout{}),
     {{"/tamsor/v2/reply/r2",
       R"({"ok":false,"error":{"code":"capture-timeout","message":"timed out waiting for finger press"}})"}}},
    {"v2_dispatcher_shutdown", v2("r2"), fail(err::DispatcherShutdown{}),
     {{"/tamsor/v2/reply/r2",
       R"({"ok":false,"error":{"code":"dispatcher-shutdown","message":"dispatcher shut down"}})"}}},
    {"v2_error_text_escaped", v2("r2"), fail(err::DuplicateFingerprint{3, "a\"b"}),
     {{"/tamsor/v2/reply/r2",
       R"j({"ok":false,"error":{"code":"duplicate-fingerprint","message":"finger is already enrolled at slot 3 (existing user: Some(\"a\\\"b\"))"}})j"}}},

    // A refusal of the module carries its name: an empty slot is told apart by it. Other
    // device failures have none.
    {"v2_device_nack_named", v2("r2"),
     fail(err::DeviceError{{driver::DriverError::Nack{protocol::Command::GetTemplate,
                                                      {protocol::NackError::Kind::IsNotUsed}}}}),
     {{"/tamsor/v2/reply/r2",
       R"({"ok":false,"error":{"code":"device-error","message":"driver: device NACK for GetTemplate: IsNotUsed","nack":"IsNotUsed"}})"}}},
    {"v2_device_nack_with_value", v2("r2"),
     fail(err::DeviceError{{driver::DriverError::Nack{protocol::Command::Enroll1,
                                                      {protocol::NackError::Kind::DuplicatedId, 4}}}}),
     {{"/tamsor/v2/reply/r2",
       R"j({"ok":false,"error":{"code":"device-error","message":"driver: device NACK for Enroll1: DuplicatedId(4)","nack":"DuplicatedId"}})j"}}},
    {"v2_device_timeout_unnamed", v2("r2"), fail(err::DeviceError{{driver::DriverError::Timeout{}}}),
     {{"/tamsor/v2/reply/r2",
       R"({"ok":false,"error":{"code":"device-error","message":"driver: driver operation timed out"}})"}}},

    // Legacy ping.
    {"ping_pong", legacy(topics::PING), resp::Pong{}, {{"/tamsor/connected", ""}}},
    {"ping_other_response", legacy(topics::PING), resp::Ok{}, {}},
    {"ping_error", legacy(topics::PING), fail(err::DispatcherShutdown{}), {}},

    // Legacy enroll.
    {"enroll_success", legacy(topics::ENROLL), resp::EnrolledAt{12},
     {{"/tamsor/enroll/success", R"({"ok":true})"}, {"pcb-control", "buzzer/triple"}}},
    {"enroll_other_response", legacy(topics::ENROLL), resp::Ok{}, {}},
    {"enroll_no_free_slot", legacy(topics::ENROLL), fail(err::NoFreeSlot{}),
     {{"/tamsor/enroll/step/error",
       R"j({"code":"no-free-slot","message":"device has no free slots (all 3000 occupied)"})j"},
      kDouble}},
    {"enroll_user_already_enrolled", legacy(topics::ENROLL), fail(err::UserAlreadyEnrolled{}),
     {{"/tamsor/enroll/step/error",
       R"({"code":"user-already-enrolled","message":"user is already enrolled"})"},
      kDouble}},
    {"enroll_timeout", legacy(topics::ENROLL), fail(err::EnrollTimeout{2, "release"}),
     {{"/tamsor/enroll/step/error",
       R"({"code":"enroll-timeout","condition":"release","message":"enrollment step 2 timed out waiting for release","step":2})"},
      kDouble}},
    {"enroll_bad_finger", legacy(topics::ENROLL), fail(err::BadFinger{5}),
     {{"/tamsor/enroll/step/error",
       R"({"attempts":5,"code":"bad-finger","message":"image quality too poor after 5 attempts"})"},
      kDouble}},
    {"enroll_failed", legacy(topics::ENROLL), fail(err::EnrollFailed{3}),
     {{"/tamsor/enroll/step/error",
       R"({"code":"enroll-failed","message":"device reported enroll-failed on step 3","step":3})"},
      kDouble}},
    {"enroll_duplicate_unknown_owner", legacy(topics::ENROLL),
     fail(err::DuplicateFingerprint{7, std::nullopt}),
     {{"/tamsor/enroll/step/error",
       R"j({"code":"duplicate-fingerprint","existing_user":null,"message":"finger is already enrolled at slot 7 (existing user: None)","position":7})j"},
      kDouble}},
    {"enroll_duplicate_known_owner", legacy(topics::ENROLL),
     fail(err::DuplicateFingerprint{7, "u1"}),
     {{"/tamsor/enroll/step/error",
       R"j({"code":"duplicate-fingerprint","existing_user":"u1","message":"finger is already enrolled at slot 7 (existing user: Some(\"u1\"))","position":7})j"},
      kDouble}},
    {"enroll_storage_error_catch_all", legacy(topics::ENROLL),
     fail(err::StorageError{{storage::EnrollmentStoreError::SlotOccupied{4}}}),
     {{"/tamsor/enroll/step/error",
       R"({"code":"enroll-error","message":"storage: slot 4 is already occupied"})"},
      kDouble}},
    {"enroll_capture_timeout_catch_all", legacy(topics::ENROLL), fail(err::CaptureTimeout{}),
     {{"/tamsor/enroll/step/error",
       R"({"code":"enroll-error","message":"timed out waiting for finger press"})"},
      kDouble}},

    // Legacy add_data, delete all, delete one.
    {"add_data_success", legacy(topics::ADD_DATA), resp::SyncComplete{3, {1}},
     {{"/tamsor/data_sync/success", R"({"ok":true})"}}},
    {"add_data_error", legacy(topics::ADD_DATA), fail(err::AlreadySyncing{}), {}},
    {"delete_all_success", legacy(topics::DELETE_ALL), resp::Ok{},
     {{"/tamsor/delete/all/success", R"({"delete_all":true})"}}},
    {"delete_all_error", legacy(topics::DELETE_ALL), fail(err::NotEnrolled{}),
     {{"/tamsor/delete/all/error", "unknown user or position"}}},
    {"delete_one_success", legacy(topics::DELETE_ONE), resp::Ok{},
     {{"/tamsor/delete/one/success", ""}}},
    {"delete_one_error_bare_text", legacy(topics::DELETE_ONE),
     fail(err::DeviceError{{driver::DriverError::Timeout{}}}),
     {{"/tamsor/delete/one/error", "driver: driver operation timed out"}}},

    // No answer from the router.
    {"verify_user_success", legacy(topics::VERIFY_USER), resp::Verified{}, {}},
    {"verify_user_error", legacy(topics::VERIFY_USER), fail(err::VerifyFailed{}), {}},
    {"enable_topic", legacy(topics::ENABLE), resp::Identified{"u", 1}, {}},
};

// Row names become test names here, so they must stay unique within kReplies.
INSTANTIATE_TEST_SUITE_P(Router, ReplyTable, testing::ValuesIn(kReplies),
                         [](const auto& info) { return std::string(info.param.name); });

// Only a v2 origin has a reply topic for a decode failure; a legacy origin gets an empty list. The
// reason is embedded as a JSON string, so its inner quotes come back escaped.
TEST(Router, InvalidRequestReplyOnlyForV2) {
    EXPECT_EQ(invalid_request_reply(v2("x"), "payload is not valid JSON: \"quoted\""),
              (Pubs{{"/tamsor/v2/reply/x",
                     R"({"ok":false,"error":{"code":"invalid-request","message":"payload is not valid JSON: \"quoted\""}})"}}));
    EXPECT_EQ(invalid_request_reply(legacy(topics::ENROLL), "enroll payload malformed: x"), Pubs{});
}

// The service's own replies and the retained state, byte for byte: operators' scripts read them
// by member order as well as by name.
TEST(Router, ServiceRepliesAndStatePayloads) {
    // Every optional member is given a value, so each one is written in full; `silent` then clears
    // the ones that can be unknown.
    StatusReport full;
    full.version = "0.1.0";
    full.mode = "vamo";
    full.uptime_s = 86400;
    full.module = {"/dev/ttyUSB0", 115200, 1234, 3000, 4};
    full.couchdb = {true, 7};
    full.sync = {true, 12, 40};
    full.transport_errors = 2;
    full.session = "identify";
    full.retained_ignored = 3;
    StatusReport silent = full;  // neither the module nor CouchDB answered in time
    // A cleared enrolled count must be written as null rather than dropped, keeping the module
    // object's member list fixed.
    silent.module.enrolled.reset();
    silent.couchdb = {false, std::nullopt};
    // A default sync state is written as not uploading with zero done and total, not as null.
    silent.sync = {};
    // Pairs of a produced and an expected publication. state_payload yields only the payload, so
    // the state rows set the topic themselves; its optional fourth argument adds a reason member
    // after mode.
    const std::pair<Publication, Publication> cases[] = {
        {status_reply(origin::V2{"s1"}, full),
         {"/tamsor/v2/reply/s1",
          R"({"ok":true,"result":{"kind":"status","version":"0.1.0","mode":"vamo","uptime_s":86400,)"
          R"("module":{"port":"/dev/ttyUSB0","baud":115200,"enrolled":1234,"capacity":3000,"security_level":4},)"
          R"("couchdb":{"reachable":true,"latency_ms":7},"sync":{"uploading":true,"done":12,"total":40},)"
          R"("transport_errors":2,"session":"identify","retained_ignored":3}})"}},
        {status_reply(origin::V2{"s2"}, silent),
         {"/tamsor/v2/reply/s2",
          R"({"ok":true,"result":{"kind":"status","version":"0.1.0","mode":"vamo","uptime_s":86400,)"
          R"("module":{"port":"/dev/ttyUSB0","baud":115200,"enrolled":null,"capacity":3000,"security_level":4},)"
          R"("couchdb":{"reachable":false,"latency_ms":null},"sync":{"uploading":false,"done":0,"total":0},)"
          R"("transport_errors":2,"session":"identify","retained_ignored":3}})"}},
        {log_filter_reply(origin::V2{"f"}, "zelvo_tamsor=info,tamsor=info"),
         {"/tamsor/v2/reply/f",
          R"({"ok":true,"result":{"kind":"log_filter","previous":"zelvo_tamsor=info,tamsor=info"}})"}},
        {{"/tamsor/v2/state", state_payload("online", "0.1.0", "normal")},
         {"/tamsor/v2/state", R"({"state":"online","version":"0.1.0","mode":"normal"})"}},
        {{"/tamsor/v2/state", state_payload("offline", "0.1.0", "vamo", "MQTT \"x\" lost")},
         {"/tamsor/v2/state",
          R"({"state":"offline","version":"0.1.0","mode":"vamo","reason":"MQTT \"x\" lost"})"}},
    };
    // Each pair is compared as a whole, topic and payload together.
    for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
}

// Pins the code each DispatcherError kind is sent under, one row per kind.
TEST(Router, WireCodes) {
    using resolver::UserResolverError;
    const std::pair<DispatcherError, std::string_view> cases[] = {
        {err::DispatcherShutdown{}, "dispatcher-shutdown"},
        {err::ReplyCancelled{}, "reply-cancelled"},
        {err::DeviceError{{driver::DriverError::Timeout{}}}, "device-error"},
        {err::StorageError{{storage::EnrollmentStoreError::SlotOccupied{1}}}, "storage-error"},
        {err::NoFreeSlot{}, "no-free-slot"},
        {err::NotEnrolled{}, "not-enrolled"},
        {err::UserAlreadyEnrolled{}, "user-already-enrolled"},
        {err::EnrollTimeout{1, "press"}, "enroll-timeout"},
        {err::CaptureTimeout{}, "capture-timeout"},
        {err::VerifyFailed{}, "verify-failed"},
        {err::InvalidSecurityLevel{9}, "invalid-security-level"},
        {err::StaleCapture{}, "stale-capture"},
        {err::AlreadySyncing{}, "already-syncing"},
        {err::BadFinger{5}, "bad-finger"},
        {err::EnrollFailed{1}, "enroll-failed"},
        {err::DuplicateFingerprint{1, std::nullopt}, "duplicate-fingerprint"},
        {err::ResolveError{{UserResolverError::UserNotFound{"u"}}}, "resolve-error"},
        {err::TemplateStoreError{{"down"}}, "template-store-error"},
        {err::ModeNotAvailable{}, "mode-not-available"},
    };
    // Ties the table to the variant: adding an error kind without a row here stops compilation, so
    // every kind keeps a tested code.
    static_assert(std::size(cases) == std::variant_size_v<DispatcherError::Kind>);
    // The error's message is printed on failure, identifying which kind produced the wrong code.
    for (const auto& [error, code] : cases) EXPECT_EQ(wire_code(error), code) << error.message();
}

TEST(Router, Topics) {
    // Reply and event topics share the /tamsor/v2 prefix and take the given name as their last
    // segment.
    EXPECT_EQ(reply_topic("abc"), "/tamsor/v2/reply/abc");
    EXPECT_EQ(event_topic("fatal"), "/tamsor/v2/event/fatal");
}

// Events.

json::Json doc(std::string_view text) { return json::Json::parse(text); }

// One event row: a name, the dispatcher event, and the ordered publications route_event must
// produce.
struct EventCase {
    std::string_view name;
    dispatcher::DispatcherEvent event;
    Pubs expected;
};

void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

class EventTable : public testing::TestWithParam<EventCase> {};

TEST_P(EventTable, Routes) {
    const auto& c = GetParam();
    // Compared as a whole vector, so the legacy publication must precede the v2 one where both
    // exist.
    EXPECT_EQ(route_event(c.event), c.expected);
}

// Most events publish a legacy topic first and a v2 event second. Identified merges the user
// document into a legacy user object, overwriting or adding position and sorting members by byte
// order at every depth. A non-object or null document is passed through unchanged as the user, and
// with no document the object gets position plus rut. Enroll waiting maps only steps 1 to 3, so
// steps 0 and 4 publish nothing. Step completion sends a single beep. Retrying, sync progress and
// fatal have only v2 events.
const EventCase kEvents[] = {
    {"device_connected", ev::DeviceConnected{},
     {{"/tamsor/connected", ""}, {"/tamsor/v2/event/device_connected", "{}"}}},
    {"finger_touched", ev::FingerTouched{},
     {{"/tamsor/touched", ""}, {"/tamsor/v2/event/finger_touched", "{}"}}},
    {"identified_document_position_replaced",
     ev::Identified{"u1", 9, doc(R"({"position":1,"name":"Ana"})")},
     {{"/tamsor/identified", R"({"user":{"name":"Ana","position":9}})"},
      {"/tamsor/v2/event/identified", R"({"position":9,"user_id":"u1"})"}}},
    {"identified_document_position_added_members_sorted",
     ev::Identified{"u1", 0,
                    doc(R"({"zeta":{"b":[{"y":1,"x":2}],"a":null},"Zeta":true,"_id":"u1","pos":"x"})")},
     {{"/tamsor/identified",
       R"({"user":{"Zeta":true,"_id":"u1","pos":"x","position":0,"zeta":{"a":null,"b":[{"x":2,"y":1}]}}})"},
      {"/tamsor/v2/event/identified", R"({"position":0,"user_id":"u1"})"}}},
    {"identified_without_document", ev::Identified{"12.345.678-9", 2999, std::nullopt},
     {{"/tamsor/identified", R"({"user":{"position":2999,"rut":"12.345.678-9"}})"},
      {"/tamsor/v2/event/identified", R"({"position":2999,"user_id":"12.345.678-9"})"}}},
    {"identified_document_not_object", ev::Identified{"u1", 3, doc(R"(["a",1])")},
     {{"/tamsor/identified", R"({"user":["a",1]})"},
      {"/tamsor/v2/event/identified", R"({"position":3,"user_id":"u1"})"}}},
    {"identified_document_null", ev::Identified{"u1", 3, doc("null")},
     {{"/tamsor/identified", R"({"user":null})"},
      {"/tamsor/v2/event/identified", R"({"position":3,"user_id":"u1"})"}}},
    {"unidentified", ev::Unidentified{},
     {{"/tamsor/unidentified", ""}, {"/tamsor/v2/event/unidentified", "{}"}}},
    {"enroll_waiting_1", ev::EnrollWaiting{1},
     {{"/tamsor/enroll/step/1", ""}, {"/tamsor/v2/event/enroll_waiting", R"({"step":1})"}}},
    {"enroll_waiting_2", ev::EnrollWaiting{2},
     {{"/tamsor/enroll/step/2", ""}, {"/tamsor/v2/event/enroll_waiting", R"({"step":2})"}}},
    {"enroll_waiting_3", ev::EnrollWaiting{3},
     {{"/tamsor/enroll/step/3", ""}, {"/tamsor/v2/event/enroll_waiting", R"({"step":3})"}}},
    {"enroll_waiting_0", ev::EnrollWaiting{0}, {}},
    {"enroll_waiting_4", ev::EnrollWaiting{4}, {}},
    {"enroll_step_complete", ev::EnrollStepComplete{2},
     {{"pcb-control", "buzzer/single"},
      {"/tamsor/v2/event/enroll_step_complete", R"({"step":2})"}}},
    {"enroll_step_retrying", ev::EnrollStepRetrying{1, "bad-finger"},
     {{"/tamsor/v2/event/enroll_step_retrying", R"({"reason":"bad-finger","step":1})"}}},
    {"sync_progress", ev::SyncProgress{0, 18446744073709551615u},
     {{"/tamsor/v2/event/sync_progress", R"({"done":0,"total":18446744073709551615})"}}},
    {"fatal", ev::Fatal{"device unreachable after 5 consecutive transport errors"},
     {{"/tamsor/v2/event/fatal",
       R"({"reason":"device unreachable after 5 consecutive transport errors"})"}}},
};

// Row names become test names, so they must stay unique within kEvents.
INSTANTIATE_TEST_SUITE_P(Router, EventTable, testing::ValuesIn(kEvents),
                         [](const auto& info) { return std::string(info.param.name); });

// The identified payload is written without copying the document; it must give the same bytes
// as copying it, setting `position` and writing it with the general JSON writer.
TEST(Router, IdentifiedPayloadMatchesGeneralWriter) {
    // Documents that stress the direct writer: keys close to position in spelling and sort order,
    // an existing position to overwrite, every escaped and control character, non-ASCII and
    // surrogate-pair text, float and integer extremes, nested members to sort, and long strings
    // with an escape early, late or nowhere.
    const std::string docs[] = {
        "{}",
        R"({"position":"old"})",
        R"({"a":1,"posit":2,"position0":3,"positio":4,"Position":5,"posiu":6,"\u007f":7})",
        R"({"text":"quote \" backslash \\ slash / controls \b\f\n\r\t \u0001 \u001f del \u007f"})",
        R"({"name":"Ana María Pérez","emoji":"\ud83d\ude00","ctl":"é\u0002"})",
        R"({"float":1.5,"whole":3.0,"tiny":1e-300,"big":1e300,"neg":-0.0,"pi":3.141592653589793})",
        R"({"ints":[0,-1,9223372036854775807,-9223372036854775808,18446744073709551615]})",
        R"({"nested":{"z":[{"b":null,"a":true}],"a":[[],{}]},"flag":false,"zz":"\u0000"})",
        R"({"key \" with \n escapes":"v","ké":"v"})",
        R"({"long":"abcdefghijklmnopq\"rstuvwxyz0123456789\\","tail":"0123456789abcdef\u0001",)"
        R"("late":"0123456789abcdefé","clean":"0123456789abcdef0123456789abcdef"})",
    };
    // Each document is checked on its own, so a failure names the text that caused it.
    for (const auto& text : docs) {
        json::Json document = json::Json::parse(text);
        // The reference payload is built by copying the document into a user object, overwriting
        // or inserting position, and writing it with json::dump.
        json::Json expected = json::Json::object();
        expected["user"] = document;
        expected["user"]["position"] = 42;
        // route_event receives the same document; the legacy identified publication comes first,
        // hence index 0 below.
        auto pubs = route_event(ev::Identified{"u", 42, document});
        // Stops before indexing if the router published nothing.
        ASSERT_FALSE(pubs.empty());
        EXPECT_EQ(pubs[0].payload, json::dump(expected)) << text;
    }
    // Text that is not valid UTF-8 (never from the JSON reader, but documents can be built).
    json::Json document = json::Json::object();
    // Bytes that are not valid UTF-8. The test asks only that both writers treat them the same
    // way, whatever that output is.
    document["bad"] = std::string("a\xff\xc3(b");
    json::Json expected = json::Json::object();
    expected["user"] = document;
    expected["user"]["position"] = 1;
    // Same comparison as in the loop, for a document built directly instead of parsed.
    EXPECT_EQ(route_event(ev::Identified{"u", 1, document})[0].payload, json::dump(expected));
}

// A request decoded from the wire is answered on the topic its origin names.
TEST(Router, DecodedOriginsRouteBack) {
    // decode returns a variant, and std::get throws if it holds anything other than a Request. The
    // id after the v2 request prefix is kept in the origin and reused as the reply topic's last
    // segment.
    auto ping = std::get<decoded::Request>(decode("/tamsor/v2/request/id-9", ""));
    EXPECT_EQ(route_reply(ping.origin, resp::Pong{}),
              (Pubs{{"/tamsor/v2/reply/id-9", R"({"ok":true,"result":{"kind":"pong"}})"}}));

    // A truncated JSON array decodes as Invalid, yet still carries its origin, so the failure can
    // be answered on the same reply topic.
    auto bad = std::get<decoded::Invalid>(decode("/tamsor/v2/request/id-9", "[1"));
    auto pubs = invalid_request_reply(bad.origin, bad.reason);
    ASSERT_EQ(pubs.size(), 1u);
    EXPECT_EQ(pubs[0].topic, "/tamsor/v2/reply/id-9");
    // Only the start is checked, because the rest of the reason is worded by the JSON reader.
    EXPECT_TRUE(pubs[0].payload.starts_with(
        R"({"ok":false,"error":{"code":"invalid-request","message":"payload is not valid JSON: )"))
        << pubs[0].payload;

    // A legacy delete-one request whose body is a bare number. Its origin routes a NotEnrolled
    // failure to the legacy error topic as plain text.
    auto del = std::get<decoded::Request>(decode("/tamsor/delete/one", "17"));
    EXPECT_EQ(route_reply(del.origin, fail(err::NotEnrolled{})),
              (Pubs{{"/tamsor/delete/one/error", "unknown user or position"}}));
}

}  // namespace
}  // namespace tamsor::transport
