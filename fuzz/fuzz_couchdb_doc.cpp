// CouchDB documents as the service reads them one at a time: parse_document with the members
// each document type names, then the type's reader (DocReader underneath). Input: one selector
// byte (the document type, modulo their number), then the body as CouchDB would send it.
//
// The readers are checked against a plain restatement of their rules (which members are
// required, which may be null, which must be booleans or u16), including which problem the
// error names when there are several; an accepted document must be written out and read back
// the same, and nothing may throw.
#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "contract/contract.hpp"
#include "harness.hpp"
#include "resolver/couchdb.hpp"
#include "couchdb/client.hpp"
#include "storage/couchdb_storage.hpp"
#include "template_store/couchdb.hpp"

namespace {

using namespace tamsor;
using json::Json;
using fuzz::check;

enum class Rule { ReqString, OptString, OptBool, ReqU16 };
struct Member {
    std::string_view name;
    Rule rule;
};

// The error a reader must report for `obj`, in the readers' order: the first wrong type among
// the members in the order they are read, otherwise the first missing one; nothing when the
// document is acceptable.
std::optional<std::string> expected_error(const Json::object_t& obj, std::span<const Member> members) {
    // Only the first missing required member is remembered, while any wrong type returns at once,
    // so a type fault later in the list still wins. Example: with `_id` absent and `template` = 5,
    // the template rules give "invalid type: …, expected a string", not "missing field `_id`".
    std::optional<std::string> missing;
    for (const auto& m : members) {
        const Json* v = json::member(obj, m.name);
        // Each member's value is looked up once and judged by its rule. An absent optional member
        // is never an error.
        switch (m.rule) {
            case Rule::ReqString:
                if (!v) {
                    // Several absent required members report only the earliest in the list.
                    if (!missing) missing = fmt::format("missing field `{}`", m.name);
                } else if (!v->is_string()) {
                    return fmt::format("invalid type: {}, expected a string", json::describe(*v));
                }
                break;
            case Rule::OptString:
                // Null counts as absent for an optional string, so only a present non-null
                // non-string fails.
                if (v && !v->is_null() && !v->is_string())
                    return fmt::format("invalid type: {}, expected a string", json::describe(*v));
                break;
            case Rule::OptBool:
                // Unlike OptString, null is not excused here: a present null fails as "expected a
                // boolean".
                if (v && !v->is_boolean())
                    return fmt::format("invalid type: {}, expected a boolean", json::describe(*v));
                break;
            case Rule::ReqU16:
                if (!v) {
                    if (!missing) missing = fmt::format("missing field `{}`", m.name);
                } else if (v->is_number_unsigned()) {
                    if (v->get<std::uint64_t>() > 0xFFFF)
                        return fmt::format("invalid value: integer `{}`, expected u16",
                                           v->get<std::uint64_t>());
                } else if (v->is_number_integer()) {
                    // A signed value may be negative, so both bounds are checked: -1 gives
                    // "invalid value: integer `-1`, expected u16".
                    auto s = v->get<std::int64_t>();
                    if (s < 0 || s > 0xFFFF)
                        return fmt::format("invalid value: integer `{}`, expected u16", s);
                } else {
                    // Floats, strings, null and the rest fall here as type errors.
                    return fmt::format("invalid type: {}, expected u16", json::describe(*v));
                }
                break;
        }
    }
    // Empty when nothing was missing and every present member fit its rule, meaning the document
    // must be accepted.
    return missing;
}

// A reader's verdict against the restated rules; true when the document was accepted.
template <class Doc>
bool judge(const json::Result<Doc>& doc, const Json& value, std::string_view type,
           std::span<const Member> members) {
    // A body that is not an object must be refused with the reader's type name in the text, e.g.
    // an array read as "struct UserDoc".
    if (!value.is_object()) {
        check(!doc, "non-object accepted", type);
        check(doc.error().message ==
                  fmt::format("invalid type: {}, expected {}", json::describe(value), type),
              "non-object error text", doc.error().message);
        return false;
    }
    // Safe to take the object by reference, since the branch above returned for every other kind.
    auto expected = expected_error(value.get_ref<const Json::object_t&>(), members);
    if (!expected) {
        // The refusal text is passed only when there is one, so a success never reads `error()`.
        check(doc.has_value(), "acceptable document refused", doc ? "" : doc.error().message);
        return true;
    }
    check(!doc, "unacceptable document accepted", *expected);
    // Reader faults must be data errors, keeping them apart from the syntax errors parse_document
    // reports.
    check(doc.error().kind == json::ErrorKind::Data, "reader error is not a data error");
    check(doc.error().message == *expected, "reader reports another problem first",
          doc.error().message + " instead of " + *expected);
    return false;
}

// Null for an absent or non-string member. Callers dereference it only for required members after
// judge accepted, which guarantees a string there. The pointer aims into `obj` and lives as long
// as it does.
const std::string* string_member(const Json& obj, std::string_view name) {
    const Json* v = json::member(obj.get_ref<const Json::object_t&>(), name);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Null and absent both map to nullopt, matching OptString, which allows either.
std::optional<std::string> opt_member(const Json& obj, std::string_view name) {
    if (const auto* s = string_member(obj, name)) return *s;
    return std::nullopt;
}

// An absent member reads as true, the default the readers are held to. It is only called after
// judge, so a present value is a boolean.
bool bool_member(const Json& obj, std::string_view name) {
    const Json* v = json::member(obj.get_ref<const Json::object_t&>(), name);
    return v ? v->get<bool>() : true;
}

// parse_document against the strict reader: the same value wherever the strict one accepts
// (it refuses every repeated member, parse_document only the named ones at the top level), the
// same syntax verdict, and a repeated named member as the only extra refusal.
json::Result<Json> parse(std::string_view body, std::span<const std::string_view> named) {
    // Both parsers see the same body, so their verdicts can be compared case by case.
    auto doc = couchdb::parse_document(body, named);
    auto strict = json::parse(body);
    // Wherever strict JSON succeeds, parse_document must agree on the value too, not just on
    // success.
    if (strict) {
        check(doc && *doc == *strict, "strict JSON read differently");
    } else if (strict.error().kind == json::ErrorKind::Syntax) {
        check(!doc && doc.error().kind == json::ErrorKind::Syntax, "syntax error missed",
              strict.error().message);
        check(doc.error().message == strict.error().message, "syntax error texts differ",
              doc.error().message);
    }
    // From here on, parse_document has refused.
    if (!doc) {
        check(!doc.error().message.empty(), "error without text");
        // Whatever strict JSON accepts, parse_document must accept too, so a refusal here means
        // strict refused as well.
        check(!strict, "document refused that strict JSON accepts", doc.error().message);
        if (doc.error().kind == json::ErrorKind::Data &&
            doc.error().message.starts_with("duplicate field `")) {
            // The member name is cut from between the backquotes: "duplicate field `enabled`"
            // leaves "enabled". It must be one of `named`, since only those are refused.
            const auto& m = doc.error().message;
            std::string_view name(m);
            name.remove_prefix(std::string_view("duplicate field `").size());
            check(name.ends_with('`'), "duplicate text", m);
            name.remove_suffix(1);
            check(std::find(named.begin(), named.end(), name) != named.end(),
                  "repeat of a member nobody named refused", m);
        }
        return doc;
    }
    // What we accept must survive being written out (as a client's write would do).
    auto again = couchdb::parse_document(json::dump(*doc), named);
    check(again && *again == *doc, "document does not read back the same");
    return doc;
}

// Repeats of these top-level members are refused. Repeats of any other member pass parse_document.
constexpr std::array<std::string_view, 5> kTemplateNamed{"_id", "_rev", "template", "format",
                                                         "enabled"};
// The order is the reader's read order; expected_error relies on it to pick which fault is
// reported first.
constexpr std::array<Member, 5> kTemplateMembers{{{"_id", Rule::ReqString},
                                                  {"_rev", Rule::OptString},
                                                  {"template", Rule::ReqString},
                                                  {"format", Rule::OptString},
                                                  {"enabled", Rule::OptBool}}};

void template_doc(std::string_view body) {
    using template_store::DecodeNote;
    // A refused body ends the case; parse has already checked the refusal.
    auto value = parse(body, kTemplateNamed);
    if (!value) return;
    auto doc = template_store::read_template_doc(*value);
    // Field checks run only for documents that both the reader and the restated rules accept.
    if (!judge(doc, *value, "struct TemplateDoc", kTemplateMembers)) return;
    // Each field must equal the raw member, with absent or null optionals as nullopt and an absent
    // `enabled` as true.
    check(doc->id == *string_member(*value, "_id") &&
              doc->template_b64 == *string_member(*value, "template") &&
              doc->rev == opt_member(*value, "_rev") &&
              doc->format == opt_member(*value, "format") &&
              doc->enabled == bool_member(*value, "enabled"),
          "template document fields");

    // The writer's output must parse with the same named list and read as an equal document.
    auto written = template_store::write_template_doc(*doc);
    auto back = couchdb::parse_document(written, kTemplateNamed);
    check(back.has_value(), "written template document unreadable", written);
    auto reread = template_store::read_template_doc(*back);
    check(reread && *reread == *doc, "template document does not read back the same", written);

    std::vector<DecodeNote> notes;
    // Notes come back through the callback, so they are collected to count and inspect them.
    auto bytes = template_store::decode_template(*doc, [&](DecodeNote n) { notes.push_back(n); });
    auto raw = base64::decode(doc->template_b64);
    // A kept template must be exactly TEMPLATE_SIZE bytes. It may carry at most one note,
    // LegacyPickle, and only when no format was given.
    if (bytes) {
        check(bytes->size() == TEMPLATE_SIZE, "template of the wrong size");
        check(notes.empty() || (notes.size() == 1 && notes[0].kind == DecodeNote::Kind::LegacyPickle &&
                                !doc->format),
              "template kept with a refusal");
        // With no note, the bytes must be the plain base64 decoding of the member.
        if (notes.empty()) check(raw && *raw == *bytes, "template is not the decoded text");
    } else {
        // A refusal carries exactly one note, never LegacyPickle, and it names this document's id.
        check(notes.size() == 1 && notes[0].kind != DecodeNote::Kind::LegacyPickle,
              "template refused without exactly one reason");
        check(notes[0].id == doc->id, "refusal names another document");
        // InvalidBase64 is reported exactly when base64 decoding fails.
        check((notes[0].kind == DecodeNote::Kind::InvalidBase64) == !raw,
              "base64 refusal misreported");
        // With a format and decodable base64, "raw" must be refused as WrongRawSize and any other
        // format as UnknownFormat.
        if (doc->format)
            check(notes[0].kind == (*doc->format == "raw" ? DecodeNote::Kind::WrongRawSize
                                                          : DecodeNote::Kind::UnknownFormat) ||
                      !raw,
                  "format refusal misreported");
    }
}

constexpr std::array<Member, 4> kUserMembers{{{"_id", Rule::ReqString},
                                              {"name", Rule::OptString},
                                              {"enabled", Rule::OptBool},
                                              {"status", Rule::OptString}}};
constexpr std::array<std::string_view, 4> kUserNamed{"_id", "name", "enabled", "status"};

// The body is judged like a template, with the user members and named list.
void user_doc(std::string_view body) {
    auto value = parse(body, kUserNamed);
    if (!value) return;
    auto doc = resolver::read_user_doc(*value);
    if (!judge(doc, *value, "struct UserDoc", kUserMembers)) return;
    check(doc->id == *string_member(*value, "_id") && doc->name == opt_member(*value, "name") &&
              doc->enabled == bool_member(*value, "enabled") &&
              doc->status == opt_member(*value, "status"),
          "user document fields");
    // A user is disabled when `enabled` is false or `status` is exactly "deleted". Any other
    // status, or none, leaves an enabled user active.
    check(doc->disabled() == (!doc->enabled || doc->status == std::optional<std::string>("deleted")),
          "disabled user misjudged");
}

constexpr std::array<Member, 6> kCredentialMembers{{{"_id", Rule::ReqString},
                                                    {"user_id", Rule::OptString},
                                                    {"user_name", Rule::OptString},
                                                    {"badge", Rule::ReqString},
                                                    {"contract", Rule::ReqString},
                                                    {"enabled", Rule::OptBool}}};
constexpr std::array<std::string_view, 6> kCredentialNamed{"_id",   "user_id",  "user_name",
                                                           "badge", "contract", "enabled"};

void credential_doc(std::string_view body) {
    auto value = parse(body, kCredentialNamed);
    if (!value) return;
    auto doc = resolver::read_credential_doc(*value);
    if (!judge(doc, *value, "struct CredentialDoc", kCredentialMembers)) return;
    // Each field must equal its raw member, with `badge` and `contract` required.
    check(doc->id == *string_member(*value, "_id") &&
              doc->user_id == opt_member(*value, "user_id") &&
              doc->user_name == opt_member(*value, "user_name") &&
              doc->badge == *string_member(*value, "badge") &&
              doc->contract == *string_member(*value, "contract") &&
              doc->enabled == bool_member(*value, "enabled"),
          "credential document fields");
    // The id holds the contract, two further characters and the badge: contract "ct-1" with badge
    // "04A1" gives length 10.
    auto id = resolver::credential_id(doc->contract, doc->badge);
    check(id.size() == doc->contract.size() + 2 + doc->badge.size(), "credential id length");
    // contract_of is only checked for contracts that contain no `::`.
    if (doc->contract.find("::") == std::string::npos)
        check(resolver::contract_of(id) == doc->contract, "contract of a credential id", id);
}

// The enrollment documents of both dialects, as the store reads each `_find` element.
constexpr std::array<Member, 6> kEnrollmentMembers{{{"_id", Rule::ReqString},
                                                    {"_rev", Rule::OptString},
                                                    {"rut", Rule::OptString},
                                                    {"n", Rule::ReqU16},
                                                    {"template_b64", Rule::OptString},
                                                    {"type", Rule::OptString}}};
// The other dialect: `position` takes the place of `n`, and there is no rut or type.
constexpr std::array<Member, 4> kPositionMembers{{{"_id", Rule::ReqString},
                                                  {"_rev", Rule::OptString},
                                                  {"position", Rule::ReqU16},
                                                  {"template_b64", Rule::OptString}}};

// Shared by both dialects once a document is accepted. It checks the round trip through the writer
// and the conversion to an enrollment.
void check_enrollment(const storage::EnrollmentDoc& doc) {
    auto written = storage::write_enrollment_doc(doc);
    auto back = json::parse(written);
    check(back.has_value(), "written enrollment document unreadable", written);
    auto reread = storage::read_enrollment_doc(*back);
    check(reread && *reread == doc, "enrollment document does not read back the same", written);

    auto enrollment = storage::to_enrollment(doc);
    // The slot range is checked before the template, so a document with both faults must report
    // InvalidSlot.
    if (doc.n >= SLOT_COUNT) {
        check(!enrollment && std::holds_alternative<couchdb::CouchDbError::InvalidSlot>(
                                 enrollment.error().kind),
              "slot out of range accepted");
        return;
    }
    // An absent template passes. A present one that fails base64 must give a Base64 error.
    if (doc.template_b64 && !base64::decode(*doc.template_b64)) {
        check(!enrollment &&
                  std::holds_alternative<couchdb::CouchDbError::Base64>(enrollment.error().kind),
              "undecodable template accepted");
        return;
    }
    // Past both checks, conversion must succeed and keep the id as user and `n` as position.
    check(enrollment.has_value(), "valid enrollment refused");
    check(enrollment->user_id == doc.id && enrollment->position == doc.n,
          "enrollment fields");
    // Written back the way the store writes it, it reads as the same enrollment.
    auto stored = storage::to_document(*enrollment);
    // The stored form must convert back to an equal enrollment.
    auto again = storage::to_enrollment(stored);
    check(again && *again == *enrollment, "enrollment does not survive being stored");
    // The store writes rut equal to id and type "enrollment".
    check(stored.rut == stored.id && stored.type == "enrollment", "stored enrollment layout");
}

void enrollment_doc(std::string_view body) {
    // The empty named list means parse_document refuses no repeated member here.
    auto value = parse(body, {});
    if (!value) return;
    // The same body is tried as both dialects independently, and both may accept it.
    auto fleet = storage::read_enrollment_doc(*value);
    if (judge(fleet, *value, "struct EnrollmentDoc", kEnrollmentMembers)) {
        // An absent or null `rut` reads as "" and `type` as "enrollment".
        check(fleet->id == *string_member(*value, "_id") &&
                  fleet->n == value->at("n").get<std::uint16_t>() &&
                  fleet->rut == opt_member(*value, "rut").value_or("") &&
                  fleet->type == opt_member(*value, "type").value_or("enrollment"),
              "enrollment document fields");
        check_enrollment(*fleet);
    }
    auto position = storage::read_position_doc(*value);
    if (judge(position, *value, "struct PositionDoc", kPositionMembers)) {
        // Migration copies id into rut and position into `n`, keeps rev and template, and sets
        // type "enrollment".
        auto migrated = storage::migrate_position_doc(*position);
        check(migrated.id == position->id && migrated.rut == position->id &&
                  migrated.n == position->position && migrated.rev == position->rev &&
                  migrated.template_b64 == position->template_b64 && migrated.type == "enrollment",
              "migrated document fields");
        check_enrollment(migrated);
    }
}

// `RevDoc` (before a delete) and `ContainerDoc` (the contract): one optional string each.
void single_member_doc(std::string_view body, std::string_view name) {
    // Only the one member is named, so only its repeat is refused.
    const std::array<std::string_view, 1> named{name};
    auto value = parse(body, named);
    if (!value) return;
    auto obj = json::as_object(*value);
    // Non-object bodies are not judged here.
    if (!obj) return;
    auto member = json::opt_string(**obj, name);
    const std::array<Member, 1> rule{{{name, Rule::OptString}}};
    auto expected = expected_error(**obj, rule);
    // opt_string must succeed exactly when the OptString rule finds nothing. On failure, its text
    // must match the restated one.
    check(member.has_value() == !expected, "optional string misjudged", std::string(name));
    if (!member) check(member.error().message == *expected, "optional string error text");
}

// The cache uses its own parser rather than parse. Anything it accepts must also be one strict
// JSON object.
void contract_cache(std::string_view body) {
    auto entry = contract::parse_cache(body);
    if (!entry) return;
    auto strict = json::parse(body);
    check(strict && strict->is_object(), "cache accepted that is not one JSON object");
    auto text = contract::render_cache(*entry);
    auto back = contract::parse_cache(text);
    // Rendering then reparsing must give an equal entry, and rendering that entry again must give
    // identical text.
    check(back && *back == *entry, "contract cache does not read back the same", text);
    check(contract::render_cache(*back) == text, "contract cache renders differently");
}

void one(std::uint8_t selector, std::string_view body) {
    // Seven cases, so e.g. selector 10 gives 3, the enrollment documents, and 6 or 13 give the
    // contract cache.
    switch (selector % 7) {
        case 0: return template_doc(body);
        case 1: return user_doc(body);
        case 2: return credential_doc(body);
        case 3: return enrollment_doc(body);
        case 4: return single_member_doc(body, "_rev");
        case 5: return single_member_doc(body, "contract");
        default: return contract_cache(body);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An empty input has no selector byte and is skipped.
    if (size == 0) return 0;
    // A reader that throws would take the request it serves down with it.
    try {
        // The first byte picks the document type; the rest is the body.
        one(data[0], fuzz::text(data + 1, size - 1));
    } catch (const std::exception& e) {
        fuzz::fail("reader threw", e.what());
    } catch (...) {
        fuzz::fail("reader threw");
    }
    return 0;
}
