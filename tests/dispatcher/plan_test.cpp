// The planner's decisions, one row per situation of a person.
#include <gtest/gtest.h>

#include "dispatcher/plan.hpp"

using namespace tamsor;
using namespace tamsor::dispatcher::plan;

namespace {

// Two full-size templates that differ, so a row can tell a copy that still matches the shared
// template from one that has changed.
const Bytes kOld(TEMPLATE_SIZE, 0x11);
const Bytes kNew(TEMPLATE_SIZE, 0x22);

// Builds a Usable fact carrying the shared template and its revision; rows compare that revision
// with held_revision, and an empty one stands for a revision the store does not know.
SharedFact usable(const Bytes& bytes, std::string rev) {
    return SharedFact{SharedFact::Kind::Usable, template_store::SharedTemplate{bytes, std::move(rev)}};
}
// Absent and Unknown carry no template, so only the kind of fact can steer the decision.
const SharedFact kAbsent{SharedFact::Kind::Absent};
const SharedFact kUnknown{SharedFact::Kind::Unknown};

// Both map ada to slot 3; with_copy keeps the template bytes in the mapping, while enrolled_here
// keeps none, so its rows decide by held revision rather than by bytes.
storage::Enrollment with_copy(const Bytes& copy) { return {"ada", 3, copy}; }
storage::Enrollment enrolled_here() { return {"ada", 3, std::nullopt}; }

// One situation and its expected action; load_unmapped is passed as decide's second argument, and
// false turns a newcomer's Load into SkipUnmapped.
struct Row {
    const char* what;
    std::optional<storage::Enrollment> mapping;
    std::optional<std::string> held_revision;
    SharedFact shared;
    Admission admission;
    bool load_unmapped;
    Action expected;
};

}  // namespace

TEST(Plan, DecidesWhatTheModuleMustHoldOfOnePerson) {
    using enum Action;
    // Every row is checked, even after a failure, because EXPECT_EQ does not stop the loop; for
    // example "revision unknown to the store" pairs held "1-a" with an empty shared revision and
    // expects Keep, not Replace.
    const Row rows[] = {
        // Mapped people.
        {"unchanged copy", with_copy(kOld), std::nullopt, usable(kOld, "1-a"), Admission::Enabled, true, Keep},
        {"copy differs from the shared template", with_copy(kOld), std::nullopt, usable(kNew, "2-b"),
         Admission::Enabled, true, Replace},
        {"enrolled here, same revision", enrolled_here(), "1-a", usable(kNew, "1-a"), Admission::Enabled, true, Keep},
        {"enrolled here, replaced elsewhere", enrolled_here(), "1-a", usable(kNew, "2-b"), Admission::Enabled,
         true, Replace},
        {"enrolled here before revisions were kept", enrolled_here(), std::nullopt, usable(kNew, "2-b"),
         Admission::Enabled, true, Adopt},
        {"revision unknown to the store", enrolled_here(), "1-a", usable(kNew, ""), Admission::Enabled, true, Keep},
        {"disabled", with_copy(kOld), std::nullopt, usable(kOld, "1-a"), Admission::Disabled, true, RemoveDisabled},
        {"disabled outranks a changed template", with_copy(kOld), std::nullopt, usable(kNew, "2-b"),
         Admission::Disabled, false, RemoveDisabled},
        {"template withdrawn", with_copy(kOld), std::nullopt, kAbsent, Admission::Enabled, true, RemoveWithdrawn},
        {"found in step while listing", with_copy(kOld), std::nullopt, SharedFact{SharedFact::Kind::InStep},
         Admission::Enabled, true, Keep},
        {"template store unreachable", with_copy(kOld), std::nullopt, kUnknown, Admission::Enabled, true, Keep},
        {"admission unknown keeps, and still refreshes", with_copy(kOld), std::nullopt, usable(kNew, "2-b"),
         Admission::Unknown, true, Replace},
        // People without a slot.
        {"newcomer", std::nullopt, std::nullopt, usable(kNew, "1-a"), Admission::Enabled, true, Load},
        {"newcomer on a non-empty cabinet at start-up", std::nullopt, std::nullopt, usable(kNew, "1-a"),
         Admission::Enabled, false, SkipUnmapped},
        {"disabled newcomer", std::nullopt, std::nullopt, usable(kNew, "1-a"), Admission::Disabled, true,
         SkipDisabled},
        {"newcomer not checked", std::nullopt, std::nullopt, usable(kNew, "1-a"), Admission::Unknown, true,
         SkipUnchecked},
        {"no template", std::nullopt, std::nullopt, kAbsent, Admission::Enabled, true, Keep},
        {"template unknown", std::nullopt, std::nullopt, kUnknown, Admission::Enabled, true, Keep},
    };
    for (const auto& row : rows) {
        PersonFacts facts{"ada", row.mapping, row.held_revision, row.shared, row.admission};
        // Streaming `what` makes a failing row name itself in the message.
        EXPECT_EQ(decide(facts, row.load_unmapped), row.expected) << row.what;
    }
}

// A fact a change leaves unread is one the decision does not depend on: whatever it would have
// been, the action (and so the log line) is the same.
TEST(Plan, AFactLeftUnreadNeverChangesTheDecision) {
    // The three mapping shapes are no slot, a slot with a copy, and a slot enrolled here without
    // one.
    const std::optional<storage::Enrollment> mappings[] = {std::nullopt, with_copy(kOld), enrolled_here()};
    const SharedFact templates[] = {usable(kOld, "1-a"), usable(kNew, "2-b"), kAbsent};
    const Admission admissions[] = {Admission::Enabled, Admission::Disabled};
    auto facts = [](const std::optional<storage::Enrollment>& mapping, SharedFact shared, Admission admission) {
        // A held revision "1-a" goes only to a mapping without a copy, as in enrolled_here rows;
        // no mapping, or one with a copy, holds none.
        return PersonFacts{"ada", mapping, mapping && !mapping->template_ ? std::optional<std::string>("1-a")
                                                                          : std::nullopt,
                           std::move(shared), admission};
    };
    // Counts the combinations for which needs_shared or needs_admission says a fact may stay
    // unread.
    int spared = 0;
    for (const auto& mapping : mappings) {
        // If needs_shared is false with the template still Unknown, each real template must give
        // the same action as Unknown.
        for (auto admission : admissions) {  // the person's document came, the template did not
            if (needs_shared(facts(mapping, kUnknown, admission))) continue;
            ++spared;
            for (const auto& shared : templates)
                EXPECT_EQ(decide(facts(mapping, shared, admission), true),
                          decide(facts(mapping, kUnknown, admission), true));
        }
        // Likewise, with admission left Unknown, Enabled and Disabled must give the same action
        // when needs_admission is false.
        for (const auto& shared : templates) {  // the template came, the person's document did not
            if (needs_admission(facts(mapping, shared, Admission::Unknown))) continue;
            ++spared;
            for (auto admission : admissions)
                EXPECT_EQ(decide(facts(mapping, shared, admission), true),
                          decide(facts(mapping, shared, Admission::Unknown), true));
        }
    }
    // A disabled person with a slot (two kinds of slot), a withdrawn template without one.
    EXPECT_EQ(spared, 3);
}
