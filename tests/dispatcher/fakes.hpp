// In-memory stores and resolver for the dispatcher's flows. Each can be told to fail.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "common/base64.hpp"
#include "resolver/user_resolver.hpp"
#include "storage/enrollment_store.hpp"
#include "template_store/template_store.hpp"

namespace tamsor::fakes {

using boost::asio::awaitable;

// In-memory implementations of the enrollment store, the template store and the user resolver,
// which the dispatcher tests hand to the task. Each keeps its data in public maps that tests fill
// and inspect directly. Most calls first check a public failure setting, so one assignment makes a
// whole backend fail. The coroutines contain no co_await, so each call completes without
// suspending. The enrollment store keys rows by slot, and its insert refuses both an occupied slot
// and a user who already holds one.
class MemoryEnrollmentStore final : public storage::EnrollmentStore {
  public:
    template <class T>
    using Result = storage::StoreResult<T>;

    // Rows are keyed by slot and kept in ascending slot order.
    std::map<SlotPosition, storage::Enrollment> rows;
    // Every operation fails with this while it is set.
    std::optional<storage::EnrollmentStoreError> failure;

    // map overwrites the slot with a row that has no template. It bypasses insert's checks, so
    // tests can create states that insert would refuse.
    void map(const UserId& user, SlotPosition slot) {
        rows[slot] = storage::Enrollment{user, slot, std::nullopt};
    }

    awaitable<Result<std::vector<storage::Enrollment>>> list() override {
        if (failure) co_return std::unexpected(*failure);
        std::vector<storage::Enrollment> out;
        for (const auto& [slot, e] : rows) out.push_back(e);
        co_return out;
    }
    awaitable<Result<std::optional<storage::Enrollment>>> get_by_position(
        SlotPosition slot) override {
        if (failure) co_return std::unexpected(*failure);
        auto it = rows.find(slot);
        if (it == rows.end()) co_return std::nullopt;
        co_return it->second;
    }
    awaitable<Result<std::optional<storage::Enrollment>>> get_by_user(
        const UserId& user_id) override {
        if (failure) co_return std::unexpected(*failure);
        // This is a linear scan that returns the user's lowest slot.
        for (const auto& [slot, e] : rows)
            if (e.user_id == user_id) co_return e;
        co_return std::nullopt;
    }
    awaitable<Result<void>> insert(storage::Enrollment enrollment) override {
        if (failure) co_return std::unexpected(*failure);
        // The slot is checked before the user, so an insert that breaks both rules reports
        // SlotOccupied.
        if (rows.contains(enrollment.position))
            co_return std::unexpected(storage::EnrollmentStoreError{
                storage::EnrollmentStoreError::SlotOccupied{enrollment.position}});
        for (const auto& [slot, e] : rows)
            if (e.user_id == enrollment.user_id)
                co_return std::unexpected(storage::EnrollmentStoreError{
                    storage::EnrollmentStoreError::UserAlreadyEnrolled{e.user_id}});
        rows[enrollment.position] = std::move(enrollment);
        co_return Result<void>{};
    }
    awaitable<Result<void>> delete_by_position(SlotPosition slot) override {
        if (failure) co_return std::unexpected(*failure);
        // Erasing an unmapped slot still succeeds.
        rows.erase(slot);
        co_return Result<void>{};
    }
    awaitable<Result<void>> delete_by_user(const UserId& user_id) override {
        if (failure) co_return std::unexpected(*failure);
        std::erase_if(rows, [&](const auto& kv) { return kv.second.user_id == user_id; });
        co_return Result<void>{};
    }
    awaitable<Result<std::optional<SlotPosition>>> find_free_slot() override {
        if (failure) co_return std::unexpected(*failure);
        // Returns the first unmapped slot from 0 upward. For example, rows at {0, 1} give 2;
        // nullopt only when all SLOT_COUNT slots are mapped.
        for (std::uint32_t slot = 0; slot < SLOT_COUNT; ++slot)
            if (!rows.contains(static_cast<SlotPosition>(slot)))
                co_return static_cast<SlotPosition>(slot);
        co_return std::nullopt;
    }
    awaitable<Result<std::size_t>> count() override {
        if (failure) co_return std::unexpected(*failure);
        co_return rows.size();
    }
};

// Keeps templates by user id. Every call checks failure first.
class MemoryTemplateStore final : public template_store::TemplateStore {
  public:
    template <class T>
    using Result = template_store::TemplateResult<T>;

    std::map<UserId, Bytes> templates;
    std::optional<template_store::TemplateBackendError> failure;
    // Only `get` fails while it is set (a store that lists but cannot read one document).
    std::optional<template_store::TemplateBackendError> get_failure;

    awaitable<Result<std::optional<Bytes>>> get(const UserId& user_id) override {
        if (failure) co_return std::unexpected(*failure);
        // failure is checked before get_failure, so its error wins when both are set.
        if (get_failure) co_return std::unexpected(*get_failure);
        auto it = templates.find(user_id);
        if (it == templates.end()) co_return std::nullopt;
        co_return it->second;
    }
    awaitable<Result<std::string>> save(const UserId& user_id, const Bytes& bytes) override {
        if (failure) co_return std::unexpected(*failure);
        templates[user_id] = bytes;
        // Returns a revision numbered by save count: the first save gives "rev-1".
        co_return "rev-" + std::to_string(++saves);
    }
    std::size_t saves = 0;
    awaitable<Result<std::vector<template_store::StoredTemplate>>> list(
        const template_store::WantBytes& want_bytes) override {
        if (failure) co_return std::unexpected(*failure);
        std::vector<template_store::StoredTemplate> out;
        for (const auto& [user, bytes] : templates) {
            // With no callback every entry keeps its bytes. Keep::Nothing drops the entry, and any
            // other answer keeps the user with empty bytes.
            const auto keep = want_bytes ? want_bytes(user, "", bytes) : template_store::Keep::Template;
            if (keep == template_store::Keep::Nothing) continue;
            out.push_back({user, keep == template_store::Keep::Template ? bytes : Bytes{}});
        }
        co_return out;
    }
    awaitable<Result<bool>> has_documents() override {
        if (failure) co_return std::unexpected(*failure);
        co_return !templates.empty();
    }
    // Fed documents are {"_rev": .., "template": <base64>, "enabled": <bool>}.
    std::optional<template_store::SharedTemplate> template_of(const json::Json& doc) const override {
        // A document without "enabled" counts as enabled. A template that fails to decode yields
        // nullopt.
        if (!doc.is_object() || !doc.value("enabled", true)) return std::nullopt;
        auto decoded = base64::decode(doc.value("template", std::string()));
        if (!decoded) return std::nullopt;
        return template_store::SharedTemplate{std::move(*decoded), doc.value("_rev", std::string())};
    }
};

// Normal-mode style people plus badges; each question can be made to fail.
class MemoryResolver final : public resolver::UserResolver {
  public:
    template <class T>
    using Result = resolver::ResolverResult<T>;

    struct Person {
        bool enabled = true;
        std::optional<json::Json> doc;
    };
    std::map<UserId, Person> people;
    std::map<std::pair<std::string, std::string>, UserId> badges;  // (badge, contract)
    bool fail_is_enabled = false;
    bool fail_fetch_user_doc = false;
    std::vector<UserId> enabled_checks;  // who was asked about, in order

    // Wraps text as a Backend error.
    static resolver::UserResolverError backend(std::string text) {
        return {resolver::UserResolverError::Backend{std::move(text)}};
    }

    // resolve has no failure switch. A badge is looked up only in badges, without consulting
    // people or their enabled flag.
    awaitable<Result<resolver::ResolvedUser>> resolve(resolver::ResolverInput input) override {
        if (auto* badge = std::get_if<resolver::BadgeInput>(&input)) {
            auto it = badges.find({badge->badge, badge->contract});
            if (it == badges.end())
                co_return std::unexpected(resolver::UserResolverError{
                    resolver::UserResolverError::BadgeNotFound{badge->badge, badge->contract}});
            // A badge result carries the badge and contract alongside the user.
            co_return resolver::ResolvedUser{it->second, std::nullopt, badge->badge,
                                             badge->contract};
        }
        const auto& user_id = std::get<UserId>(input);
        auto it = people.find(user_id);
        if (it == people.end())
            co_return std::unexpected(
                resolver::UserResolverError{resolver::UserResolverError::UserNotFound{user_id}});
        if (!it->second.enabled)
            co_return std::unexpected(
                resolver::UserResolverError{resolver::UserResolverError::UserDisabled{user_id}});
        co_return resolver::ResolvedUser{user_id, std::nullopt, std::nullopt, std::nullopt};
    }
    awaitable<Result<bool>> is_enabled(const UserId& user_id) override {
        // The user is recorded before the failure check, so failed calls are listed too.
        enabled_checks.push_back(user_id);
        if (fail_is_enabled) co_return std::unexpected(backend("users db unreachable"));
        auto it = people.find(user_id);
        // An unknown user is reported as not enabled rather than as an error.
        co_return it != people.end() && it->second.enabled;
    }
    awaitable<Result<std::optional<json::Json>>> fetch_user_doc(const UserId& user_id) override {
        if (fail_fetch_user_doc) co_return std::unexpected(backend("users db unreachable"));
        auto it = people.find(user_id);
        if (it == people.end()) co_return std::nullopt;
        // A person without a document gives nullopt, the same as an unknown user.
        co_return it->second.doc;
    }
    // Fed documents are {"enabled": <bool>}.
    Result<bool> enabled_in(const UserId&, const json::Json& doc) const override {
        // A non-object document is false. A missing "enabled" field counts as true.
        return doc.is_object() && doc.value("enabled", true);
    }
};

}  // namespace tamsor::fakes
