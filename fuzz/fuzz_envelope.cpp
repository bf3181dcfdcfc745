// v2 request envelope: parse_envelope, then to_request. Input: the payload.
#include "harness.hpp"
#include "transport/envelope.hpp"

namespace {

using namespace tamsor;
using namespace tamsor::transport;
namespace req = dispatcher::req;

// Only space, tab, line feed, form feed and carriage return count as white space, and the empty
// string counts as blank.
bool blank(std::string_view s) {
    return s.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

void one(std::string_view input) {
    auto envelope = parse_envelope(input);
    if (!envelope) {
        const auto& e = envelope.error();
        // Blank input must never be rejected; it parses to an envelope.
        fuzz::check(!blank(input), "white space rejected");
        fuzz::check(e.kind != EnvelopeError::Kind::SlotOutOfRange, "slot checked while parsing");
        // NotJson exactly when the JSON reader itself fails on the syntax.
        auto value = json::parse(input);
        // NotJson is reserved for inputs where json::parse itself fails with a syntax error. Valid
        // JSON of the wrong shape, or any other parse failure, must take the "unknown command or
        // malformed payload: " prefix instead.
        const bool syntax = !value && value.error().kind == json::ErrorKind::Syntax;
        fuzz::check(syntax == (e.kind == EnvelopeError::Kind::NotJson), "misclassified error",
                    e.message());
        fuzz::check(e.message().starts_with(syntax ? "payload is not valid JSON: "
                                                   : "unknown command or malformed payload: "),
                    "error text prefix", e.message());
        return;
    }
    // Blank input is accepted without being JSON, so only non-blank accepted input must be an
    // object with a "command" member.
    if (!blank(input)) {
        auto value = json::parse(input);
        fuzz::check(value && value->is_object() && value->contains("command"),
                    "accepted something that is not an envelope");
    }
    // Service commands end here without going through to_request. An accepted log filter's text
    // must parse again.
    if (auto command = service_command(*envelope)) {
        if (auto* f = std::get_if<service::SetLogFilter>(&*command))
            fuzz::check(log::Filter::parse(f->filter.text()).has_value(),
                        "accepted filter does not read back", f->filter.text());
        return;
    }
    auto request = to_request(std::move(*envelope));
    if (!request) {
        const auto& e = request.error();
        fuzz::check(e.kind != EnvelopeError::Kind::NotJson, "syntax error after parsing");
        // After parsing, only two rejections are expected: a slot at or above SLOT_COUNT, or a
        // malformed sync entry whose description names its slot.
        if (e.kind == EnvelopeError::Kind::SlotOutOfRange)
            fuzz::check(e.position >= SLOT_COUNT, "slot in range rejected");
        else
            fuzz::check(e.description.starts_with("sync entry at slot "), "unexpected malformed",
                        e.description);
        return;
    }
    if (auto* r = std::get_if<req::DeleteByPosition>(&*request))
        fuzz::check(r->position < SLOT_COUNT, "slot out of range accepted");
    if (auto* r = std::get_if<req::GetTemplate>(&*request))
        fuzz::check(r->position < SLOT_COUNT, "slot out of range accepted");
    if (auto* r = std::get_if<req::SyncTemplates>(&*request))
        for (const auto& e : r->entries) {
            fuzz::check(e.position < SLOT_COUNT, "sync slot out of range accepted");
            // Sync entries must also carry templates of exactly TEMPLATE_SIZE bytes.
            fuzz::check(e.template_.size() == TEMPLATE_SIZE, "template of another size accepted");
        }
    fuzz::check(!dispatcher::to_string(*request).empty(), "request without debug text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    one(tamsor::fuzz::text(data, size));
    return 0;
}
