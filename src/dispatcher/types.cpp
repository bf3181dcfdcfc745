/*
 * Renders the dispatcher's requests, answers, errors and events as text for the logs. Each
 * function hands its variant to std::visit with an `overloaded` set of lambdas, one per
 * alternative, so an alternative added to a variant in the header needs a lambda here or the visit
 * no longer compiles. Two helpers keep the renderings uniform: optional security levels appear as
 * Some(n) or None, and byte buffers appear only by their length. Text fields such as user ids,
 * badges and contracts go through text::quoted.
 */
#include "dispatcher/types.hpp"

#include <fmt/format.h>

#include "common/overloaded.hpp"
#include "common/text.hpp"

namespace tamsor::dispatcher {
namespace {

// An absent level renders as None and a level of 3 as Some(3), so a request that leaves the level
// unset can be told apart from one that sets it.
std::string level_text(const SecurityLevel& level) {
    return level ? fmt::format("Some({})", *level) : "None";
}

// Only the size is printed, so template contents never reach a log line; a 3-byte buffer renders
// as <3 bytes>.
std::string bytes_text(const Bytes& bytes) {
    return fmt::format("<{} bytes>", bytes.size());
}

}  // namespace

std::string to_string(const Request& request) {
    // std::visit needs every lambda to return the same type. That is why lambdas returning a bare
    // literal declare -> std::string; without it they would return const char* and the visit would
    // not compile.
    return std::visit(
        overloaded{
            [](const req::Ping&) -> std::string { return "Ping"; },
            [](const req::EnrollCount&) -> std::string { return "EnrollCount"; },
            [](const req::SetLed& r) { return fmt::format("SetLed {{ on: {} }}", r.on); },
            [](const req::DeleteByPosition& r) {
                return fmt::format("DeleteByPosition({})", r.position);
            },
            [](const req::DeleteByUser& r) {
                return fmt::format("DeleteByUser({})", text::quoted(r.user_id));
            },
            [](const req::DeleteAll&) -> std::string { return "DeleteAll"; },
            [](const req::FindFreeSlot&) -> std::string { return "FindFreeSlot"; },
            [](const req::EnrollUser& r) {
                return fmt::format("EnrollUser {{ user_id: {} }}", text::quoted(r.user_id));
            },
            [](const req::EnrollByBadge& r) {
                return fmt::format("EnrollByBadge {{ badge: {}, contract: {} }}",
                                   text::quoted(r.badge), text::quoted(r.contract));
            },
            [](const req::VerifyByBadge& r) {
                return fmt::format(
                    "VerifyByBadge {{ badge: {}, contract: {}, security_level: {} }}",
                    text::quoted(r.badge), text::quoted(r.contract), level_text(r.security_level));
            },
            [](const req::SetSecurityLevel& r) {
                return fmt::format("SetSecurityLevel {{ level: {} }}", r.level);
            },
            [](const req::IdentifyOnce& r) {
                return fmt::format("IdentifyOnce {{ security_level: {} }}",
                                   level_text(r.security_level));
            },
            [](const req::VerifyUser& r) {
                return fmt::format("VerifyUser {{ user_id: {}, security_level: {} }}",
                                   text::quoted(r.user_id), level_text(r.security_level));
            },
            [](const req::SyncTemplates& r) {
                // Built by hand rather than with one format call because the entry count varies.
                // Two entries give "SyncTemplates { entries: [SyncEntry { ... }, SyncEntry { ...
                // }] }", and an empty list gives "SyncTemplates { entries: [] }".
                std::string out = "SyncTemplates { entries: [";
                for (std::size_t i = 0; i < r.entries.size(); ++i) {
                    if (i) out += ", ";
                    const SyncEntry& e = r.entries[i];
                    // This is a format string, so its literal brace is doubled. The plain string
                    // appends below use single braces.
                    out += fmt::format("SyncEntry {{ position: {}, template: {}", e.position,
                                       bytes_text(e.template_));
                    // The user_id field appears only for entries that carry one; an entry without
                    // an owner shows just its position and template size.
                    if (e.user_id) out += ", user_id: " + text::quoted(*e.user_id);
                    out += " }";
                }
                return out + "] }";
            },
            [](const req::GetTemplate& r) {
                return fmt::format("GetTemplate {{ position: {} }}", r.position);
            },
            [](const req::SyncFromStorage&) -> std::string { return "SyncFromStorage"; },
            [](const req::Reconcile&) -> std::string { return "Reconcile"; },
            [](const req::ApplyChanges& r) -> std::string {
                // Only the number of people is logged, not their user ids or documents.
                return fmt::format("ApplyChanges {{ people: {} }}", r.people.size());
            },
            [](const req::VerifyLastCapture& r) {
                return fmt::format("VerifyLastCapture {{ user_id: {}, security_level: {} }}",
                                   text::quoted(r.user_id), level_text(r.security_level));
            },
        },
        request);
}

std::string to_string(const Response& response) {
    return std::visit(
        overloaded{
            [](const resp::Ok&) -> std::string { return "Ok"; },
            [](const resp::Pong&) -> std::string { return "Pong"; },
            [](const resp::EnrollCount& r) { return fmt::format("EnrollCount({})", r.count); },
            [](const resp::FreeSlot& r) {
                // The optional position mirrors level_text, giving FreeSlot(Some(7)) or
                // FreeSlot(None).
                return r.position ? fmt::format("FreeSlot(Some({}))", *r.position)
                                  : std::string("FreeSlot(None)");
            },
            [](const resp::EnrolledAt& r) { return fmt::format("EnrolledAt({})", r.position); },
            [](const resp::Identified& r) {
                return fmt::format("Identified {{ user_id: {}, position: {} }}",
                                   text::quoted(r.user_id), r.position);
            },
            [](const resp::Unidentified&) -> std::string { return "Unidentified"; },
            [](const resp::Verified&) -> std::string { return "Verified"; },
            [](const resp::SyncComplete& r) {
                // fmt::join separates the failed positions with commas, so failures at 4 and 9
                // read "failed: [4, 9]" and a clean upload reads "failed: []".
                return fmt::format("SyncComplete {{ total: {}, failed: [{}] }}", r.total,
                                   fmt::join(r.failed, ", "));
            },
            [](const resp::Template& r) {
                return fmt::format("Template {{ position: {}, bytes: {} }}", r.position,
                                   bytes_text(r.bytes));
            },
        },
        response);
}

// Gives the human-readable error text. Wrapped errors from the driver, storage, resolver and
// template store take a prefix naming their source in front of their own message().
std::string DispatcherError::message() const {
    return std::visit(
        overloaded{
            [](const err::DispatcherShutdown&) -> std::string { return "dispatcher shut down"; },
            [](const err::ReplyCancelled&) -> std::string { return "reply channel cancelled"; },
            [](const err::DeviceError& e) { return "driver: " + e.error.message(); },
            [](const err::StorageError& e) { return "storage: " + e.error.message(); },
            [](const err::NoFreeSlot&) -> std::string {
                return "device has no free slots (all 3000 occupied)";
            },
            [](const err::NotEnrolled&) -> std::string { return "unknown user or position"; },
            [](const err::UserAlreadyEnrolled&) -> std::string {
                return "user is already enrolled";
            },
            [](const err::EnrollTimeout& e) {
                return fmt::format("enrollment step {} timed out waiting for {}", e.step, e.what);
            },
            [](const err::CaptureTimeout&) -> std::string {
                return "timed out waiting for finger press";
            },
            [](const err::VerifyFailed&) -> std::string {
                return "1:1 verify did not match the stored template";
            },
            [](const err::InvalidSecurityLevel& e) {
                // The rejected level is formatted as a number, so a request with level 7 reads
                // "got 7".
                return fmt::format("security level must be 1..=5, got {}", e.level);
            },
            [](const err::StaleCapture&) -> std::string {
                return "no fresh capture is available to reuse";
            },
            [](const err::AlreadySyncing&) -> std::string {
                return "a template sync is already in progress";
            },
            [](const err::BadFinger& e) {
                return fmt::format("image quality too poor after {} attempts", e.attempts);
            },
            [](const err::EnrollFailed& e) {
                return fmt::format("device reported enroll-failed on step {}", e.step);
            },
            [](const err::DuplicateFingerprint& e) {
                // Follows the Some/None style used for levels, giving Some("alice") when the
                // slot's owner is known and None when it is not.
                std::string existing =
                    e.existing ? "Some(" + text::quoted(*e.existing) + ")" : std::string("None");
                return fmt::format("finger is already enrolled at slot {} (existing user: {})",
                                   e.slot, existing);
            },
            [](const err::ResolveError& e) { return "resolve: " + e.error.message(); },
            [](const err::TemplateStoreError& e) { return "template store: " + e.error.message(); },
            [](const err::ModeNotAvailable&) -> std::string {
                return "operation not available in current mode";
            },
        },
        kind);
}

// One rendering per broadcast event. Payloads such as the person's stored document on Identified
// are left out, and only the user id and position are shown.
std::string to_string(const DispatcherEvent& event) {
    return std::visit(
        overloaded{
            [](const ev::DeviceConnected&) -> std::string { return "DeviceConnected"; },
            [](const ev::FingerTouched&) -> std::string { return "FingerTouched"; },
            [](const ev::Identified& e) {
                return fmt::format("Identified {{ user_id: {}, position: {} }}",
                                   text::quoted(e.user_id), e.position);
            },
            [](const ev::Unidentified&) -> std::string { return "Unidentified"; },
            [](const ev::EnrollWaiting& e) { return fmt::format("EnrollWaiting({})", e.step); },
            [](const ev::EnrollStepComplete& e) {
                return fmt::format("EnrollStepComplete({})", e.step);
            },
            [](const ev::EnrollStepRetrying& e) {
                return fmt::format("EnrollStepRetrying({}, {})", e.step, e.reason);
            },
            [](const ev::SyncProgress& e) {
                // Progress reads as done over total, for example SyncProgress(3/10) after the
                // third of ten entries.
                return fmt::format("SyncProgress({}/{})", e.done, e.total);
            },
            [](const ev::Fatal& e) { return fmt::format("Fatal({})", e.reason); },
            [](const ev::UploadEnded& e) {
                // The failed count comes before the total, so two failures in ten read
                // "UploadEnded(2 failed of 10)".
                return fmt::format("UploadEnded({} failed of {})", e.failed, e.total);
            },
        },
        event);
}

}  // namespace tamsor::dispatcher
