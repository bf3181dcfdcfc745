// The v2 request envelope: a JSON object naming a `command` and carrying its parameters, read
// from the payload of "/tamsor/v2/request/<id>" and turned into a dispatcher request.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/log.hpp"
#include "dispatcher/types.hpp"

namespace tamsor::transport {

struct EnvelopeError {
    enum class Kind : std::uint8_t {
        NotJson,         // not JSON at all, cut short, or followed by more than white space
        Malformed,       // JSON, but not a request we know; `description` says what is wrong
        SlotOutOfRange,  // a slot of the request (or of a sync entry) at or beyond the slot count
    };
    Kind kind;
    std::string description;     // NotJson, Malformed
    std::uint16_t position = 0;  // SlotOutOfRange

    static EnvelopeError not_json(std::string description) {
        return {Kind::NotJson, std::move(description)};
    }
    static EnvelopeError malformed(std::string description) {
        return {Kind::Malformed, std::move(description)};
    }
    static EnvelopeError slot_out_of_range(std::uint16_t position) {
        return {Kind::SlotOutOfRange, {}, position};
    }

    std::string message() const;
};

// One element of "entries" as it arrives: the slot is not range-checked and the template is
// still base64 text. `user_id` (absent or null: not given) names the slot's owner; never empty.
struct SyncEntryJson {
    std::uint16_t position;
    std::string template_b64;
    std::optional<UserId> user_id;
};

// The sync_templates command before its entries are checked and decoded.
struct SyncTemplatesJson {
    std::vector<SyncEntryJson> entries;
};

// The commands the service answers itself, without a module request of their own.
namespace service {
struct Status {};
struct SetLogFilter {
    log::Filter filter;  // parsed already: a filter that does not parse is a malformed request
};
}  // namespace service
using ServiceCommand = std::variant<service::Status, service::SetLogFilter>;

// One alternative per command. Apart from sync_templates the parameters already have their
// dispatcher types; slot positions are range-checked by `to_request`.
using RequestEnvelope =
    std::variant<dispatcher::req::Ping, dispatcher::req::EnrollCount, dispatcher::req::SetLed,
                 dispatcher::req::FindFreeSlot, dispatcher::req::DeleteByPosition,
                 dispatcher::req::DeleteByUser, dispatcher::req::DeleteAll,
                 dispatcher::req::EnrollUser, dispatcher::req::EnrollByBadge,
                 dispatcher::req::SetSecurityLevel, dispatcher::req::IdentifyOnce,
                 dispatcher::req::VerifyUser, dispatcher::req::VerifyByBadge,
                 dispatcher::req::VerifyLastCapture, dispatcher::req::GetTemplate,
                 SyncTemplatesJson, dispatcher::req::SyncFromStorage, dispatcher::req::Reconcile,
                 service::Status, service::SetLogFilter>;

// An empty or all-white-space payload is a ping. Errors: NotJson or Malformed.
std::expected<RequestEnvelope, EnvelopeError> parse_envelope(std::string_view payload);

// The service's own command, taken out of the envelope; nothing for a dispatcher request.
std::optional<ServiceCommand> service_command(RequestEnvelope& envelope);

// Errors: SlotOutOfRange or Malformed (a sync entry's template that is not base64 or not of the
// module's template size); the first
// failing sync entry decides. A service command is no dispatcher request (Malformed): take it
// out with `service_command` first.
std::expected<dispatcher::Request, EnvelopeError> to_request(RequestEnvelope envelope);

}  // namespace tamsor::transport
