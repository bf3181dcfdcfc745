/*
 * Turns one incoming publication into its meaning. `decode` chooses the path by topic: the v2
 * request prefix goes to the envelope parser, each legacy topic has its own small reader, and any
 * other topic is Ignored. The enroll and verify_user readers share `read_person`, which accepts
 * either a JSON object or a positional array, and both prefer the badge form over the user form. A
 * bad payload does not fail the call; it becomes Invalid, with a reason and the origin a reply
 * would use.
 */
#include "transport/codec.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/json.hpp"
#include "transport/envelope.hpp"

namespace tamsor::transport {
namespace {

namespace req = dispatcher::req;

// The members of an enroll or verify_user payload; absent and null are the same.
struct PersonPayload {
    std::optional<std::string> user;
    std::optional<std::string> badge;
    std::optional<std::string> contract;
    dispatcher::SecurityLevel security_level;

    // A badge alone does not count; both strings must be present. A badge without its contract
    // falls back to the user id, or to Invalid when there is no user id.
    bool has_badge() const { return badge && contract; }
};

// Null gives an absent member, so [null, "B1", "C9"] names no user. Any other non-string is an
// error naming the value's type.
json::Result<std::optional<std::string>> element_string(const json::Json& v) {
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string())
        return json::data_error(
            fmt::format("invalid type: {}, expected a string", json::describe(v)));
    return std::optional<std::string>{v.get<std::string>()};
}

// Null leaves the default level. Anything else goes through json::to_int as a u8, and its error is
// passed on unchanged.
json::Result<dispatcher::SecurityLevel> element_level(const json::Json& v) {
    if (v.is_null()) return dispatcher::SecurityLevel{};
    auto level = json::to_int<std::uint8_t>(v, "u8");
    if (!level) return std::unexpected(level.error());
    return dispatcher::SecurityLevel{*level};
}

// An object with the members by name, or an array with them in order (missing trailing elements
// count as absent). `with_level` adds the fourth member, security_level.
json::Result<PersonPayload> read_person(std::string_view payload, bool with_level) {
    auto value = json::parse(payload);
    if (!value) return std::unexpected(value.error());
    PersonPayload out;
    if (value->is_object()) {
        const auto& o = value->get_ref<const json::Json::object_t&>();
        auto user = json::opt_string(o, "user");
        if (!user) return std::unexpected(user.error());
        auto badge = json::opt_string(o, "badge");
        if (!badge) return std::unexpected(badge.error());
        auto contract = json::opt_string(o, "contract");
        if (!contract) return std::unexpected(contract.error());
        out.user = std::move(*user);
        out.badge = std::move(*badge);
        out.contract = std::move(*contract);
        // Only verify_user reads the level; for enroll, a security_level member is never looked
        // at.
        if (with_level) {
            auto level = json::opt_int<std::uint8_t>(o, "security_level", "u8");
            if (!level) return std::unexpected(level.error());
            out.security_level = *level;
        }
        return out;
    }
    if (value->is_array()) {
        // The array may hold four elements with the level and three without it. Fewer are fine:
        // ["ann"] sets only the user and leaves the rest at their defaults.
        const std::size_t members = with_level ? 4 : 3;
        const auto& a = value->get_ref<const json::Json::array_t&>();
        // A longer array is refused rather than having its extra elements ignored, so a
        // five-element verify_user array fails here.
        if (a.size() > members)
            return json::data_error(fmt::format("invalid length {}, expected at most {} elements",
                                                a.size(), members));
        // Pointers to the three string members in positional order, so element i fills texts[i].
        // The level is the only element after them.
        std::optional<std::string>* texts[] = {&out.user, &out.badge, &out.contract};
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (i < 3) {
                auto text = element_string(a[i]);
                if (!text) return std::unexpected(text.error());
                *texts[i] = std::move(*text);
            } else {
                auto level = element_level(a[i]);
                if (!level) return std::unexpected(level.error());
                out.security_level = *level;
            }
        }
        return out;
    }
    return json::data_error(
        fmt::format("invalid type: {}, expected a map or a sequence", json::describe(*value)));
}

// For example, {"user":"ann","badge":"B1","contract":"C9"} gives EnrollByBadge for B1/C9, and ann
// plays no part.
Decoded decode_enroll(std::string_view payload) {
    const Origin origin = origin::Legacy{topics::ENROLL};
    auto person = read_person(payload, false);
    if (!person)
        return decoded::Invalid{origin, "enroll payload malformed: " + person.error().message};
    // A badge counts only together with its contract; then the user is dropped.
    if (person->has_badge())
        return decoded::Enroll{
            req::EnrollByBadge{std::move(*person->badge), std::move(*person->contract)}, origin};
    if (person->user) return decoded::Enroll{req::EnrollUser{std::move(*person->user)}, origin};
    return decoded::Invalid{origin, "enroll payload must have 'user' or 'badge'+'contract'"};
}

Decoded decode_verify(std::string_view payload) {
    const Origin origin = origin::Legacy{topics::VERIFY_USER};
    // Same precedence as enroll. The level rides along with whichever form is chosen, and it is
    // the default when absent or null.
    auto person = read_person(payload, true);
    if (!person)
        return decoded::Invalid{origin,
                                "verify_user payload malformed: " + person.error().message};
    if (person->has_badge())
        return decoded::Request{req::VerifyByBadge{std::move(*person->badge),
                                                   std::move(*person->contract),
                                                   person->security_level},
                                origin};
    if (person->user)
        return decoded::Request{
            req::VerifyUser{std::move(*person->user), person->security_level}, origin};
    return decoded::Invalid{origin, "verify_user payload must have 'user' or 'badge'+'contract'"};
}

Decoded decode_delete_one(std::string_view payload) {
    const Origin origin = origin::Legacy{topics::DELETE_ONE};
    auto value = json::parse(payload);
    // Negative numbers parse as signed, fractions and exponents as floating point: only an
    // unsigned JSON integer is a slot.
    if (value && value->is_number_unsigned()) {
        const auto n = value->get<std::uint64_t>();
        // A slot below SLOT_COUNT becomes a delete. A larger value up to 0xFFFF is reported as out
        // of range with its number. Anything bigger, such as 70000, gets the generic message
        // below, as does a payload that is not JSON.
        if (n < SLOT_COUNT)
            return decoded::Request{req::DeleteByPosition{static_cast<SlotPosition>(n)}, origin};
        if (n <= 0xFFFF) return decoded::Invalid{origin, fmt::format("slot {} out of range", n)};
    }
    return decoded::Invalid{origin, "delete/one payload must be a non-negative integer"};
}

// The request id is whatever follows the prefix; it is empty when the topic is the prefix itself.
// Service commands are split off before `to_request`, which refuses them. Every failure keeps the
// v2 origin so an error reply can be addressed.
Decoded decode_v2(std::string_view request_id, std::string_view payload) {
    Origin origin = origin::V2{std::string(request_id)};
    auto envelope = parse_envelope(payload);
    if (!envelope) return decoded::Invalid{std::move(origin), envelope.error().message()};
    if (auto command = service_command(*envelope))
        return decoded::Service{std::move(*command), std::move(origin)};
    auto request = to_request(std::move(*envelope));
    if (!request) return decoded::Invalid{std::move(origin), request.error().message()};
    return decoded::Request{std::move(*request), std::move(origin)};
}

}  // namespace

Decoded decode(std::string_view topic, std::string_view payload) {
    // Checked first; none of the legacy topics begins with this prefix.
    if (topic.starts_with(topics::V2_REQUEST_PREFIX))
        return decode_v2(topic.substr(topics::V2_REQUEST_PREFIX.size()), payload);

    if (topic == topics::PING) return decoded::Request{req::Ping{}, origin::Legacy{topics::PING}};
    if (topic == topics::ENABLE) return decoded::Enable{};
    // Both topics give the same Disable, so cancel_enroll stops whatever session is current, not
    // only an enroll.
    if (topic == topics::DISABLE || topic == topics::CANCEL_ENROLL) return decoded::Disable{};
    if (topic == topics::ENROLL) return decode_enroll(payload);
    if (topic == topics::DELETE_ALL)
        return decoded::Request{req::DeleteAll{}, origin::Legacy{topics::DELETE_ALL}};
    if (topic == topics::DELETE_ONE) return decode_delete_one(payload);
    // Despite its name it carries no templates: it asks for a reconciliation.
    if (topic == topics::ADD_DATA)
        return decoded::Request{req::Reconcile{}, origin::Legacy{topics::ADD_DATA}};
    if (topic == topics::VERIFY_USER) return decode_verify(payload);
    return decoded::Ignored{};
}

}  // namespace tamsor::transport
