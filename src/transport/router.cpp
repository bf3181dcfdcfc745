/*
 * Turns dispatcher results and events into MQTT publications without sending anything. A v2
 * request gets exactly one reply on the reply topic named by its request id. That reply is
 * {"ok":true,"result":...} or {"ok":false,"error":{"code","message","nack"?}}. A legacy request
 * gets zero or more publications on fixed topics, with small text payloads and buzzer commands on
 * "pcb-control". `route_reply` chooses between the two paths by the origin's alternative.
 * `route_event` maps each dispatcher event to its legacy publication, if any, followed by its v2
 * event. Reply bodies are built as OrderedJson so members keep the order they are set in, with
 * "kind" first.
 */
#include "transport/router.hpp"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "common/overloaded.hpp"

namespace tamsor::transport {
namespace {

namespace resp = dispatcher::resp;
namespace err = dispatcher::err;
namespace ev = dispatcher::ev;
using dispatcher::DispatcherError;
using dispatcher::Response;
using json::Json;
using json::OrderedJson;

// Copies both views into owned strings. The payload defaults to empty, which is how bare signals
// such as CONNECTED or TOUCHED are published.
Publication text(std::string_view topic, std::string_view payload = {}) {
    return Publication{std::string(topic), std::string(payload)};
}

// A template so that both Json and OrderedJson payloads go through the same compact `json::dump`.
template <class J>
Publication json_publication(std::string topic, const J& payload) {
    return Publication{std::move(topic), json::dump(payload)};
}

// The ReplyJson of a response: `kind` first, then its members in their fixed order.
OrderedJson reply_json(const Response& response) {
    OrderedJson j = OrderedJson::object();
    std::visit(overloaded{
                   [&](const resp::Ok&) { j["kind"] = "ok"; },
                   [&](const resp::Pong&) { j["kind"] = "pong"; },
                   [&](const resp::EnrollCount& r) {
                       j["kind"] = "enroll_count";
                       j["count"] = r.count;
                   },
                   [&](const resp::FreeSlot& r) {
                       j["kind"] = "free_slot";
                       // The member is present even when there is no free slot, as null, so a
                       // reader always finds "position" in a free_slot reply.
                       if (r.position)
                           j["position"] = *r.position;
                       else
                           j["position"] = nullptr;
                   },
                   [&](const resp::EnrolledAt& r) {
                       j["kind"] = "enrolled_at";
                       j["position"] = r.position;
                   },
                   [&](const resp::Identified& r) {
                       j["kind"] = "identified";
                       j["user_id"] = r.user_id;
                       j["position"] = r.position;
                   },
                   [&](const resp::Unidentified&) { j["kind"] = "unidentified"; },
                   [&](const resp::Verified&) { j["kind"] = "verified"; },
                   [&](const resp::SyncComplete& r) {
                       j["kind"] = "sync_complete";
                       j["total"] = r.total;
                       j["failed"] = r.failed;
                   },
                   [&](const resp::Template& r) {
                       j["kind"] = "template";
                       j["position"] = r.position;
                       // JSON cannot carry the raw template bytes, so they travel as base64 text.
                       j["template_b64"] = base64::encode(r.bytes);
                   },
               },
               response);
    return j;
}

// Builds the failure envelope. "nack" is added only when non-empty, so for every error that is not
// a module refusal the error object has just "code" and "message".
std::string error_envelope(std::string_view code, std::string message,
                           std::string_view nack = {}) {
    OrderedJson error = OrderedJson::object();
    error["code"] = code;
    error["message"] = std::move(message);
    if (!nack.empty()) error["nack"] = nack;
    OrderedJson envelope = OrderedJson::object();
    envelope["ok"] = false;
    envelope["error"] = std::move(error);
    return json::dump(envelope);
}

// Shared by the status and log_filter replies, which build their own result object and only need
// the {"ok":true,"result":...} wrapper and the reply topic.
Publication ok_reply(const origin::V2& origin, OrderedJson result) {
    OrderedJson envelope = OrderedJson::object();
    envelope["ok"] = true;
    envelope["result"] = std::move(result);
    return json_publication(reply_topic(origin.request_id), envelope);
}

template <class T>
OrderedJson or_null(const std::optional<T>& value) {
    // Converts the held value to JSON; an empty optional becomes null, so the member is still
    // written.
    if (value) return *value;
    return nullptr;
}

// The module's own refusal, by name: a caller that must tell an empty slot from a failing
// module matches on this field, not on the message's wording.
std::string_view nack_name(const DispatcherError& error) {
    // Only a DeviceError can carry a refusal. Every other kind, and a device error that is not a
    // nack, yields an empty view, which `error_envelope` then leaves out.
    auto* device = std::get_if<err::DeviceError>(&error.kind);
    auto* nack = device ? device->error.nack() : nullptr;
    return nack ? nack->error.name() : std::string_view();
}

Publication v2_reply(const origin::V2& origin, const dispatcher::DispatchResult& result) {
    // On failure the reply carries the stable wire code, the human message and the nack name if
    // there is one.
    if (!result) return {reply_topic(origin.request_id),
                         error_envelope(wire_code(result.error()), result.error().message(),
                                        nack_name(result.error()))};
    OrderedJson envelope = OrderedJson::object();
    envelope["ok"] = true;
    envelope["result"] = reply_json(*result);
    return json_publication(reply_topic(origin.request_id), envelope);
}

// The legacy enroll error: the kinds an operator can act on carry their details, every other
// kind falls back to the catch-all code.
Json enroll_error_object(const DispatcherError& error) {
    // "message" is always present. Only the kinds below add their own fields.
    Json j = Json::object();
    j["message"] = error.message();
    std::visit(overloaded{
                   [&](const err::NoFreeSlot&) { j["code"] = "no-free-slot"; },
                   [&](const err::UserAlreadyEnrolled&) { j["code"] = "user-already-enrolled"; },
                   [&](const err::EnrollTimeout& e) {
                       j["code"] = "enroll-timeout";
                       j["condition"] = e.what;
                       j["step"] = e.step;
                   },
                   [&](const err::BadFinger& e) {
                       j["code"] = "bad-finger";
                       j["attempts"] = e.attempts;
                   },
                   [&](const err::EnrollFailed& e) {
                       j["code"] = "enroll-failed";
                       j["step"] = e.step;
                   },
                   [&](const err::DuplicateFingerprint& e) {
                       j["code"] = "duplicate-fingerprint";
                       // null when the matching fingerprint belongs to no known user; "position"
                       // is the slot it was found in either way.
                       if (e.existing)
                           j["existing_user"] = *e.existing;
                       else
                           j["existing_user"] = nullptr;
                       j["position"] = e.slot;
                   },
                   [&](const auto&) { j["code"] = "enroll-error"; },
               },
               error.kind);
    return j;
}

std::vector<Publication> legacy_reply(std::string_view topic,
                                      const dispatcher::DispatchResult& result) {
    std::vector<Publication> out;
    // Only a successful Pong answers a legacy ping. A failed ping publishes nothing.
    if (topic == topics::PING) {
        if (result && std::holds_alternative<resp::Pong>(*result)) out.push_back(text(topics::CONNECTED));
    } else if (topic == topics::ENROLL) {
        // A failed enroll sends the error object and then the double buzzer. A success sends the
        // success payload and then the triple buzzer only when the response is EnrolledAt; any
        // other response sends nothing.
        if (!result) {
            out.push_back(json_publication(std::string(topics::ENROLL_STEP_ERROR),
                                           enroll_error_object(result.error())));
            out.push_back(text(topics::PCB_CONTROL, buzzer::DOUBLE));
        } else if (std::holds_alternative<resp::EnrolledAt>(*result)) {
            out.push_back(text(topics::ENROLL_SUCCESS, R"({"ok":true})"));
            out.push_back(text(topics::PCB_CONTROL, buzzer::TRIPLE));
        }
    } else if (topic == topics::ADD_DATA) {
        // A failed add_data publishes nothing on a legacy topic.
        if (result) out.push_back(text(topics::DATA_SYNC_SUCCESS, R"({"ok":true})"));
    } else if (topic == topics::DELETE_ALL) {
        // Delete errors are published as the plain message text, not JSON.
        if (result)
            out.push_back(text(topics::DELETE_ALL_SUCCESS, R"({"delete_all":true})"));
        else
            out.push_back(text(topics::DELETE_ALL_ERROR, result.error().message()));
    } else if (topic == topics::DELETE_ONE) {
        if (result)
            out.push_back(text(topics::DELETE_ONE_SUCCESS));
        else
            out.push_back(text(topics::DELETE_ONE_ERROR, result.error().message()));
    }
    // verify_user and every other topic: the events say everything.
    return out;
}

Publication v2_event(std::string_view type, const Json& payload) {
    return json_publication(event_topic(type), payload);
}

// {"step":n}, the payload shared by the enroll_waiting, enroll_step_complete and
// enroll_step_retrying events.
Json step_object(std::uint8_t step) {
    Json j = Json::object();
    j["step"] = step;
    return j;
}

// The payload of "/tamsor/identified": {"user": the stored document with `position` set to the
// slot (added or replaced); a stored document that is not an object as it is; without a
// document {"position":slot,"rut":user id}}. Copying a 2 KB document to add one member and
// writing the copy costs several times the budget of one message; this walks it once.
std::string identified_payload(const ev::Identified& e) {
    constexpr std::string_view kPosition = "position";
    json::DocumentWriter w;
    w.put(R"({"user":)");
    // With no stored document, the user id goes out under "rut" as a JSON string. Example: slot 5,
    // id "12" gives {"user":{"position":5,"rut":"12"}}.
    if (!e.user) {
        w.put(R"({"position":)");
        w.put_int(e.position);
        w.put(R"(,"rut":)");
        w.text(e.user_id);
        w.put('}');
    } else if (!e.user->is_object()) {
        w.value(*e.user);
    } else {
        w.put('{');
        bool first = true;
        bool placed = false;
        // Uses the same `first` flag as the loop, so the inserted member is separated from its
        // neighbours like any other.
        auto put_position = [&] {
            w.member(first, kPosition);
            w.put_int(e.position);
            placed = true;
        };
        // Members come in ascending order: the slot goes where `position` sorts.
        for (const auto& [key, value] : e.user->get_ref<const Json::object_t&>()) {
            // The first key that sorts at or after "position" triggers the insertion. If that key
            // is "position" itself, the stored value is skipped and the slot replaces it. Example:
            // {"name":"a","rut":"1"} at slot 5 gives {"name":"a","position":5,"rut":"1"}.
            if (!placed && std::string_view(key) >= kPosition) {
                put_position();
                if (key == kPosition) continue;
            }
            w.member(first, key);
            w.value(value);
        }
        // Reached when every key sorts before "position" or the object is empty: {} at slot 5
        // gives {"position":5}.
        if (!placed) put_position();
        w.put('}');
    }
    w.put('}');
    return w.str();
}

}  // namespace

// One fixed code per error kind. The visitor has no catch-all, so a new error kind does not
// compile until it is given a code here.
std::string_view wire_code(const DispatcherError& error) {
    return std::visit(
        overloaded{
            [](const err::DispatcherShutdown&) { return "dispatcher-shutdown"; },
            [](const err::ReplyCancelled&) { return "reply-cancelled"; },
            [](const err::DeviceError&) { return "device-error"; },
            [](const err::StorageError&) { return "storage-error"; },
            [](const err::NoFreeSlot&) { return "no-free-slot"; },
            [](const err::NotEnrolled&) { return "not-enrolled"; },
            [](const err::UserAlreadyEnrolled&) { return "user-already-enrolled"; },
            [](const err::EnrollTimeout&) { return "enroll-timeout"; },
            [](const err::CaptureTimeout&) { return "capture-timeout"; },
            [](const err::VerifyFailed&) { return "verify-failed"; },
            [](const err::InvalidSecurityLevel&) { return "invalid-security-level"; },
            [](const err::StaleCapture&) { return "stale-capture"; },
            [](const err::AlreadySyncing&) { return "already-syncing"; },
            [](const err::BadFinger&) { return "bad-finger"; },
            [](const err::EnrollFailed&) { return "enroll-failed"; },
            [](const err::DuplicateFingerprint&) { return "duplicate-fingerprint"; },
            [](const err::ResolveError&) { return "resolve-error"; },
            [](const err::TemplateStoreError&) { return "template-store-error"; },
            [](const err::ModeNotAvailable&) { return "mode-not-available"; },
        },
        error.kind);
}

// Example: request id "abc" gives "/tamsor/v2/reply/abc". The id is appended as it stands.
std::string reply_topic(std::string_view request_id) {
    std::string topic(topics::V2_REPLY_PREFIX);
    topic += request_id;
    return topic;
}

std::string event_topic(std::string_view event_type) {
    std::string topic(topics::V2_EVENT_PREFIX);
    topic += event_type;
    return topic;
}

std::vector<Publication> route_reply(const Origin& origin,
                                     const dispatcher::DispatchResult& result) {
    // A v2 origin always gets exactly one publication. Any origin that is not V2 is read as
    // Legacy, and its topic selects the answer.
    if (auto* v2 = std::get_if<origin::V2>(&origin)) return {v2_reply(*v2, result)};
    return legacy_reply(std::get<origin::Legacy>(origin).topic, result);
}

// The topic is passed in because this replaces a reply that was already addressed. Example: size
// 300000, limit 262144 gives "reply of 300000 bytes exceeds the 262144-byte limit". There is no
// nack member.
Publication reply_too_large(std::string topic, std::size_t size, std::size_t limit) {
    return {std::move(topic),
            error_envelope(REPLY_TOO_LARGE_CODE,
                           fmt::format("reply of {} bytes exceeds the {}-byte limit", size, limit))};
}

std::vector<Publication> invalid_request_reply(const Origin& origin, std::string_view reason) {
    auto* v2 = std::get_if<origin::V2>(&origin);
    // A legacy request that cannot be decoded gets no answer at all.
    if (!v2) return {};
    return {Publication{reply_topic(v2->request_id),
                        error_envelope(INVALID_REQUEST_CODE, std::string(reason))}};
}

Publication status_reply(const origin::V2& origin, const StatusReport& report) {
    OrderedJson module = OrderedJson::object();
    module["port"] = report.module.port;
    module["baud"] = report.module.baud;
    // null when the module did not report its count in time, per StatusReport's rule.
    module["enrolled"] = or_null(report.module.enrolled);
    module["capacity"] = report.module.capacity;
    module["security_level"] = report.module.security_level;
    OrderedJson couchdb = OrderedJson::object();
    couchdb["reachable"] = report.couchdb.reachable;
    couchdb["latency_ms"] = or_null(report.couchdb.latency_ms);
    OrderedJson sync = OrderedJson::object();
    sync["uploading"] = report.sync.uploading;
    sync["done"] = report.sync.done;
    sync["total"] = report.sync.total;
    OrderedJson j = OrderedJson::object();
    j["kind"] = "status";
    j["version"] = report.version;
    j["mode"] = report.mode;
    j["uptime_s"] = report.uptime_s;
    j["module"] = std::move(module);
    j["couchdb"] = std::move(couchdb);
    j["sync"] = std::move(sync);
    j["transport_errors"] = report.transport_errors;
    j["session"] = report.session;
    j["retained_ignored"] = report.retained_ignored;
    return ok_reply(origin, std::move(j));
}

Publication log_filter_reply(const origin::V2& origin, std::string_view previous) {
    OrderedJson j = OrderedJson::object();
    j["kind"] = "log_filter";
    j["previous"] = previous;
    return ok_reply(origin, std::move(j));
}

// "reason" is added only when given, so a normal state payload has exactly three members.
std::string state_payload(std::string_view state, std::string_view version, std::string_view mode,
                          std::optional<std::string_view> reason) {
    OrderedJson j = OrderedJson::object();
    j["state"] = state;
    j["version"] = version;
    j["mode"] = mode;
    if (reason) j["reason"] = *reason;
    return json::dump(j);
}

std::vector<Publication> route_event(const dispatcher::DispatcherEvent& event) {
    // The shared {} payload for the events that carry no data.
    const Json empty = Json::object();
    return std::visit(
        overloaded{
            [&](const ev::DeviceConnected&) -> std::vector<Publication> {
                return {text(topics::CONNECTED), v2_event("device_connected", empty)};
            },
            [&](const ev::FingerTouched&) -> std::vector<Publication> {
                return {text(topics::TOUCHED), v2_event("finger_touched", empty)};
            },
            [&](const ev::Identified& e) -> std::vector<Publication> {
                // The v2 event carries only the slot and the user id. The full stored document
                // goes only to the legacy topic.
                Json v2 = Json::object();
                v2["position"] = e.position;
                v2["user_id"] = e.user_id;
                return {Publication{std::string(topics::IDENTIFIED), identified_payload(e)},
                        v2_event("identified", v2)};
            },
            [&](const ev::Unidentified&) -> std::vector<Publication> {
                return {text(topics::UNIDENTIFIED), v2_event("unidentified", empty)};
            },
            [&](const ev::EnrollWaiting& e) -> std::vector<Publication> {
                // Only the three enrollment steps have a topic; anything else is not announced.
                if (e.step < 1 || e.step > 3) return {};
                return {text(fmt::format("{}{}", topics::ENROLL_STEP_PREFIX, e.step)),
                        v2_event("enroll_waiting", step_object(e.step))};
            },
            [&](const ev::EnrollStepComplete& e) -> std::vector<Publication> {
                // A completed step has no legacy step topic of its own; the single buzzer is its
                // only legacy signal.
                return {text(topics::PCB_CONTROL, buzzer::SINGLE),
                        v2_event("enroll_step_complete", step_object(e.step))};
            },
            [&](const ev::EnrollStepRetrying& e) -> std::vector<Publication> {
                // Retrying, sync progress and fatal are announced only as v2 events.
                Json j = step_object(e.step);
                j["reason"] = e.reason;
                return {v2_event("enroll_step_retrying", j)};
            },
            [&](const ev::SyncProgress& e) -> std::vector<Publication> {
                Json j = Json::object();
                j["done"] = e.done;
                j["total"] = e.total;
                return {v2_event("sync_progress", j)};
            },
            [&](const ev::Fatal& e) -> std::vector<Publication> {
                Json j = Json::object();
                j["reason"] = e.reason;
                return {v2_event("fatal", j)};
            },
            // The reply of the request that started the upload tells its end.
            [&](const ev::UploadEnded&) -> std::vector<Publication> { return {}; },
        },
        event);
}

}  // namespace tamsor::transport
