// The dispatcher's vocabulary: requests, successful answers, errors and broadcast events.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "common/json.hpp"
#include "driver/driver_error.hpp"
#include "resolver/user_resolver.hpp"
#include "storage/enrollment_store.hpp"
#include "template_store/template_store.hpp"

namespace tamsor::dispatcher {

// One template of an upload. With `user_id` the slot's owner travels with it (a restore into an
// emptied module brings the mapping back); without it only the module slot is written.
struct SyncEntry {
    SlotPosition position;
    Bytes template_;
    std::optional<UserId> user_id{};
    // The shared document's revision the template is (store-planned entries), recorded once
    // written for a slot whose mapping keeps no copy.
    std::string revision{};
    bool operator==(const SyncEntry&) const = default;
};

using SecurityLevel = std::optional<std::uint8_t>;

// One person a change feed named, with their documents as the feeds delivered them (null when
// deleted); a document no feed delivered is read when the change is applied.
struct PersonChange {
    UserId user_id;
    std::optional<json::Json> template_doc{};
    std::optional<json::Json> person_doc{};
    bool operator==(const PersonChange&) const = default;
};

namespace req {
struct Ping {};
struct EnrollCount {};
struct SetLed {
    bool on;
};
struct DeleteByPosition {
    SlotPosition position;
};
struct DeleteByUser {
    UserId user_id;
};
struct DeleteAll {};
struct FindFreeSlot {};
struct EnrollUser {
    UserId user_id;
};
struct EnrollByBadge {
    std::string badge;
    std::string contract;
};
struct VerifyByBadge {
    std::string badge;
    std::string contract;
    SecurityLevel security_level;
};
struct SetSecurityLevel {
    std::uint8_t level;
};
struct IdentifyOnce {
    SecurityLevel security_level;
};
struct VerifyUser {
    UserId user_id;
    SecurityLevel security_level;
};
struct SyncTemplates {
    std::vector<SyncEntry> entries;
};
struct GetTemplate {
    SlotPosition position;
};
struct SyncFromStorage {};
struct Reconcile {};
// Brings the module in step for the people named, reading nothing else of the stores; answers
// `SyncComplete` once their uploads are done.
struct ApplyChanges {
    std::vector<PersonChange> people;
};
struct VerifyLastCapture {
    UserId user_id;
    SecurityLevel security_level;
};
}  // namespace req

using Request =
    std::variant<req::Ping, req::EnrollCount, req::SetLed, req::DeleteByPosition,
                 req::DeleteByUser, req::DeleteAll, req::FindFreeSlot, req::EnrollUser,
                 req::EnrollByBadge, req::VerifyByBadge, req::SetSecurityLevel,
                 req::IdentifyOnce, req::VerifyUser, req::SyncTemplates, req::GetTemplate,
                 req::SyncFromStorage, req::Reconcile, req::VerifyLastCapture,
                 req::ApplyChanges>;

// Debug rendering for logs: the variant and its fields; template bytes by their length only.
std::string to_string(const Request& request);

namespace resp {
struct Ok {};
struct Pong {};
struct EnrollCount {
    std::uint32_t count;
};
struct FreeSlot {
    std::optional<SlotPosition> position;
};
struct EnrolledAt {
    SlotPosition position;
};
struct Identified {
    UserId user_id;
    SlotPosition position;
};
struct Unidentified {};
struct Verified {};
struct SyncComplete {
    std::uint64_t total;
    std::vector<SlotPosition> failed;
};
struct Template {
    SlotPosition position;
    Bytes bytes;
};
}  // namespace resp

using Response = std::variant<resp::Ok, resp::Pong, resp::EnrollCount, resp::FreeSlot,
                              resp::EnrolledAt, resp::Identified, resp::Unidentified,
                              resp::Verified, resp::SyncComplete, resp::Template>;

std::string to_string(const Response& response);

namespace err {
struct DispatcherShutdown {};
struct ReplyCancelled {};
struct DeviceError {
    driver::DriverError error;
};
struct StorageError {
    storage::EnrollmentStoreError error;
};
struct NoFreeSlot {};
struct NotEnrolled {};
struct UserAlreadyEnrolled {};
struct EnrollTimeout {
    std::uint8_t step;
    std::string what;  // "press", "release" or "capture (finger kept lifting)"
};
struct CaptureTimeout {};
struct VerifyFailed {};
struct InvalidSecurityLevel {
    std::uint8_t level;
};
struct StaleCapture {};
struct AlreadySyncing {};
struct BadFinger {
    std::uint8_t attempts;
};
struct EnrollFailed {
    std::uint8_t step;
};
struct DuplicateFingerprint {
    SlotPosition slot;
    std::optional<UserId> existing;
};
struct ResolveError {
    resolver::UserResolverError error;
};
struct TemplateStoreError {
    template_store::TemplateBackendError error;
};
struct ModeNotAvailable {};
}  // namespace err

struct DispatcherError {
    using Kind = std::variant<err::DispatcherShutdown, err::ReplyCancelled, err::DeviceError,
                              err::StorageError, err::NoFreeSlot, err::NotEnrolled,
                              err::UserAlreadyEnrolled, err::EnrollTimeout, err::CaptureTimeout,
                              err::VerifyFailed, err::InvalidSecurityLevel, err::StaleCapture,
                              err::AlreadySyncing, err::BadFinger, err::EnrollFailed,
                              err::DuplicateFingerprint, err::ResolveError,
                              err::TemplateStoreError, err::ModeNotAvailable>;
    Kind kind;

    template <class K>
        requires(!std::is_same_v<std::decay_t<K>, DispatcherError> &&
                 std::is_constructible_v<Kind, K>)
    DispatcherError(K k) : kind(std::move(k)) {}

    std::string message() const;
    template <class K>
    bool is() const {
        return std::holds_alternative<K>(kind);
    }
    template <class K>
    const K* get() const {
        return std::get_if<K>(&kind);
    }
    // A DeviceError carrying this negative acknowledgement.
    bool is_device_nack(protocol::NackError::Kind nack) const {
        auto* d = get<err::DeviceError>();
        return d && d->error.is_nack(nack);
    }
};

using DispatchResult = std::expected<Response, DispatcherError>;

namespace ev {
struct DeviceConnected {};
struct FingerTouched {};
struct Identified {
    UserId user_id;
    SlotPosition position;
    std::optional<json::Json> user;  // the person's stored document, passed through unchanged
};
struct Unidentified {};
struct EnrollWaiting {
    std::uint8_t step;
};
struct EnrollStepComplete {
    std::uint8_t step;
};
struct EnrollStepRetrying {
    std::uint8_t step;
    std::string reason;  // always "bad-finger"
};
struct SyncProgress {
    std::uint64_t done;
    std::uint64_t total;
};
struct Fatal {
    std::string reason;
};
// The upload has ended, however it went: the dispatcher takes another upload from now on.
struct UploadEnded {
    std::uint64_t total;
    std::uint64_t failed;
};
}  // namespace ev

using DispatcherEvent =
    std::variant<ev::DeviceConnected, ev::FingerTouched, ev::Identified, ev::Unidentified,
                 ev::EnrollWaiting, ev::EnrollStepComplete, ev::EnrollStepRetrying,
                 ev::SyncProgress, ev::Fatal, ev::UploadEnded>;

std::string to_string(const DispatcherEvent& event);

inline constexpr std::size_t REQUEST_QUEUE_CAPACITY = 32;
inline constexpr std::size_t EVENT_CHANNEL_CAPACITY = 64;

}  // namespace tamsor::dispatcher
