// Enrollment against the module simulator: the step events and their retries, each time-out,
// duplicates, the race with another writer, re-enrollment, the badge paths and the copy of the
// template into the shared store.
#include "dispatcher/flows_fixture.hpp"

namespace tamsor::dispatcher_test {
namespace {

using protocol::Command;
using Kind = protocol::NackError::Kind;
using Strings = std::vector<std::string>;

// Exercises the finger and badge enrollment flows against the simulator and the in-memory store,
// resolver and template store supplied by FlowDispatcher. The Enroll fixture registers alice as an
// enabled person before each test. after_last lets a test check what the flow sent after a given
// command. Three parameterized suites tabulate the retry outcomes, each finger time-out, and the
// clearing of a template from a slot the store calls free. Each case lists the NACKs to arm, the
// expected answer and the exact event sequence. The remaining tests cover re-enrollment,
// duplicates, a competing writer, shared-store failure, resolver refusal and the badge paths.
class Enroll : public FlowDispatcher {
  protected:
    void SetUp() override { resolver->people["alice"] = {true, std::nullopt}; }
    Bytes alice = sim::ModuleSim::template_for("alice");

    // Commands sent after the last one of `c`.
    std::vector<Command> after_last(Command c) const {
        auto all = commands();
        // The reverse find locates the last c, and it.base() points just past it. If c was never
        // sent, rend().base() is begin(), so the whole trace is returned.
        auto it = std::find(all.rbegin(), all.rend(), c);
        return std::vector<Command>(it.base(), all.end());
    }
};

TEST_F(Enroll, CleanEnrollmentStoresSlotAndSharesTemplate) {
    // Slot 0 is taken by another user, so alice's free slot is 1.
    storage->map("other", 0);
    sim.set_cooperative("alice");
    start_flows();
    take_events();
    EXPECT_EQ(text(call(req::EnrollUser{"alice"})), "EnrolledAt(1)");
    // Each of the three steps emits a Waiting event followed by StepComplete.
    EXPECT_EQ(take_events(), (Strings{"EnrollWaiting(1)", "EnrollStepComplete(1)",
                                      "EnrollWaiting(2)", "EnrollStepComplete(2)",
                                      "EnrollWaiting(3)", "EnrollStepComplete(3)"}));
    EXPECT_EQ(sim.slot(1), alice);
    EXPECT_EQ(rows(), (Strings{"other@0", "alice@1"}));
    EXPECT_EQ(templates->templates.at("alice"), alice);
    auto saved = logs.find("template saved to shared store");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].field("position"), "1");
    // Simulator templates are 498 bytes long.
    EXPECT_EQ(saved[0].field("len"), "498");
    // EnrollStart and every Capture carry the target slot, 1, as their parameter.
    EXPECT_EQ(sent(Command::EnrollStart).at(0).parameter, 1u);
    for (const auto& c : sent(Command::Capture)) EXPECT_EQ(c.parameter, 1u);
    EXPECT_FALSE(sim.led_on());
    // No release wait after step 3: the LED goes off, then the template is read.
    EXPECT_EQ(after_last(Command::Enroll3),
              (std::vector<Command>{Command::CmosLed, Command::GetTemplate}));
}

TEST_F(Enroll, ReEnrollmentDeletesTheOldSlotFirst) {
    // Alice already holds slot 4. The flow deletes it first, and she ends up alone at slot 0.
    enroll("alice", 4);
    sim.set_cooperative("alice2");  // a new finger: the old one would be a duplicate
    start_flows();
    EXPECT_EQ(text(call(req::EnrollUser{"alice"})), "EnrolledAt(0)");
    auto line = logs.find("re-enrolling: deleting existing");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field("position"), "4");
    EXPECT_EQ(sent(Command::DeleteId).at(0).parameter, 4u);
    EXPECT_EQ(sim.occupied(), (std::vector<std::uint16_t>{0}));
    EXPECT_EQ(rows(), Strings{"alice@0"});
}

// Each row of the retry table is a list of commands to refuse and how often, plus the expected
// answer and events.
struct RetryCase {
    const char* name;
    std::vector<std::pair<Command, int>> nacks;  // command answered with its nack this often
    Kind kind;
    std::string answer;
    Strings events;
};

class EnrollRetry : public Enroll, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(EnrollRetry, EventsAndAnswer) {
    const auto& c = GetParam();
    sim.set_cooperative("alice");
    // A refused Capture always gets FingerIsNotPressed, which stands for a lift. Every other
    // command uses the case's kind.
    for (auto [command, times] : c.nacks)
        sim.nack_next(command,
                      nack_code(command == Command::Capture ? Kind::FingerIsNotPressed : c.kind),
                      times);
    start_flows();
    take_events();
    EXPECT_EQ(text(call(req::EnrollUser{"alice"})), c.answer);
    EXPECT_EQ(take_events(), c.events);
    EXPECT_FALSE(sim.led_on());
}

// Concatenates block n times and then appends tail. For example, repeat({"A","B"}, 2, {"C"}) gives
// A B A B C.
Strings repeat(Strings block, int n, Strings tail = {}) {
    Strings out;
    for (int i = 0; i < n; ++i) out.insert(out.end(), block.begin(), block.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// Each step allows five attempts, and lifts count toward the same five without a Retrying event.
// Four lifts plus one bad image therefore end as poor quality, while five lifts end with the
// lift-specific time-out. An EnrollFailed report ends the request at once, with no retry.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnrollRetry,
    ::testing::Values(
        RetryCase{"OneBadImageInStep2",
                  {{Command::Enroll2, 1}},
                  Kind::BadFinger,
                  "EnrolledAt(0)",
                  {"EnrollWaiting(1)", "EnrollStepComplete(1)", "EnrollWaiting(2)",
                   "EnrollStepRetrying(2, bad-finger)", "EnrollWaiting(2)", "EnrollStepComplete(2)",
                   "EnrollWaiting(3)", "EnrollStepComplete(3)"}},
        RetryCase{"FiveBadImages",
                  {{Command::Enroll1, 5}},
                  Kind::BadFinger,
                  "error: image quality too poor after 5 attempts",
                  repeat({"EnrollWaiting(1)", "EnrollStepRetrying(1, bad-finger)"}, 5)},
        RetryCase{"FourLiftsAndOneBadImage",
                  {{Command::Capture, 4}, {Command::Enroll1, 1}},
                  Kind::BadFinger,
                  "error: image quality too poor after 5 attempts",
                  repeat({"EnrollWaiting(1)"}, 5, {"EnrollStepRetrying(1, bad-finger)"})},
        RetryCase{"FiveLifts",
                  {{Command::Capture, 5}},
                  Kind::BadFinger,
                  "error: enrollment step 1 timed out waiting for capture (finger kept lifting)",
                  repeat({"EnrollWaiting(1)"}, 5)},
        RetryCase{"ModuleReportsEnrollFailed",
                  {{Command::Enroll3, 1}},
                  Kind::EnrollFailed,
                  "error: device reported enroll-failed on step 3",
                  {"EnrollWaiting(1)", "EnrollStepComplete(1)", "EnrollWaiting(2)",
                   "EnrollStepComplete(2)", "EnrollWaiting(3)"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Enroll, BadImageIsFollowedByAReleaseWaitButNotAfterTheLast) {
    sim.set_cooperative("alice");
    sim.nack_next(Command::Enroll2, nack_code(Kind::BadFinger));
    start_flows();
    EXPECT_EQ(text(call(req::EnrollUser{"alice"})), "EnrolledAt(0)");
    auto retry = logs.find("enroll: BadFinger; retry");
    ASSERT_EQ(retry.size(), 1u);
    EXPECT_EQ(retry[0].level, log::Level::Debug);
    EXPECT_EQ(retry[0].field("step"), "2");
    // After one bad image on step 2, four of the five attempts remain.
    EXPECT_EQ(retry[0].field("remaining"), "4");

    // Five poor images: the fifth ends the request at once, with no release wait.
    sim.clear_received();
    // clear_received restarts the trace, and bob is registered so the resolver accepts him. All
    // five Enroll1 answers are then refused.
    sim.nack_next(Command::Enroll1, nack_code(Kind::BadFinger), 5);
    resolver->people["bob"] = {true, std::nullopt};
    EXPECT_EQ(text(call(req::EnrollUser{"bob"})),
              "error: image quality too poor after 5 attempts");
    // After the fifth refusal, only the LED-off command follows; there is no release wait.
    EXPECT_EQ(after_last(Command::Enroll1), std::vector<Command>{Command::CmosLed});
}

struct TimeoutCase {
    const char* name;
    bool finger_down;
    std::optional<Command> bad_finger;  // answered with BadFinger once
    std::string answer;
    Strings events;
};

class EnrollTimeouts : public Enroll, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(EnrollTimeouts, EndWithTheStepAndTheWait) {
    const auto& c = GetParam();
    // A pressed finger that is never lifted passes the press wait, so only a release wait can time
    // out.
    if (c.finger_down) sim.press("alice");  // never lifted
    if (c.bad_finger) sim.nack_next(*c.bad_finger, nack_code(Kind::BadFinger));
    // The 100 ms finger time-out keeps every wait short.
    start_flows({.enroll_finger_timeout = 100ms});
    take_events();
    EXPECT_EQ(text(call(req::EnrollUser{"alice"})), c.answer);
    EXPECT_EQ(take_events(), c.events);
    EXPECT_FALSE(sim.led_on());
    // No enrollment row is written on any time-out.
    EXPECT_TRUE(storage->rows.empty());
}

// In Press, nothing is ever pressed. In ReleaseAfterStep, step 1 completes and then the release
// wait expires. In ReleaseAfterBadImage, a bad image is also followed by a release wait, and that
// wait expires too.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnrollTimeouts,
    ::testing::Values(
        TimeoutCase{"Press", false, std::nullopt,
                    "error: enrollment step 1 timed out waiting for press",
                    {"EnrollWaiting(1)"}},
        TimeoutCase{"ReleaseAfterStep", true, std::nullopt,
                    "error: enrollment step 1 timed out waiting for release",
                    {"EnrollWaiting(1)", "EnrollStepComplete(1)"}},
        TimeoutCase{"ReleaseAfterBadImage", true, Command::Enroll1,
                    "error: enrollment step 1 timed out waiting for release",
                    {"EnrollWaiting(1)", "EnrollStepRetrying(1, bad-finger)"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A template in a slot the store calls free (an insert that lost a race, an upload to an
// unmapped slot, a module from another cabinet) must not block every enrollment.
struct StrayCase {
    const char* name;
    bool stray;
    // When set, the DeleteId on slot 0 is refused with this kind.
    std::optional<Kind> delete_nack;
    std::string answer;
    // Whether the Info line about a cleared stray template is expected.
    bool cleared_line;
};

class EnrollStray : public Enroll, public ::testing::WithParamInterface<StrayCase> {};

TEST_P(EnrollStray, FreeSlotIsClearedOnTheModuleFirst) {
    const auto& c = GetParam();
    // The stray template sits in slot 0, which the empty store considers free.
    if (c.stray) sim.set_slot(0, sim::ModuleSim::template_for("stranger"));
    if (c.delete_nack) sim.nack_next(Command::DeleteId, nack_code(*c.delete_nack));
    sim.set_cooperative("alice");
    start_flows();
    EXPECT_EQ(text(call(req::EnrollUser{"alice"})), c.answer);
    auto cleared = logs.find("enroll: cleared stray template");
    ASSERT_EQ(cleared.size(), c.cleared_line ? 1u : 0u);
    if (c.cleared_line) {
        EXPECT_EQ(cleared[0].level, log::Level::Info);
        EXPECT_EQ(cleared[0].field("position"), "0");
    }
    const auto deletes = sent(Command::DeleteId);
    // Every case sends exactly one DeleteId, to slot 0, including the empty-slot case. The Info
    // line appears only when a template was actually there.
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].parameter, 0u);
    if (c.delete_nack) {
        // A refused clear ends the request right after the DeleteId, and no row is written.
        EXPECT_EQ(commands(), std::vector<Command>{Command::DeleteId});
        EXPECT_TRUE(storage->rows.empty());
    } else {
        EXPECT_EQ(sim.slot(0), alice);
        EXPECT_EQ(rows(), Strings{"alice@0"});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnrollStray,
    ::testing::Values(
        StrayCase{"StrayTemplateIsCleared", true, std::nullopt, "EnrolledAt(0)", true},
        StrayCase{"EmptySlotIsUsedAsItIs", false, std::nullopt, "EnrolledAt(0)", false},
        StrayCase{"FailedClearEndsTheRequest", true, Kind::DevErr,
                  "error: driver: device NACK for DeleteId: DevErr", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Enroll, DuplicateFingerNamesTheOwnerFromTheStore) {
    sim.set_cooperative("alice");
    start_flows();
    // The raw NACK value 17 on Enroll3 is reported as the slot already holding this finger. The
    // owner is looked up in the store: none on the first try, bob once he is mapped there.
    sim.nack_next(Command::Enroll3, 17);
    EXPECT_EQ(text(call(req::EnrollUser{"alice"})),
              "error: finger is already enrolled at slot 17 (existing user: None)");
    EXPECT_FALSE(sim.led_on());

    storage->map("bob", 17);
    sim.nack_next(Command::Enroll3, 17);
    EXPECT_EQ(text(call(req::EnrollUser{"alice"})),
              "error: finger is already enrolled at slot 17 (existing user: Some(\"bob\"))");
    EXPECT_FALSE(sim.led_on());
    // A duplicate leaves the store unchanged.
    EXPECT_EQ(rows(), Strings{"bob@17"});
}

TEST_F(Enroll, AnotherWriterMappingTheUserMeanwhileLeavesAnUnmappedSlot) {
    sim.set_cooperative("alice");
    // The hook maps alice to slot 9 just before the flow's insert. The memory store then refuses
    // the insert as a user already enrolled, so slot 0 on the module is left holding an unmapped
    // template.
    hooked->before_insert = [&] { storage->map("alice", 9); };
    start_flows();
    EXPECT_EQ(text(call(req::EnrollUser{"alice"})), "error: user is already enrolled");
    auto race = logs.find("race: user became enrolled during our flow; orphaned device slot");
    ASSERT_EQ(race.size(), 1u);
    EXPECT_EQ(race[0].level, log::Level::Warn);
    EXPECT_EQ(race[0].field("position"), "0");
    EXPECT_EQ(sim.slot(0), alice);
    EXPECT_EQ(rows(), Strings{"alice@9"});
    // After losing the race, the flow does not copy the template to the shared store.
    EXPECT_TRUE(templates->templates.empty());
}

TEST_F(Enroll, SharedStoreFailureOnlyWarns) {
    sim.set_cooperative("alice");
    // With this set, every template store call fails, including the save after enrollment.
    templates->failure = template_store::TemplateBackendError{"down"};
    start_flows();
    EXPECT_EQ(text(call(req::EnrollUser{"alice"})), "EnrolledAt(0)");
    auto warned = logs.find("failed to save template to shared store");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("user_id"), "alice");
    // The store's error text is nested under the "template store:" prefix.
    EXPECT_EQ(warned[0].field("error"), "template store: template store backend error: down");
    EXPECT_EQ(rows(), Strings{"alice@0"});
}

TEST_F(Enroll, ResolverRejectionSendsNothingToTheModule) {
    start_flows();
    // An unknown user and a disabled user are both refused by the resolver, before anything is
    // sent.
    EXPECT_EQ(text(call(req::EnrollUser{"nobody"})), "error: resolve: user not found: nobody");
    resolver->people["alice"].enabled = false;
    EXPECT_EQ(text(call(req::EnrollUser{"alice"})), "error: resolve: user disabled: alice");
    EXPECT_TRUE(sim.received().empty());
}

TEST_F(Enroll, BadgeWithStoredTemplateWritesItWithoutAFinger) {
    // Badge B1 under contract C1 resolves to alice, and her template is already in the shared
    // store.
    resolver->badges[{"B1", "C1"}] = "alice";
    templates->templates["alice"] = alice;
    enroll("other", 0);
    start_flows();
    take_events();
    EXPECT_EQ(text(call(req::EnrollByBadge{"B1", "C1"})), "EnrolledAt(1)");
    EXPECT_EQ(commands(), std::vector<Command>{Command::SetTemplate});
    // The low 16 bits of the parameter select slot 1.
    EXPECT_EQ(sent(Command::SetTemplate)[0].parameter, 0xFFFF0001u);
    EXPECT_EQ(sim.slot(1), alice);
    // The "+t" suffix marks a row stored with its template, as the next check confirms.
    EXPECT_EQ(rows(), (Strings{"other@0", "alice@1+t"}));
    EXPECT_EQ(storage->rows.at(1).template_, alice);
    // No capture takes place, so no finger events are published.
    EXPECT_TRUE(take_events().empty());
    EXPECT_TRUE(logs.contains("badge resolved"));
    EXPECT_TRUE(logs.contains("template found in shared store — syncing without capture"));
}

TEST_F(Enroll, BadgeWithoutStoredTemplateCapturesAndReplacesTheOldSlot) {
    resolver->badges[{"B1", "C1"}] = "alice";
    enroll("alice", 3);
    // Alice has no stored template, so the new finger is captured and her old slot 3 is deleted.
    sim.set_cooperative("alice2");
    start_flows();
    EXPECT_EQ(text(call(req::EnrollByBadge{"B1", "C1"})), "EnrolledAt(0)");
    EXPECT_EQ(sent(Command::DeleteId).at(0).parameter, 3u);
    EXPECT_EQ(sim.occupied(), (std::vector<std::uint16_t>{0}));
    EXPECT_EQ(rows(), Strings{"alice@0"});
    EXPECT_EQ(templates->templates.at("alice"), sim::ModuleSim::template_for("alice2"));
    // An unknown badge is named as contract::badge in the error.
    EXPECT_EQ(text(call(req::EnrollByBadge{"B9", "C1"})),
              "error: resolve: badge not found: C1::B9");
}

TEST_F(Enroll, BadgeNeedsResolverAndTemplateStore) {
    // Without a template store, the badge request is refused before any module command.
    start_flows({.with_templates = false});
    EXPECT_EQ(text(call(req::EnrollByBadge{"B1", "C1"})),
              "error: operation not available in current mode");
    EXPECT_TRUE(sim.received().empty());
}

}  // namespace
}  // namespace tamsor::dispatcher_test
