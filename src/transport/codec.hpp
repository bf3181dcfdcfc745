// What an incoming publication asks for: the v2 request topic (JSON envelope) and the legacy
// topics with their small payloads. Pure: no I/O, no state, never fails.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <variant>

#include "dispatcher/types.hpp"
#include "transport/envelope.hpp"

namespace tamsor::transport {

// Request topics the service listens on.
namespace topics {
inline constexpr std::string_view V2_REQUEST_PREFIX = "/tamsor/v2/request/";
inline constexpr std::string_view V2_REQUEST_FILTER = "/tamsor/v2/request/+";
inline constexpr std::string_view PING = "/tamsor/ping";
inline constexpr std::string_view ENABLE = "/tamsor/enable";
inline constexpr std::string_view DISABLE = "/tamsor/disable";
inline constexpr std::string_view ENROLL = "/tamsor/enroll";
inline constexpr std::string_view CANCEL_ENROLL = "/tamsor/cancel_enroll";
inline constexpr std::string_view DELETE_ALL = "/tamsor/delete/all";
inline constexpr std::string_view DELETE_ONE = "/tamsor/delete/one";
inline constexpr std::string_view ADD_DATA = "/tamsor/add_data";
inline constexpr std::string_view VERIFY_USER = "/tamsor/verify_user";
}  // namespace topics

// Subscribed in this order, each with QoS 1.
inline constexpr std::array<std::string_view, 10> SUBSCRIPTION_TOPICS = {
    topics::V2_REQUEST_FILTER, topics::PING,       topics::ENABLE,     topics::DISABLE,
    topics::ENROLL,            topics::CANCEL_ENROLL, topics::DELETE_ALL, topics::DELETE_ONE,
    topics::ADD_DATA,          topics::VERIFY_USER,
};

// Where the answer to a request goes.
namespace origin {
struct V2 {
    std::string request_id;  // reply on "/tamsor/v2/reply/" + request_id
    bool operator==(const V2&) const = default;
};
struct Legacy {
    // Always one of the `topics` constants (static storage), never the incoming text.
    std::string_view topic;
    bool operator==(const Legacy&) const = default;
};
}  // namespace origin
using Origin = std::variant<origin::V2, origin::Legacy>;

// The meaning of one incoming publication.
namespace decoded {
struct Request {  // for a handler task: dispatcher, then route_reply
    dispatcher::Request request;
    Origin origin;
};
struct Enable {};   // start an identify session
struct Disable {};  // stop the current session
struct Enroll {     // start an enroll session; request is EnrollUser or EnrollByBadge
    dispatcher::Request request;
    Origin origin;
};
struct Ignored {};  // not a topic of ours
struct Invalid {    // bad payload; v2 origins get an error reply
    Origin origin;
    std::string reason;
};
struct Service {  // a v2 command the service answers itself (status, log filter)
    ServiceCommand command;
    Origin origin;
};
}  // namespace decoded
using Decoded = std::variant<decoded::Request, decoded::Enable, decoded::Disable,
                             decoded::Enroll, decoded::Ignored, decoded::Invalid,
                             decoded::Service>;

// `payload` is the raw payload bytes.
Decoded decode(std::string_view topic, std::string_view payload);

}  // namespace tamsor::transport
