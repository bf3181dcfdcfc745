/*
 * Reads a v2 request payload in two stages. First, `parse_envelope` turns the JSON text into a
 * RequestEnvelope by looking up its `command` member in a fixed table of parsers. Then
 * `to_request` checks slot ranges and decodes sync templates into the dispatcher's request.
 * `service_command` sits between the two stages and takes out the commands the service answers
 * itself, which `to_request` refuses. Each stage stops at the first problem and reports it as an
 * EnvelopeError of kind NotJson, Malformed or SlotOutOfRange.
 */
#include "transport/envelope.hpp"

#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace tamsor::transport {
namespace {

namespace req = dispatcher::req;
using Object = json::Json::object_t;
using Parsed = json::Result<RequestEnvelope>;

// Unwraps a json::Result inside a parser returning Parsed.
#define TRY_ASSIGN(var, expr)                                         \
    auto var##_result = (expr);                                       \
    if (!var##_result) return std::unexpected(var##_result.error()); \
    auto var = std::move(*var##_result)

constexpr std::string_view kU16 = "u16";
constexpr std::string_view kU8 = "u8";

Parsed parse_set_led(const Object& o) {
    TRY_ASSIGN(on, json::req_bool(o, "on"));
    return req::SetLed{on};
}

Parsed parse_delete_by_position(const Object& o) {
    TRY_ASSIGN(position, json::req_int<std::uint16_t>(o, "position", kU16));
    return req::DeleteByPosition{position};
}

Parsed parse_delete_by_user(const Object& o) {
    TRY_ASSIGN(user_id, json::req_string(o, "user_id"));
    return req::DeleteByUser{std::move(user_id)};
}

Parsed parse_enroll_user(const Object& o) {
    TRY_ASSIGN(user_id, json::req_string(o, "user_id"));
    return req::EnrollUser{std::move(user_id)};
}

Parsed parse_enroll_by_badge(const Object& o) {
    TRY_ASSIGN(badge, json::req_string(o, "badge"));
    TRY_ASSIGN(contract, json::req_string(o, "contract"));
    return req::EnrollByBadge{std::move(badge), std::move(contract)};
}

Parsed parse_set_security_level(const Object& o) {
    TRY_ASSIGN(level, json::req_int<std::uint8_t>(o, "level", kU8));
    return req::SetSecurityLevel{level};
}

// Shared by identify_once and the three verify commands, all of which treat the level as optional.
json::Result<dispatcher::SecurityLevel> security_level(const Object& o) {
    return json::opt_int<std::uint8_t>(o, "security_level", kU8);
}

Parsed parse_identify_once(const Object& o) {
    TRY_ASSIGN(level, security_level(o));
    return req::IdentifyOnce{level};
}

Parsed parse_verify_user(const Object& o) {
    TRY_ASSIGN(user_id, json::req_string(o, "user_id"));
    TRY_ASSIGN(level, security_level(o));
    return req::VerifyUser{std::move(user_id), level};
}

Parsed parse_verify_by_badge(const Object& o) {
    TRY_ASSIGN(badge, json::req_string(o, "badge"));
    TRY_ASSIGN(contract, json::req_string(o, "contract"));
    TRY_ASSIGN(level, security_level(o));
    return req::VerifyByBadge{std::move(badge), std::move(contract), level};
}

Parsed parse_verify_last_capture(const Object& o) {
    TRY_ASSIGN(user_id, json::req_string(o, "user_id"));
    TRY_ASSIGN(level, security_level(o));
    return req::VerifyLastCapture{std::move(user_id), level};
}

Parsed parse_get_template(const Object& o) {
    TRY_ASSIGN(position, json::req_int<std::uint16_t>(o, "position", kU16));
    return req::GetTemplate{position};
}

Parsed parse_sync_templates(const Object& o) {
    // Positions and base64 text are only read here; any u16 position passes. Range, decoding and
    // size are checked later by `sync_request`.
    const json::Json* entries = json::member(o, "entries");
    if (!entries) return json::data_error("missing field `entries`");
    if (!entries->is_array())
        return json::data_error(
            fmt::format("invalid type: {}, expected a sequence", json::describe(*entries)));
    SyncTemplatesJson out;
    out.entries.reserve(entries->size());
    // An entry that is not an object, or that lacks position or template, fails the whole request
    // at that entry.
    for (const auto& element : *entries) {
        TRY_ASSIGN(entry, json::as_object(element));
        TRY_ASSIGN(position, json::req_int<std::uint16_t>(*entry, "position", kU16));
        TRY_ASSIGN(text, json::req_string(*entry, "template"));
        TRY_ASSIGN(user_id, json::opt_string(*entry, "user_id"));
        // An empty id would be recorded as the slot's owner and match no person ever again.
        if (user_id && user_id->empty())
            return json::data_error("invalid value: empty string, expected a non-empty user id");
        out.entries.push_back(SyncEntryJson{position, std::move(text), std::move(user_id)});
    }
    return out;
}

Parsed parse_set_log_filter(const Object& o) {
    TRY_ASSIGN(written, json::req_string(o, "filter"));
    // Parsed here, so a filter that does not parse becomes a Malformed error. Only a clipped copy
    // of the given text goes into the message.
    auto filter = log::Filter::parse(written);
    if (!filter)
        return json::data_error(fmt::format("invalid log filter `{}`", text::clip(written)));
    return service::SetLogFilter{std::move(*filter)};
}

template <class R>
Parsed no_parameters(const Object&) {
    return R{};
}

#undef TRY_ASSIGN

struct Command {
    std::string_view name;
    Parsed (*parse)(const Object&);
};

// The `command` text selects a parser by exact, case-sensitive comparison. This order is also the
// order in which `unknown_command` lists the names.
constexpr std::array<Command, 20> kCommands = {{
    {"ping", no_parameters<req::Ping>},
    {"enroll_count", no_parameters<req::EnrollCount>},
    {"set_led", parse_set_led},
    {"find_free_slot", no_parameters<req::FindFreeSlot>},
    {"delete_by_position", parse_delete_by_position},
    {"delete_by_user", parse_delete_by_user},
    {"delete_all", no_parameters<req::DeleteAll>},
    {"enroll_user", parse_enroll_user},
    {"enroll_by_badge", parse_enroll_by_badge},
    {"set_security_level", parse_set_security_level},
    {"identify_once", parse_identify_once},
    {"verify_user", parse_verify_user},
    {"verify_by_badge", parse_verify_by_badge},
    {"verify_last_capture", parse_verify_last_capture},
    {"get_template", parse_get_template},
    {"sync_templates", parse_sync_templates},
    {"sync_from_storage", no_parameters<req::SyncFromStorage>},
    {"reconcile", no_parameters<req::Reconcile>},
    {"status", no_parameters<service::Status>},
    {"set_log_filter", parse_set_log_filter},
}};

// Lists every table name in backticks, separated by commas, after the clipped name that was given.
// For example, "foo" yields "unknown variant `foo`, expected one of `ping`, `enroll_count`, ...".
std::string unknown_command(std::string_view name) {
    std::string known;
    for (const auto& c : kCommands) {
        if (!known.empty()) known += ", ";
        known += fmt::format("`{}`", c.name);
    }
    return fmt::format("unknown variant `{}`, expected one of {}", text::clip(name), known);
}

// The payload must be an object with a string `command`. The chosen parser receives the whole
// object, `command` included, and members that no parser asks for are never read.
Parsed read_envelope(const json::Json& value) {
    auto object = json::as_object(value);
    if (!object) return std::unexpected(object.error());
    auto name = json::req_string(**object, "command");
    if (!name) return std::unexpected(name.error());
    for (const auto& c : kCommands)
        if (c.name == *name) return c.parse(**object);
    return json::data_error(unknown_command(*name));
}

// Space, tab, line feed, form feed, carriage return (not vertical tab).
bool is_blank(std::string_view payload) {
    for (char c : payload)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
    return true;
}

// Only a Syntax error means the text was not JSON. Every other kind, including the data errors of
// `read_envelope`, is reported as Malformed.
EnvelopeError from_json_error(json::Error error) {
    if (error.kind == json::ErrorKind::Syntax)
        return EnvelopeError::not_json(std::move(error.message));
    return EnvelopeError::malformed(std::move(error.message));
}

bool slot_in_range(std::uint16_t position) { return position < SLOT_COUNT; }

std::unexpected<EnvelopeError> out_of_range(std::uint16_t position) {
    return std::unexpected(EnvelopeError::slot_out_of_range(position));
}

// Entries in order; the first one that fails decides and no partial request is made.
std::expected<dispatcher::Request, EnvelopeError> sync_request(const SyncTemplatesJson& sync) {
    req::SyncTemplates out;
    out.entries.reserve(sync.entries.size());
    for (const auto& entry : sync.entries) {
        // Checks run in the order range, base64, size, so an entry with both a bad slot and bad
        // text reports the slot.
        if (!slot_in_range(entry.position)) return out_of_range(entry.position);
        auto bytes = base64::decode(entry.template_b64);
        if (!bytes)
            return std::unexpected(EnvelopeError::malformed(
                fmt::format("sync entry at slot {}: base64 decode failed: {}", entry.position,
                            bytes.error())));
        // The module takes nothing else: its data packet has no length of its own.
        if (bytes->size() != TEMPLATE_SIZE)
            return std::unexpected(EnvelopeError::malformed(
                fmt::format("sync entry at slot {}: template is {} bytes, a template is {} bytes",
                            entry.position, bytes->size(), TEMPLATE_SIZE)));
        // The user id is copied as given, and stays absent when the entry had none.
        out.entries.push_back(
            dispatcher::SyncEntry{entry.position, std::move(*bytes), entry.user_id});
    }
    return out;
}

}  // namespace

std::string EnvelopeError::message() const {
    switch (kind) {
        case Kind::NotJson: return "payload is not valid JSON: " + description;
        case Kind::Malformed: return "unknown command or malformed payload: " + description;
        case Kind::SlotOutOfRange:
            return fmt::format("slot position {} is out of range (must be 0..{})", position,
                               SLOT_COUNT);
    }
    // Reached only if `kind` holds a value outside the three cases above.
    return description;
}

std::expected<RequestEnvelope, EnvelopeError> parse_envelope(std::string_view payload) {
    // Checked before parsing, because blank text is not valid JSON. Without this check, an empty
    // request would get a NotJson error instead of being answered as a ping.
    if (is_blank(payload)) return req::Ping{};
    auto value = json::parse(payload);
    // Errors from both stages pass through the same classification.
    if (!value) return std::unexpected(from_json_error(std::move(value.error())));
    auto envelope = read_envelope(*value);
    if (!envelope) return std::unexpected(from_json_error(std::move(envelope.error())));
    return std::move(*envelope);
}

// Status is copied but SetLogFilter is moved out, which leaves the envelope's filter moved-from.
// `decode_v2` returns as soon as this yields a command, so that envelope never reaches
// `to_request`.
std::optional<ServiceCommand> service_command(RequestEnvelope& envelope) {
    if (auto* status = std::get_if<service::Status>(&envelope)) return *status;
    if (auto* filter = std::get_if<service::SetLogFilter>(&envelope)) return std::move(*filter);
    return std::nullopt;
}

std::expected<dispatcher::Request, EnvelopeError> to_request(RequestEnvelope envelope) {
    // A service command that gets this far is refused as Malformed rather than turned into a
    // module request.
    if (std::holds_alternative<service::Status>(envelope) ||
        std::holds_alternative<service::SetLogFilter>(envelope))
        return std::unexpected(
            EnvelopeError::malformed("a command of the service itself, not a module request"));
    if (auto* sync = std::get_if<SyncTemplatesJson>(&envelope)) return sync_request(*sync);
    // Only DeleteByPosition and GetTemplate carry a slot. Their parsers accept any u16, so the
    // check against SLOT_COUNT happens here.
    std::optional<std::uint16_t> slot;
    if (auto* r = std::get_if<req::DeleteByPosition>(&envelope)) slot = r->position;
    if (auto* r = std::get_if<req::GetTemplate>(&envelope)) slot = r->position;
    if (slot && !slot_in_range(*slot)) return out_of_range(*slot);
    return std::visit(
        [](auto&& r) -> dispatcher::Request {
            using R = std::decay_t<decltype(r)>;
            // This branch lets the lambda compile for every alternative. The returns above already
            // handle these three types, so the empty SyncTemplates here is never produced.
            if constexpr (std::is_same_v<R, SyncTemplatesJson> ||
                          std::is_same_v<R, service::Status> ||
                          std::is_same_v<R, service::SetLogFilter>)
                return req::SyncTemplates{};  // taken care of above
            else
                return std::move(r);
        },
        std::move(envelope));
}

}  // namespace tamsor::transport
