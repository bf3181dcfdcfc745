// The store-driven upload lists: the facts of each person gathered (the whole store, or only the
// people a change feed named), decided by the planner, and applied — deletions and mappings at
// once, templates queued for the upload.
#include <map>
#include <utility>

#include "common/log.hpp"
#include "dispatcher/flow.hpp"
#include "dispatcher/plan.hpp"

namespace tamsor::dispatcher::flow {

using boost::asio::awaitable;
using log::kv;
using plan::Action;
using plan::Admission;
using plan::PersonFacts;
using plan::SharedFact;

namespace {

struct Applied {
    std::vector<SyncEntry> entries;
    std::size_t loaded = 0;
    std::size_t replaced = 0;
    std::size_t removed = 0;
    std::size_t skipped_disabled = 0;
    std::size_t skipped_unmapped = 0;
};

awaitable<Outcome<void>> remove_row(Context& cx, const storage::Enrollment& row) {
    auto deleted = co_await delete_slot(cx, row.position);
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    auto removed = co_await cx.storage->delete_by_user(row.user_id);
    if (!removed) co_return fail(err::StorageError{std::move(removed.error())});
    co_return Outcome<void>{};
}

SharedFact usable(template_store::SharedTemplate shared) {
    return SharedFact{SharedFact::Kind::Usable, std::move(shared)};
}

Admission admission_of(const resolver::ResolverResult<bool>& enabled, PersonFacts& person) {
    if (!enabled) {
        person.admission_error = enabled.error().message();
        return Admission::Unknown;
    }
    return *enabled ? Admission::Enabled : Admission::Disabled;
}

// Everyone's admission in one bulk question; everyone is admitted without a resolver.
awaitable<void> ask_admissions(Context& cx, std::vector<PersonFacts*> people) {
    if (!cx.resolver) {
        for (auto* person : people) person->admission = Admission::Enabled;
        co_return;
    }
    std::vector<UserId> users;
    users.reserve(people.size());
    for (const auto* person : people) users.push_back(person->user_id);
    auto enabled = co_await cx.resolver->are_enabled(users);
    for (std::size_t i = 0; i < people.size(); ++i)
        people[i]->admission = admission_of(enabled[i], *people[i]);
}

// Deletions and refreshed slots first, so that the slots freed can go to the newcomers, who
// get the lowest free slots in the order given.
awaitable<Outcome<Applied>> apply(Context& cx, std::vector<PersonFacts>& people,
                                  bool load_unmapped) {
    Applied out;
    std::vector<const PersonFacts*> newcomers;
    std::vector<std::pair<UserId, std::string>> adopted;
    for (const auto& person : people) {
        note_progress(cx);
        const Action action = plan::decide(person, load_unmapped);
        if (person.mapping && person.admission == Admission::Unknown && !person.admission_error.empty())
            TLOG_WARN(T, "sync: could not check enabled status, keeping user",
                      kv("user_id", person.user_id), kv("error", person.admission_error));
        switch (action) {
            case Action::Keep:
                break;
            case Action::RemoveDisabled:
            case Action::RemoveWithdrawn: {
                if (action == Action::RemoveDisabled)
                    TLOG_INFO(T, "sync: user disabled — removing from device",
                              kv("user_id", person.user_id), kv("position", person.mapping->position));
                else
                    TLOG_INFO(T, "sync: template withdrawn — removing from device",
                              kv("user_id", person.user_id), kv("position", person.mapping->position));
                auto removed = co_await remove_row(cx, *person.mapping);
                if (!removed) co_return std::unexpected(std::move(removed.error()));
                ++out.removed;
                break;
            }
            case Action::Replace:
                TLOG_INFO(T, "sync: template replaced — uploading into the same slot",
                          kv("user_id", person.user_id), kv("position", person.mapping->position));
                out.entries.push_back(SyncEntry{person.mapping->position, person.shared.shared.bytes,
                                                person.user_id, person.shared.shared.rev});
                ++out.replaced;
                break;
            case Action::Adopt:
                if (!person.shared.shared.rev.empty())
                    adopted.emplace_back(person.user_id, person.shared.shared.rev);
                break;
            case Action::Load:
                newcomers.push_back(&person);
                break;
            case Action::SkipDisabled:
                ++out.skipped_disabled;
                break;
            case Action::SkipUnchecked:
                TLOG_WARN(T, "sync: could not check enabled status, skipping",
                          kv("user_id", person.user_id), kv("error", person.admission_error));
                break;
            case Action::SkipUnmapped:
                ++out.skipped_unmapped;
                break;
        }
    }
    // Mappings from before the revisions were kept: what the slot holds is taken as current.
    if (!adopted.empty()) {
        auto noted = co_await cx.storage->note_revisions(std::move(adopted));
        if (!noted)
            TLOG_WARN(T, "sync: could not record the slots' template revisions",
                      kv("error", noted.error().message()));
    }
    for (const auto* person : newcomers) {
        note_progress(cx);
        auto slot = co_await cx.storage->find_free_slot();
        if (!slot) co_return fail(err::StorageError{std::move(slot.error())});
        if (!*slot) {
            TLOG_WARN(T, "sync: device capacity exhausted, stopping");
            break;
        }
        const auto& shared = person->shared.shared;
        storage::Enrollment enrollment{person->user_id, **slot, shared.bytes};
        auto inserted = co_await cx.storage->insert(std::move(enrollment));
        if (!inserted) co_return fail(err::StorageError{std::move(inserted.error())});
        out.entries.push_back(SyncEntry{**slot, shared.bytes, person->user_id, shared.rev});
        ++out.loaded;
    }
    co_return out;
}

awaitable<Outcome<std::vector<SyncEntry>>> load_sync_from_local_storage(Context& cx) {
    auto rows = co_await cx.storage->list();
    if (!rows) co_return fail(err::StorageError{std::move(rows.error())});
    std::vector<SyncEntry> entries;
    std::size_t skipped = 0;
    for (auto& row : *rows) {
        if (row.template_)
            entries.push_back(SyncEntry{row.position, std::move(*row.template_), row.user_id});
        else
            ++skipped;
    }
    if (skipped != 0)
        TLOG_WARN(T, "sync_from_storage: some rows had no template; skipping",
                  kv("skipped", skipped));
    co_return entries;
}

// Out of the coroutine: g++ 12 loses these debug lines when the loop sits in the coroutine's
// frame (seen under the sanitizers' build).
void log_kept_unread(const std::vector<UserId>& ids, const std::string& error) {
    for (const auto& user_id : ids)
        TLOG_DEBUG(T, "sync: store error during prune check — keeping user", kv("user_id", user_id),
                   kv("error", error));
}

// The facts of a mapped person: their slot, and what this board knows the slot holds.
awaitable<Outcome<PersonFacts>> mapped_facts(Context& cx, const UserId& user_id) {
    PersonFacts person{user_id};
    auto mapping = co_await cx.storage->get_by_user(user_id);
    if (!mapping) co_return fail(err::StorageError{std::move(mapping.error())});
    person.mapping = std::move(*mapping);
    if (person.mapping && !person.mapping->template_)
        person.held_revision = cx.storage->held_revision(user_id);
    co_return person;
}

}  // namespace

awaitable<Outcome<std::vector<SyncEntry>>> load_sync_from_storage(Context& cx,
                                                                  bool allow_unmapped) {
    if (!cx.template_store) co_return co_await load_sync_from_local_storage(cx);

    auto rows = co_await cx.storage->list();
    if (!rows) co_return fail(err::StorageError{std::move(rows.error())});
    const bool empty_cabinet = rows->empty();
    const bool load_unmapped = allow_unmapped || empty_cabinet;

    std::vector<PersonFacts> people;
    people.reserve(rows->size());
    std::map<UserId, std::size_t> mapped;  // index in `people`
    for (auto& row : *rows) {
        mapped.emplace(row.user_id, people.size());
        PersonFacts person{row.user_id};
        if (!row.template_) person.held_revision = cx.storage->held_revision(row.user_id);
        person.mapping = std::move(row);
        people.push_back(std::move(person));
    }
    rows->clear();

    // Bytes only where they may be written: a newcomer's, and a mapped person's whose slot
    // holds another template. Thousands of others are settled while listed and not kept.
    bool listed = false;
    std::size_t skipped_unmapped = 0;
    using template_store::Keep;
    template_store::WantBytes wanted = [&](const UserId& user, const std::string& rev, const Bytes& bytes) {
        note_progress(cx);  // the listing of thousands of templates is getting on
        listed = true;
        auto it = mapped.find(user);
        if (it == mapped.end()) {
            if (load_unmapped) return Keep::Template;
            ++skipped_unmapped;
            return Keep::Nothing;
        }
        PersonFacts& person = people[it->second];
        if (person.mapping->template_) {
            if (*person.mapping->template_ != bytes) return Keep::Template;
            // In step: nothing more is compared, and thousands of copies need not wait for the
            // end of the list.
            person.shared = SharedFact{SharedFact::Kind::InStep};
            person.mapping->template_.reset();
            return Keep::Nothing;
        }
        // Enrolled here: the revision tells, and only another one is to be written.
        return person.held_revision && *person.held_revision != rev ? Keep::Template : Keep::Revision;
    };
    auto templates = co_await cx.template_store->list(wanted);
    if (!templates) co_return fail(err::TemplateStoreError{std::move(templates.error())});

    bool prune_by_template = listed;
    if (!prune_by_template) {
        // An empty list may be a wrong database name or a replication still on its way: never
        // a reason to wipe the cabinet.
        auto has = co_await cx.template_store->has_documents();
        if (!has) co_return fail(err::TemplateStoreError{std::move(has.error())});
        prune_by_template = *has;
        if (!*has && !empty_cabinet)
            TLOG_WARN(T,
                      "sync: template store has no documents — skipping template-based prunes "
                      "(misconfigured TAMSOR_TEMPLATES_DB? replication not caught up?)",
                      kv("enrolled", mapped.size()));
    }

    for (auto& stored : *templates) {
        template_store::SharedTemplate shared{std::move(stored.bytes), std::move(stored.rev)};
        if (auto it = mapped.find(stored.user_id); it != mapped.end()) {
            people[it->second].shared = usable(std::move(shared));
        } else {
            PersonFacts person{stored.user_id};
            person.shared = usable(std::move(shared));
            people.push_back(std::move(person));
        }
    }
    templates->clear();

    // A mapped person missing from the list is asked about once more, all in one read (the list
    // stops at its limit, so absence from it alone proves nothing).
    if (prune_by_template) {
        std::vector<PersonFacts*> unlisted;
        std::vector<UserId> ids;
        for (std::size_t i = 0; i < mapped.size(); ++i)
            if (people[i].shared.kind == SharedFact::Kind::Unknown) {
                unlisted.push_back(&people[i]);
                ids.push_back(people[i].user_id);
            }
        if (!ids.empty()) {
            auto stored = co_await cx.template_store->get_many(ids);
            if (!stored) {
                log_kept_unread(ids, stored.error().message());
            } else {
                for (std::size_t i = 0; i < unlisted.size(); ++i)
                    unlisted[i]->shared = (*stored)[i] ? usable(std::move(*(*stored)[i]))
                                                       : SharedFact{SharedFact::Kind::Absent};
            }
        }
    }

    std::vector<PersonFacts*> asked;
    asked.reserve(people.size());
    for (auto& person : people) asked.push_back(&person);
    co_await ask_admissions(cx, std::move(asked));

    auto applied = co_await apply(cx, people, load_unmapped);
    if (!applied) co_return std::unexpected(std::move(applied.error()));
    if (applied->skipped_unmapped + skipped_unmapped != 0)
        TLOG_INFO(T,
                  "sync: unmapped templates not loaded (startup policy — unmapped on a "
                  "non-empty cabinet means revoked, not pending)",
                  kv("skipped_unmapped", applied->skipped_unmapped + skipped_unmapped));
    // `mended`: what differed between the store and this board (0 when they were in step).
    TLOG_INFO(T, "sync: reconciliation complete", kv("synced", applied->entries.size()),
              kv("skipped_disabled", applied->skipped_disabled),
              kv("skipped_unmapped", applied->skipped_unmapped + skipped_unmapped),
              kv("total_templates", applied->entries.size()),
              kv("mended", applied->loaded + applied->replaced + applied->removed));
    co_return std::move(applied->entries);
}

awaitable<Outcome<std::vector<SyncEntry>>> load_changes(Context& cx,
                                                        std::vector<PersonChange> changes) {
    if (!cx.template_store) co_return fail(err::ModeNotAvailable{});
    std::vector<PersonFacts> people;
    people.reserve(changes.size());
    for (const auto& change : changes) {
        auto person = co_await mapped_facts(cx, change.user_id);
        if (!person) co_return std::unexpected(std::move(person.error()));
        people.push_back(std::move(*person));
    }

    // What the feeds brought is used as it is; the other database is read once, for the people
    // whose decision depends on it.
    for (std::size_t i = 0; i < changes.size(); ++i) {
        PersonFacts& person = people[i];
        if (changes[i].template_doc) {
            auto shared = cx.template_store->template_of(*changes[i].template_doc);
            person.shared = shared ? usable(std::move(*shared)) : SharedFact{SharedFact::Kind::Absent};
        }
        if (changes[i].person_doc && !cx.resolver)
            person.admission = Admission::Enabled;
        else if (changes[i].person_doc)
            person.admission = admission_of(
                cx.resolver->enabled_in(person.user_id, *changes[i].person_doc), person);
    }
    std::vector<PersonFacts*> unread_templates;
    std::vector<UserId> template_ids;
    std::vector<PersonFacts*> unread_people;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        PersonFacts& person = people[i];
        if (!changes[i].template_doc && plan::needs_shared(person)) {
            unread_templates.push_back(&person);
            template_ids.push_back(person.user_id);
        }
        if (!changes[i].person_doc && plan::needs_admission(person)) unread_people.push_back(&person);
    }
    // A store that cannot answer fails the request: the feeds ask again, rather than the change
    // being taken as applied.
    if (!template_ids.empty()) {
        auto stored = co_await cx.template_store->get_many(template_ids);
        if (!stored) co_return fail(err::TemplateStoreError{std::move(stored.error())});
        for (std::size_t i = 0; i < unread_templates.size(); ++i)
            unread_templates[i]->shared = (*stored)[i] ? usable(std::move(*(*stored)[i]))
                                                       : SharedFact{SharedFact::Kind::Absent};
    }
    if (cx.resolver && !unread_people.empty()) {
        std::vector<UserId> users;
        for (const auto* person : unread_people) users.push_back(person->user_id);
        auto enabled = co_await cx.resolver->are_enabled(users);
        for (std::size_t i = 0; i < unread_people.size(); ++i) {
            if (!enabled[i]) co_return fail(err::ResolveError{std::move(enabled[i].error())});
            unread_people[i]->admission = *enabled[i] ? Admission::Enabled : Admission::Disabled;
        }
    } else {
        for (auto* person : unread_people) person->admission = Admission::Enabled;
    }

    auto applied = co_await apply(cx, people, true);
    if (!applied) co_return std::unexpected(std::move(applied.error()));
    TLOG_INFO(T, "sync: changes applied", kv("people", people.size()), kv("loaded", applied->loaded),
              kv("replaced", applied->replaced), kv("removed", applied->removed),
              kv("skipped_disabled", applied->skipped_disabled));
    co_return std::move(applied->entries);
}

}  // namespace tamsor::dispatcher::flow
