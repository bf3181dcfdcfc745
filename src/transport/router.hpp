// What the service publishes: v2 replies and events, the legacy answer topics with their small
// payloads, and the buzzer feedback on "pcb-control". Pure: only builds publications.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher/types.hpp"
#include "transport/codec.hpp"

namespace tamsor::transport {

// One outgoing MQTT message; the payload is raw bytes (compact JSON, plain text or empty).
struct Publication {
    std::string topic;
    std::string payload;
    bool operator==(const Publication&) const = default;
};

// Topics and payloads the service publishes on.
namespace topics {
inline constexpr std::string_view V2_REPLY_PREFIX = "/tamsor/v2/reply/";
inline constexpr std::string_view V2_EVENT_PREFIX = "/tamsor/v2/event/";
inline constexpr std::string_view CONNECTED = "/tamsor/connected";
inline constexpr std::string_view DISCONNECTED = "/tamsor/disconnected";  // last will only
inline constexpr std::string_view TOUCHED = "/tamsor/touched";
inline constexpr std::string_view IDENTIFIED = "/tamsor/identified";
inline constexpr std::string_view UNIDENTIFIED = "/tamsor/unidentified";
inline constexpr std::string_view ENROLL_STEP_PREFIX = "/tamsor/enroll/step/";
inline constexpr std::string_view ENROLL_STEP_ERROR = "/tamsor/enroll/step/error";
inline constexpr std::string_view ENROLL_SUCCESS = "/tamsor/enroll/success";
inline constexpr std::string_view DELETE_ONE_SUCCESS = "/tamsor/delete/one/success";
inline constexpr std::string_view DELETE_ONE_ERROR = "/tamsor/delete/one/error";
inline constexpr std::string_view DELETE_ALL_SUCCESS = "/tamsor/delete/all/success";
inline constexpr std::string_view DELETE_ALL_ERROR = "/tamsor/delete/all/error";
inline constexpr std::string_view DATA_SYNC = "/tamsor/data_sync";  // acknowledges add_data
inline constexpr std::string_view DATA_SYNC_SUCCESS = "/tamsor/data_sync/success";
inline constexpr std::string_view PCB_CONTROL = "pcb-control";
// Retained, on a connection of its own whose last will says "offline".
inline constexpr std::string_view V2_STATE = "/tamsor/v2/state";
}  // namespace topics

namespace buzzer {
inline constexpr std::string_view SINGLE = "buzzer/single";  // an enroll step completed
inline constexpr std::string_view DOUBLE = "buzzer/double";  // an enroll request failed
inline constexpr std::string_view TRIPLE = "buzzer/triple";  // an enroll request succeeded
}  // namespace buzzer

// "dispatcher-shutdown", "no-free-slot", ... for v2 error replies.
std::string_view wire_code(const dispatcher::DispatcherError& error);

// Marks a v2 request that could not be decoded; belongs to no dispatcher error.
inline constexpr std::string_view INVALID_REQUEST_CODE = "invalid-request";

std::string reply_topic(std::string_view request_id);
std::string event_topic(std::string_view event_type);

// The answer to one request: one v2 reply, or the legacy topic's publications (possibly none).
std::vector<Publication> route_reply(const Origin& origin, const dispatcher::DispatchResult& result);

// Replaces a v2 reply of `size` bytes that one publication cannot carry.
inline constexpr std::string_view REPLY_TOO_LARGE_CODE = "reply-too-large";
Publication reply_too_large(std::string topic, std::size_t size, std::size_t limit);

// The "invalid-request" reply for a v2 origin; nothing for a legacy one.
std::vector<Publication> invalid_request_reply(const Origin& origin, std::string_view reason);

// What `status` reports. A peer that did not answer in time is a null member, not a failure.
struct StatusReport {
    std::string version;
    std::string mode;  // "normal" or "vamo"
    std::uint64_t uptime_s = 0;
    struct Module {
        std::string port;
        std::uint32_t baud = 0;
        std::optional<std::uint32_t> enrolled;  // the module's EnrollCount
        std::uint32_t capacity = SLOT_COUNT;
        std::uint8_t security_level = 0;
    } module;
    struct CouchDb {
        bool reachable = false;
        std::optional<std::uint64_t> latency_ms;
    } couchdb;
    struct Sync {
        bool uploading = false;
        std::uint64_t done = 0;
        std::uint64_t total = 0;
    } sync;
    std::uint32_t transport_errors = 0;  // module transport failures in a row
    std::string session;                 // "none", "identify" or "enroll"
    std::uint64_t retained_ignored = 0;
};

// {"ok":true,"result":{"kind":"status",...}} with the members in the order of StatusReport.
Publication status_reply(const origin::V2& origin, const StatusReport& report);
// {"ok":true,"result":{"kind":"log_filter","previous":...}}
Publication log_filter_reply(const origin::V2& origin, std::string_view previous);

// The retained payload of "/tamsor/v2/state": {"state":...,"version":...,"mode":...} and the
// reason of a fatal end.
std::string state_payload(std::string_view state, std::string_view version, std::string_view mode,
                          std::optional<std::string_view> reason = std::nullopt);

// The legacy publication (if any) first, then the v2 event.
std::vector<Publication> route_event(const dispatcher::DispatcherEvent& event);

}  // namespace tamsor::transport
