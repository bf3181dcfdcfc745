// Uploads, the store-driven loads, the chip audit and the deletions against the module
// simulator with in-memory stores.
#include "dispatcher/flows_fixture.hpp"

namespace tamsor::dispatcher_test {
namespace {

using protocol::Command;
using Kind = protocol::NackError::Kind;
using Strings = std::vector<std::string>;
using Slots = std::vector<std::uint16_t>;

// Tests for the dispatcher's template flows, run against the module simulator with in-memory
// stores. Covered are uploads of given entries, loads driven by the enrollment and template
// stores, the chip audit and the deletions. Each test seeds the resolver, the stores and the
// simulator's slots, starts the flows, sends requests and then checks four things: the text of
// each answer, the events, the commands the simulator received and the store rows left behind. The
// Flows helpers only seed state, so every test must call them before start_flows. Parameterised
// suites drive the cases where one rule has several outcomes.
class Flows : public FlowDispatcher {
  protected:
    // The same name always gives equal bytes, so a slot's content can be compared with t(name) to
    // tell whose template it holds.
    static Bytes t(const std::string& who) { return sim::ModuleSim::template_for(who); }
    // A person the resolver knows, enabled or not.
    void person(const std::string& user, bool enabled = true) {
        // Assignment replaces any earlier entry, so calling this again for the same user changes
        // that user's enabled flag.
        resolver->people[user] = {enabled, std::nullopt};
    }
    // Enabled people with a template in the shared store and no slot yet.
    void shared_people(std::initializer_list<const char*> users) {
        // Each user gets a template under their own name in the shared store and an enabled
        // resolver entry, but no enrollment row, so a store-driven sync treats them as waiting to
        // be loaded.
        for (auto who : users) {
            templates->templates[who] = t(who);
            person(who);
        }
    }
    // Builds one ownerless entry per slot, each holding the template of "u" plus the slot number.
    // For example, {2, 5} gives templates of "u2" and "u5".
    std::vector<SyncEntry> entries(std::vector<SlotPosition> slots) {
        std::vector<SyncEntry> out;
        for (auto s : slots) out.push_back(SyncEntry{s, t("u" + std::to_string(s))});
        return out;
    }
};

// ---- uploads

TEST_F(Flows, EmptyUploadCompletesAtOnceWithoutProgress) {
    // Events from start-up are drained first, so the check below sees only what the empty upload
    // produced.
    start_flows();
    take_events();
    EXPECT_EQ(text(call(req::SyncTemplates{{}})), "SyncComplete { total: 0, failed: [] }");
    EXPECT_TRUE(take_events().empty());
    EXPECT_TRUE(sim.received().empty());
}

TEST_F(Flows, FailedWriteIsReportedAndTheUploadGoesOn) {
    // The hook NACKs only the data packet that follows the SetTemplate for slot 5; slots 2 and 9
    // are still written.
    sim.on_command([](sim::ModuleSim& s, const sim::ReceivedCommand& rc) {
        if (rc.code == static_cast<std::uint16_t>(Command::SetTemplate) &&
            (rc.parameter & 0xFFFF) == 5)
            s.nack_next_data(nack_code(Kind::CommErr));
    });
    start_flows();
    take_events();
    EXPECT_EQ(text(call(req::SyncTemplates{entries({2, 5, 9})})),
              "SyncComplete { total: 3, failed: [5] }");
    // Progress is reported once before the first write and once after each entry, so a failed
    // entry still advances the count: 0/3 through 3/3, then the end event.
    EXPECT_EQ(take_events(), (Strings{"SyncProgress(0/3)", "SyncProgress(1/3)",
                                      "SyncProgress(2/3)", "SyncProgress(3/3)",
                                      "UploadEnded(1 failed of 3)"}));
    EXPECT_EQ(sim.occupied(), (Slots{2, 9}));
    auto warned = logs.find("sync: SetTemplate failed");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("position"), "5");
    // The upper 16 bits of every SetTemplate parameter must be 0xFFFF; the lower 16 bits carry the
    // slot position.
    for (const auto& c : sent(Command::SetTemplate)) EXPECT_EQ(c.parameter >> 16, 0xFFFFu);
    // A NACK answered at the data packet must not be counted as a consecutive transport error.
    EXPECT_TRUE(logs.find("consecutive transport error (in sync)").empty());
}

TEST_F(Flows, SecondUploadIsRefusedAndRequestsGoBetweenSteps) {
    // The second write answers late, so the Ping arrives while an upload step is in flight.
    sim.on_command([](sim::ModuleSim& s, const sim::ReceivedCommand& rc) {
        // Only slot 1's write is delayed, so the upload is held between its second and third
        // steps.
        if (rc.code == static_cast<std::uint16_t>(Command::SetTemplate) && (rc.parameter & 0xFFFF) == 1)
            s.delay_next_answer(150ms);
    });
    start_flows();
    auto first = send(req::SyncTemplates{entries({0, 1, 2})});
    // Sent while the first upload is still running; it must be answered with a refusal rather than
    // queued.
    auto second = send(req::SyncTemplates{entries({7})});
    run_until([&] { return second->has_value(); });
    ASSERT_TRUE(second->has_value());
    EXPECT_EQ(text(*second), "error: a template sync is already in progress");
    // Sending the Ping only after the second write has gone out makes it land inside that delayed
    // step.
    run_until([&] { return sim.count(Command::SetTemplate) >= 2; });
    auto pong = send(req::Ping{});
    run_until([&] { return first->has_value() && pong->has_value(); });
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ(text(*first), "SyncComplete { total: 3, failed: [] }");
    // The Ping's UsbInternalCheck sits between the second and third writes: the request was served
    // between upload steps, not after the whole upload.
    EXPECT_EQ(commands(), (std::vector<Command>{Command::SetTemplate, Command::SetTemplate,
                                                Command::UsbInternalCheck, Command::SetTemplate}));
    EXPECT_EQ(sim.occupied(), (Slots{0, 1, 2}));
}

// An entry that names its owner brings the slot's mapping back with the template, and is never
// written over a mapping that says otherwise: the module would admit that finger as the other
// person.
struct OwnedEntryCase {
    const char* name;
    std::optional<UserId> user_id;  // of the entry for slot 4, holding "a"'s template
    Strings mapped_before;          // "user@slot"
    // Whether slot 4 ends up holding "a"'s template rather than the "old" one placed there before
    // the flows start.
    bool written;
    Strings mapped_after;
    // The exact text the SyncTemplates call must answer with.
    const char* reply;
    const char* conflict_field;  // of "sync: slot belongs to someone else", when refused
    // The value expected in conflict_field; ignored when conflict_field is null.
    const char* conflict_value;
};

class OwnedUpload : public Flows, public ::testing::WithParamInterface<OwnedEntryCase> {};

TEST_P(OwnedUpload, WritesAndMapsOnlyWhatTheStoreAllows) {
    const auto& c = GetParam();
    // Each "user@slot" row becomes a mapping in the store before the flows start. For example,
    // "b@4" maps b to slot 4.
    for (const auto& row : c.mapped_before) {
        const auto at = row.find('@');
        storage->map(row.substr(0, at), static_cast<SlotPosition>(std::stoi(row.substr(at + 1))));
    }
    // Slot 4 already holds another template, so a refused write shows as "old" still being there.
    sim.set_slot(4, t("old"));
    start_flows();
    EXPECT_EQ(text(call(req::SyncTemplates{{SyncEntry{4, t("a"), c.user_id}}})), c.reply);
    EXPECT_EQ(sim.slot(4), c.written ? t("a") : t("old"));
    EXPECT_EQ(rows(), c.mapped_after);
    auto refused = logs.find("sync: slot belongs to someone else");
    // Exactly one refusal log is expected when a conflict is named, and none otherwise.
    ASSERT_EQ(refused.size(), c.conflict_field ? 1u : 0u);
    if (c.conflict_field) {
        EXPECT_EQ(refused[0].field("position"), "4");
        EXPECT_EQ(refused[0].field("user_id"), "a");
        EXPECT_EQ(refused[0].field(c.conflict_field), c.conflict_value);
    }
}

// Five cases: a new owner is recorded, an identical mapping is kept, a slot mapped to b is
// refused, an owner already mapped to slot 9 is refused, and an ownerless entry is written without
// any mapping.
INSTANTIATE_TEST_SUITE_P(
    Cases, OwnedUpload,
    ::testing::Values(
        OwnedEntryCase{"NewOwnerIsRecorded", "a", {}, true, {"a@4"},
                       "SyncComplete { total: 1, failed: [] }", nullptr, nullptr},
        OwnedEntryCase{"SameMappingIsKept", "a", {"a@4"}, true, {"a@4"},
                       "SyncComplete { total: 1, failed: [] }", nullptr, nullptr},
        OwnedEntryCase{"SlotOfSomeoneElse", "a", {"b@4"}, false, {"b@4"},
                       "SyncComplete { total: 1, failed: [4] }", "owner", "b"},
        OwnedEntryCase{"OwnerInAnotherSlot", "a", {"a@9"}, false, {"a@9"},
                       "SyncComplete { total: 1, failed: [4] }", "mapped_to", "9"},
        OwnedEntryCase{"NoOwnerMapsNothing", std::nullopt, {}, true, {},
                       "SyncComplete { total: 1, failed: [] }", nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A store that cannot say who owns the slot stops the write; one that refuses the new mapping
// after the write fails the entry.
TEST_F(Flows, OwnedEntryFailsWhenTheStoreCannotCheckOrRecordTheOwner) {
    // Slot 4 holds an old template, so the refused write in the first half shows as that template
    // being left in place.
    sim.set_slot(4, t("old"));
    start_flows();
    // With a failure set, the store's owner check errors out; the entry fails before anything is
    // written to the module.
    storage->failure = storage::EnrollmentStoreError{
        storage::EnrollmentStoreError::SlotOccupied{4}};
    EXPECT_EQ(text(call(req::SyncTemplates{{SyncEntry{4, t("a"), "a"}}})),
              "SyncComplete { total: 1, failed: [4] }");
    EXPECT_EQ(sim.slot(4), t("old"));
    auto unchecked = logs.find("sync: could not check the slot's owner");
    ASSERT_EQ(unchecked.size(), 1u);
    EXPECT_EQ(unchecked[0].field("error"), "slot 4 is already occupied");

    // The second half lets the owner check pass, but the store changes between the check and the
    // insert.
    storage->failure.reset();
    // The hook maps "a" to slot 9 just before the insert, so recording "a" at slot 4 meets an
    // existing enrollment of "a" and is refused.
    hooked->before_insert = [&] { storage->map("a", 9); };  // another writer of the store
    EXPECT_EQ(text(call(req::SyncTemplates{{SyncEntry{4, t("a"), "a"}}})),
              "SyncComplete { total: 1, failed: [4] }");
    // The mapping made by the other writer is the only row left; no row for slot 4 was recorded.
    EXPECT_EQ(rows(), Strings{"a@9"});
    auto unrecorded = logs.find("sync: could not record the slot's owner");
    ASSERT_EQ(unrecorded.size(), 1u);
    EXPECT_EQ(unrecorded[0].field("user_id"), "a");
    EXPECT_EQ(unrecorded[0].field("error"), "user a is already enrolled");
}

// ---- sync from storage and the audit
// A sync request that meets a running upload is refused before it loads or changes anything:
// otherwise it maps people whose templates the refused upload never writes.
enum class Starter { Templates, FromStorage };
// One case per pair of a running upload (starter) and a sync request that arrives while it runs
// (arriving).
struct DuringUploadCase {
    const char* name;
    Starter starter;
    Request arriving;
};

class SyncDuringUpload : public Flows, public ::testing::WithParamInterface<DuringUploadCase> {};

TEST_P(SyncDuringUpload, IsRefusedBeforeAnyStoreWork) {
    const auto& c = GetParam();
    // These three people give SyncFromStorage exactly three templates to load, matching the three
    // entries of the SyncTemplates starter.
    shared_people({"x1", "x2", "x3"});
    sim.on_command([](sim::ModuleSim& s, const sim::ReceivedCommand& rc) {
        // Every write is delayed, so the running upload is still in flight when the second request
        // arrives.
        if (rc.code == static_cast<std::uint16_t>(Command::SetTemplate))
            s.delay_next_answer(100ms);
    });
    start_flows();
    // Either starter ends up issuing three SetTemplate commands, which is what the completion text
    // below expects.
    Request starter = c.starter == Starter::Templates ? Request(req::SyncTemplates{entries({10, 11, 12})})
                                                      : Request(req::SyncFromStorage{});
    auto running = send(std::move(starter));
    run_until([&] { return sim.count(Command::SetTemplate) >= 1; });
    // Exactly one write has gone out, so the upload is in progress and not yet finished when the
    // second request is sent.
    ASSERT_EQ(sim.count(Command::SetTemplate), 1u);
    const auto rows_before = rows();
    // A new enabled person with a template appears after the snapshot; a second sync that did any
    // store work would map "late" and change the rows.
    templates->templates["late"] = t("late");
    person("late");

    auto refused = send(c.arriving);
    run_until([&] { return refused->has_value(); });
    EXPECT_EQ(text(*refused), "error: a template sync is already in progress");
    // Rows compared right after the refusal: the refused request loaded and mapped nothing.
    EXPECT_EQ(rows(), rows_before);

    run_until([&] { return running->has_value(); });
    EXPECT_EQ(text(*running), "SyncComplete { total: 3, failed: [] }");
    // Only writes reached the module, so neither the refused audit nor the refused load sent any
    // command of its own.
    for (auto c : commands()) EXPECT_EQ(c, Command::SetTemplate);
    EXPECT_EQ(rows(), rows_before);
}

// Five cases. A SyncFromStorage or a Reconcile arrives during either kind of upload, and a
// SyncTemplates arrives during a store-driven one.
INSTANTIATE_TEST_SUITE_P(
    Cases, SyncDuringUpload,
    ::testing::Values(
        DuringUploadCase{"FromStorageDuringTemplates", Starter::Templates, req::SyncFromStorage{}},
        DuringUploadCase{"ReconcileDuringTemplates", Starter::Templates, req::Reconcile{}},
        DuringUploadCase{"FromStorageDuringFromStorage", Starter::FromStorage,
                         req::SyncFromStorage{}},
        DuringUploadCase{"ReconcileDuringFromStorage", Starter::FromStorage, req::Reconcile{}},
        DuringUploadCase{"TemplatesDuringFromStorage", Starter::FromStorage,
                         req::SyncTemplates{{SyncEntry{20, sim::ModuleSim::template_for("y")}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Nobody waits for the start-up upload: its end, and every slot it could not write, is told in
// the log or nowhere.
struct UnwaitedEndCase {
    const char* name;
    // The slot whose data packet is NACKed, or none for a clean run.
    std::optional<SlotPosition> failing;
    const char* message;
    log::Level level;
    // Expected "failed" field of the end log; checked only when a slot fails.
    const char* failed;
};

class UnwaitedUploadEnd : public Flows, public ::testing::WithParamInterface<UnwaitedEndCase> {};

TEST_P(UnwaitedUploadEnd, IsLogged) {
    const auto& c = GetParam();
    // With an empty cabinet and three enabled people, the start-up reconcile queues an upload of
    // three templates that no request waits for.
    shared_people({"a", "b", "d"});
    if (c.failing)
        sim.on_command([slot = *c.failing](sim::ModuleSim& s, const sim::ReceivedCommand& rc) {
            if (rc.code == static_cast<std::uint16_t>(Command::SetTemplate) &&
                (rc.parameter & 0xFFFF) == slot)
                s.nack_next_data(nack_code(Kind::CommErr));
        });
    start_flows({.reconcile_on_startup = true});
    // Waits for both the third write and the end log, since the log comes only after the last
    // step.
    run_until([&] { return sim.count(Command::SetTemplate) == 3 && logs.contains(c.message); });
    auto ended = logs.find(c.message);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].level, c.level);
    EXPECT_EQ(ended[0].field("total"), "3");
    if (c.failing) {
        EXPECT_EQ(ended[0].field("failed"), c.failed);
    }
    // An upload somebody waits for is answered instead.
    EXPECT_EQ(text(call(req::SyncTemplates{entries({9})})), "SyncComplete { total: 1, failed: [] }");
    // The awaited upload is answered through its reply and adds no second end log.
    EXPECT_EQ(logs.find(c.message).size(), 1u);
}

// Two cases: a clean run logged at Info, and a run with a failure at slot 1 logged at Warn with
// that slot listed.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnwaitedUploadEnd,
    ::testing::Values(UnwaitedEndCase{"Clean", std::nullopt, "sync: upload finished",
                                      log::Level::Info, ""},
                      UnwaitedEndCase{"WithFailures", SlotPosition{1},
                                      "sync: upload finished with failures", log::Level::Warn,
                                      "[1]"}),
    [](const auto& info) { return std::string(info.param.name); });


TEST_F(Flows, EmptySharedStoreKeepsMappingsButStillDropsDisabledUsers) {
    enroll("a", 0);
    enroll("b", 1);
    // b is disabled after enrolling, so the sync must remove b even though an empty template store
    // turns off the template-based prunes.
    resolver->people["b"].enabled = false;
    start_flows();
    EXPECT_EQ(text(call(req::SyncFromStorage{})), "SyncComplete { total: 0, failed: [] }");
    auto warned = logs.find(
        "sync: template store has no documents — skipping template-based prunes (misconfigured "
        "TAMSOR_TEMPLATES_DB? replication not caught up?)");
    ASSERT_EQ(warned.size(), 1u);
    // The warning reports how many enrollments were present, two here, when template-based pruning
    // was skipped.
    EXPECT_EQ(warned[0].field("enrolled"), "2");
    EXPECT_TRUE(logs.contains("sync: user disabled — removing from device"));
    // a has no template anywhere but survives, because an empty store says nothing about anyone;
    // only the disabled b is removed.
    EXPECT_EQ(rows(), Strings{"a@0"});
    EXPECT_EQ(sim.occupied(), Slots{0});
}

TEST_F(Flows, WithdrawnTemplatesAreRemovedAndEnabledCheckFailuresKeepUsers) {
    enroll("a", 0);
    enroll("gone", 1);
    templates->templates["a"] = t("a");
    // x is present only to make the store non-empty, which turns template-based pruning on and
    // removes "gone", who has no document.
    templates->templates["x"] = t("x");  // someone else, so the store is not empty
    start_flows();
    EXPECT_EQ(text(call(req::SyncFromStorage{})), "SyncComplete { total: 0, failed: [] }");
    EXPECT_EQ(rows(), Strings{"a@0"});
    EXPECT_EQ(sim.occupied(), Slots{0});
    // x is unknown to the resolver: not enabled, so not loaded.
    auto done = logs.find("sync: reconciliation complete");
    ASSERT_EQ(done.size(), 1u);
    // x has no resolver entry, so it counts as not enabled and is skipped instead of loaded.
    EXPECT_EQ(done[0].field("skipped_disabled"), "1");

    // From here on every enabled check fails. Mapped users are kept on failure (c stays at slot
    // 2), and the unmapped x is skipped instead of loaded.
    resolver->fail_is_enabled = true;
    enroll("c", 2);
    templates->templates["c"] = t("c");
    EXPECT_EQ(text(call(req::SyncFromStorage{})), "SyncComplete { total: 0, failed: [] }");
    EXPECT_EQ(rows(), (Strings{"a@0", "c@2"}));
    EXPECT_TRUE(logs.contains("sync: could not check enabled status, keeping user"));
    EXPECT_TRUE(logs.contains("sync: could not check enabled status, skipping"));
}

// A template store that lists but cannot read a person's document says nothing about that
// person: an outage of the shared store must never empty the cabinet.
TEST_F(Flows, TemplateStoreFailingDuringThePruneCheckRemovesNobody) {
    enroll("a", 0);
    enroll("b", 1);
    templates->templates["x"] = t("x");  // listed, so template-based pruning is on
    // Listing still succeeds but reading any single document fails, so each mapped user's prune
    // check hits a store error.
    templates->get_failure = template_store::TemplateBackendError{"timeout"};
    // No resolver is used in this run; x is still loaded into the free slot 2.
    start_flows({.task = {.with_resolver = false}});
    EXPECT_EQ(text(call(req::SyncFromStorage{})), "SyncComplete { total: 1, failed: [] }");
    // a and b keep their slots despite the failed reads, and x is loaded with a cached copy ("+t")
    // of its template.
    EXPECT_EQ(rows(), (Strings{"a@0", "b@1", "x@2+t"}));
    EXPECT_EQ(sim.occupied(), (Slots{0, 1, 2}));
    EXPECT_TRUE(sent(Command::DeleteId).empty());
    auto kept = logs.find("sync: store error during prune check — keeping user");
    // One keep-warning for each of the two mapped users whose documents could not be read.
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].field("user_id"), "a");
    EXPECT_EQ(kept[0].field("error"), "template store backend error: timeout");
}

// On start-up a non-empty cabinet leaves unmapped templates alone; an explicit SyncFromStorage
// request loads them afterwards.
TEST_F(Flows, StartupAuditLeavesUnmappedTemplatesOnANonEmptyCabinet) {
    enroll("a", 0);
    templates->templates["a"] = t("a");
    templates->templates["c"] = t("c");
    // c is enabled and has a template but no mapping, so only the start-up policy keeps it off the
    // module.
    person("c");
    start_flows({.reconcile_on_startup = true});
    auto policy = logs.find(
        "sync: unmapped templates not loaded (startup policy — unmapped on a non-empty cabinet "
        "means revoked, not pending)");
    ASSERT_EQ(policy.size(), 1u);
    EXPECT_EQ(policy[0].field("skipped_unmapped"), "1");
    EXPECT_EQ(rows(), Strings{"a@0"});
    auto queued = logs.find("startup reconcile: audit complete, uploads queued");
    ASSERT_EQ(queued.size(), 1u);
    // The audit queued nothing, because a is already in place and c is held back by the policy.
    EXPECT_EQ(queued[0].field("queued"), "0");

    // A request loads them.
    EXPECT_EQ(text(call(req::SyncFromStorage{})), "SyncComplete { total: 1, failed: [] }");
    // c goes into the first free slot, 1, with a cached copy of its template.
    EXPECT_EQ(rows(), (Strings{"a@0", "c@1+t"}));
    EXPECT_EQ(sim.slot(1), t("c"));
}

TEST_F(Flows, StartupAuditFillsAnEmptyCabinetWithEnabledTemplates) {
    // Three templates are in the store but the cabinet is empty, so the start-up reconcile loads
    // every enabled person; d is disabled.
    for (auto who : {"a", "b", "d"}) templates->templates[who] = t(who);
    person("a");
    person("b");
    person("d", false);
    start_flows({.reconcile_on_startup = true});
    // The start-up upload runs without any request waiting for it, so the test polls the module
    // until two slots are filled.
    run_until([&] { return sim.occupied().size() == 2; });
    EXPECT_EQ(rows(), (Strings{"a@0+t", "b@1+t"}));
    EXPECT_EQ(sim.slot(0), t("a"));
    EXPECT_EQ(sim.slot(1), t("b"));
    auto done = logs.find("sync: reconciliation complete");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].field("synced"), "2");
    EXPECT_EQ(done[0].field("skipped_disabled"), "1");
    // Only the two loaded templates are counted in total_templates; the disabled d is counted
    // under skipped_disabled.
    EXPECT_EQ(done[0].field("total_templates"), "2");
    // Requests are still served after the start-up upload.
    EXPECT_EQ(text(call(req::Ping{})), "Pong");
}

// Fills every slot but one, then offers two new people: one is loaded into the last free slot and
// the other hits the capacity stop.
TEST_F(Flows, CapacityExhaustedKeepsWhatWasGathered) {
    // Every mapped user keeps a shared template, so nothing is pruned.
    Bytes kept = t("p");
    // Users p0 to p(SLOT_COUNT-2) are mapped to slots 0 through SLOT_COUNT-2, so exactly one slot
    // stays free.
    for (std::uint32_t s = 0; s < SLOT_COUNT - 1; ++s) {
        storage->map("p" + std::to_string(s), static_cast<SlotPosition>(s));
        templates->templates["p" + std::to_string(s)] = kept;
    }
    shared_people({"n1", "n2"});
    start_flows({.task = {.with_resolver = false}});
    // A longer 30s bound for this call, which works through nearly the whole slot range.
    EXPECT_EQ(text(call(req::SyncFromStorage{}, 30s)), "SyncComplete { total: 1, failed: [] }");
    EXPECT_TRUE(logs.contains("sync: device capacity exhausted, stopping"));
    // The first of the two new people holds the single free slot.
    EXPECT_EQ(storage->rows.at(2999).user_id, "n1");
}

TEST_F(Flows, ReconcileRemovesOrphansAndStopsScanningEarly) {
    // Slot 0 holds a template that no row maps: an orphan that the audit removes.
    sim.set_slot(0, t("orphan"));
    enroll("g", 7);
    templates->templates["g"] = t("g");
    start_flows();
    EXPECT_EQ(text(call(req::Reconcile{})), "SyncComplete { total: 0, failed: [] }");
    auto checks = sent(Command::CheckEnrolled);
    // Eight checks, for slots 0 through 7. The scan ends at slot 7, the last occupied slot,
    // instead of walking every slot.
    ASSERT_EQ(checks.size(), 8u);
    EXPECT_EQ(checks.back().parameter, 7u);
    EXPECT_EQ(sim.occupied(), Slots{7});
    EXPECT_EQ(rows(), Strings{"g@7"});
    auto done = logs.find("reconcile: chip audit complete");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].field("orphans_removed"), "1");
    // The audit counts one orphan removed and nothing restored or queued.
    EXPECT_EQ(done[0].field("restored"), "0");
    EXPECT_EQ(done[0].field("queued"), "0");
}

// r1 enrolled here (no copy) and the module lost the slot: the shared template goes back.
TEST_F(Flows, ReconcileRestoresMissingTemplatesFromTheSharedStoreFirst) {
    // A row with no cached copy, for a slot the module does not hold.
    storage->rows[3] = storage::Enrollment{"r1", 3, std::nullopt};
    person("r1");
    templates->templates["r1"] = t("r1");
    start_flows();
    // The restore counts as one uploaded entry in the SyncComplete total.
    EXPECT_EQ(text(call(req::Reconcile{})), "SyncComplete { total: 1, failed: [] }");
    EXPECT_EQ(sim.slot(3), t("r1"));
    EXPECT_TRUE(sent(Command::CheckEnrolled).empty());  // the module reported no templates
    auto restored = logs.find("reconcile: restoring template to chip");
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0].field("user_id"), "r1");
}

TEST_F(Flows, ReconcileFallsBackToTheCachedCopy) {
    // An empty shared store turns template-based pruning off, so the row survives to be restored.
    storage->rows[4] = storage::Enrollment{"r2", 4, t("r2")};
    person("r2");
    start_flows();
    EXPECT_EQ(text(call(req::Reconcile{})), "SyncComplete { total: 1, failed: [] }");
    EXPECT_EQ(sim.slot(4), t("r2"));
    // The row keeps its cached copy ("+t") after the slot is restored from it.
    EXPECT_EQ(rows(), Strings{"r2@4+t"});
}

TEST_F(Flows, MappingWithNoTemplateAnywhereStays) {
    // A mapping with no cached copy and no shared template: the audit can restore nothing and must
    // keep the row.
    storage->map("h", 5);
    person("h");
    start_flows();
    EXPECT_EQ(text(call(req::Reconcile{})), "SyncComplete { total: 0, failed: [] }");
    auto warned = logs.find("reconcile: mapping has no template anywhere — cannot restore");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("position"), "5");
    EXPECT_EQ(rows(), Strings{"h@5"});
}

TEST_F(Flows, WithoutTemplateStoreRowsWithTemplatesAreUploaded) {
    storage->rows[2] = storage::Enrollment{"a", 2, t("a")};
    storage->map("b", 3);
    // With no template store, only row copies can be uploaded; b's row has none and is counted as
    // skipped.
    start_flows({.with_templates = false});
    EXPECT_EQ(text(call(req::SyncFromStorage{})), "SyncComplete { total: 1, failed: [] }");
    EXPECT_EQ(sim.slot(2), t("a"));
    auto warned = logs.find("sync_from_storage: some rows had no template; skipping");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("skipped"), "1");
}

TEST_F(Flows, LoadFailuresAreAnsweredBeforeAnyChange) {
    enroll("a", 0);
    templates->failure = template_store::TemplateBackendError{"down"};
    start_flows();
    // The template store failure is answered as an error before any change; a's row and slot
    // survive.
    EXPECT_EQ(text(call(req::Reconcile{})),
              "error: template store: template store backend error: down");
    templates->failure.reset();
    templates->templates["a"] = t("a");
    // This time the audit's first CheckEnrolled is NACKed and the error names that command; again
    // nothing changes.
    sim.nack_next(Command::CheckEnrolled, nack_code(Kind::DevErr));
    EXPECT_EQ(text(call(req::Reconcile{})),
              "error: driver: device NACK for CheckEnrolled: DevErr");
    EXPECT_EQ(rows(), Strings{"a@0"});
    EXPECT_EQ(sim.occupied(), Slots{0});
}

// ---- deletions and template read

TEST_F(Flows, DeleteAllOnAnEmptyModuleStillClearsTheStore) {
    // Both rows map slots the module does not hold.
    storage->map("a", 0);
    storage->map("b", 5);
    start_flows();
    // The module's DeleteAll succeeds on an empty module, and the store is cleared too.
    EXPECT_EQ(text(call(req::DeleteAll{})), "Ok");
    EXPECT_TRUE(storage->rows.empty());
    // A NACKed DeleteAll leaves the store as it is: c's row stays.
    sim.nack_next(Command::DeleteAll, nack_code(Kind::DevErr));
    storage->map("c", 1);
    EXPECT_EQ(text(call(req::DeleteAll{})), "error: driver: device NACK for DeleteAll: DevErr");
    EXPECT_EQ(rows(), Strings{"c@1"});
}

TEST_F(Flows, DeleteByUserOfAnUnknownUserSendsNothing) {
    enroll("a", 4);
    start_flows();
    // The lookup fails in the store, so no command reaches the module.
    EXPECT_EQ(text(call(req::DeleteByUser{"nobody"})), "error: unknown user or position");
    EXPECT_TRUE(sim.received().empty());
    // A known user's deletion removes both the row and the module slot.
    EXPECT_EQ(text(call(req::DeleteByUser{"a"})), "Ok");
    EXPECT_TRUE(storage->rows.empty());
    EXPECT_TRUE(sim.occupied().empty());
}

struct DeleteCase {
    const char* name;
    bool on_module;
    // The NACK to inject for the DeleteId, if any.
    std::optional<Kind> nack;
    std::string answer;
    // Whether slot 6's row must remain after the deletion.
    bool row_left;
};

class DeleteByPosition : public Flows, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(DeleteByPosition, ModuleAnswerDecidesTheStore) {
    const auto& c = GetParam();
    storage->map("a", 6);
    if (c.on_module) sim.set_slot(6, t("a"));
    if (c.nack) sim.nack_next(Command::DeleteId, nack_code(*c.nack));
    start_flows();
    EXPECT_EQ(text(call(req::DeleteByPosition{6})), c.answer);
    EXPECT_EQ(storage->rows.contains(6), c.row_left);
    // The "not in use" log appears only when the module answered on its own that the slot was
    // free, not when a NACK was injected.
    EXPECT_EQ(logs.contains("device reports slot not in use; clearing storage anyway"),
              !c.on_module && !c.nack);
}

// Three cases. A held slot is deleted, a slot free on the module still has its row cleared, and
// any other NACK keeps the row and is answered as an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteByPosition,
    ::testing::Values(DeleteCase{"Held", true, std::nullopt, "Ok", false},
                      DeleteCase{"IsNotUsed", false, std::nullopt, "Ok", false},
                      DeleteCase{"OtherNack", true, Kind::DevErr,
                                 "error: driver: device NACK for DeleteId: DevErr", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Flows, GetTemplateReadsTheSlot) {
    sim.set_slot(8, t("a"));
    start_flows();
    auto got = call(req::GetTemplate{8});
    ASSERT_TRUE(got);
    // An answer holding a template comes back as resp::Template, carrying the slot read and its
    // bytes.
    ASSERT_TRUE(std::holds_alternative<resp::Template>(*got));
    EXPECT_EQ(std::get<resp::Template>(*got).position, 8);
    EXPECT_EQ(std::get<resp::Template>(*got).bytes, t("a"));
    // Slot 9 is free, so the module's IsNotUsed NACK is answered as a driver error.
    EXPECT_EQ(text(call(req::GetTemplate{9})),
              "error: driver: device NACK for GetTemplate: IsNotUsed");
}

}  // namespace
}  // namespace tamsor::dispatcher_test
