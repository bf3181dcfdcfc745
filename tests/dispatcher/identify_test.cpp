// Identification, verification and security levels against the module simulator.
#include "dispatcher/sim_fixture.hpp"
#include "dispatcher/flow.hpp"

namespace tamsor::dispatcher_test {
namespace {

using protocol::Command;
using protocol::NackError;
using Strings = std::vector<std::string>;

std::uint32_t nack_code(NackError::Kind kind) {
    return NackError{kind}.encode();
}

// For example, `repeat(3, "FingerTouched", {"Unidentified"})` gives three "FingerTouched" entries
// followed by "Unidentified".
Strings repeat(std::size_t n, const std::string& s, Strings tail = {}) {
    Strings out(n, s);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// Each test starts with "alice" enrolled at slot 5 and "bob" at slot 6. The dispatcher is not
// started here, so a test can place a finger before calling `start_quiet`.
class Identify : public SimDispatcher {
  protected:
    void SetUp() override {
        enroll("alice", 5);
        enroll("bob", 6);
    }
    // Runs `action` on the simulator thread when `command` arrives for the `nth` time, before
    // it is answered.
    void on_nth(Command command, int nth, std::function<void()> action) {
        // The counter is shared, so every copy of the callback counts the same arrivals. `action`
        // runs on exactly the nth arrival and on no later one.
        auto seen = std::make_shared<int>(0);
        sim.on_command([=](sim::ModuleSim&, const sim::ReceivedCommand& rc) {
            if (rc.code == static_cast<std::uint16_t>(command) && ++*seen == nth) action();
        });
    }
    // Start-up events and commands are thrown away, so counts and event lists cover only the
    // test's own requests.
    void start_quiet(TaskOptions options = {}) {
        start(options);
        take_events();
        sim.clear_received();
    }
};

// The expected command path is light on, press check, capture, identify, light off. The events are
// `FingerTouched`, then `Identified` carrying the resolver's document, after one enabled check for
// "alice".
TEST_F(Identify, MatchedEnabledUserIsIdentifiedWithTheStoredDocument) {
    sim.press("alice");
    start_quiet();
    EXPECT_EQ(text(call(req::IdentifyOnce{})), "Identified { user_id: \"alice\", position: 5 }");
    auto raw = take_raw_events();
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<ev::FingerTouched>(raw[0]));
    auto* who = std::get_if<ev::Identified>(&raw[1]);
    ASSERT_TRUE(who);
    EXPECT_EQ(who->user_id, "alice");
    EXPECT_EQ(who->position, 5);
    ASSERT_TRUE(who->user);
    EXPECT_EQ(who->user->dump(), R"({"_id":"alice","name":"N alice"})");
    EXPECT_EQ(commands(),
              (std::vector<Command>{Command::CmosLed, Command::IsPressFinger, Command::Capture,
                                    Command::Identify, Command::CmosLed}));
    EXPECT_FALSE(sim.led_on());
    EXPECT_EQ(resolver->enabled_checks, std::vector<UserId>{"alice"});
}

// Each case pairs a retry budget with the number of Identify commands it allows, which is
// `read_retries + 1`.
struct RetryCase {
    std::uint8_t read_retries;
    std::size_t identifies;
    friend void PrintTo(const RetryCase& c, std::ostream* os) {
        *os << "read_retries " << int(c.read_retries);
    }
};
class IdentifyNoMatch : public Identify, public ::testing::WithParamInterface<RetryCase> {};

// Every attempt emits `FingerTouched`, and only the last is followed by `Unidentified`. Each
// silent retry logs at debug level, with `retries_used` counting 1, 2, … up to the budget.
TEST_P(IdentifyNoMatch, IsRetriedSilentlyWithinTheBudget) {
    auto [retries, identifies] = GetParam();
    sim.press("stranger");
    start_quiet({.read_retries = retries});
    EXPECT_EQ(text(call(req::IdentifyOnce{})), "Unidentified");
    EXPECT_EQ(sim.count(Command::Identify), identifies);
    EXPECT_EQ(take_events(), repeat(identifies, "FingerTouched", {"Unidentified"}));
    auto retried = logs.find("identify: no match; silent retry");
    ASSERT_EQ(retried.size(), retries);
    for (std::size_t i = 0; i < retried.size(); ++i) {
        EXPECT_EQ(retried[i].level, log::Level::Debug);
        EXPECT_EQ(retried[i].field("retries_used"), std::to_string(i + 1));
        EXPECT_EQ(retried[i].field("max_retries"), std::to_string(retries));
    }
}
INSTANTIATE_TEST_SUITE_P(Budget, IdentifyNoMatch,
                         ::testing::Values(RetryCase{0, 1}, RetryCase{2, 3}));

// The default budget allows two retries. One `FingerIsNotPressed` costs a single retry and the
// next capture succeeds. Three `BadFinger` NACKs use up both retries, and the third failure comes
// back as the answer, so the retry log count is `min(times, 2)`.
TEST_F(Identify, TransientCaptureProblemsAreRetriedUntilTheBudgetIsSpent) {
    struct Case {
        NackError::Kind nack;
        int times;
        const char* answer;
    };
    sim.press("alice");
    start_quiet();
    for (auto [nack, times, answer] : {Case{NackError::Kind::FingerIsNotPressed, 1,
                                            "Identified { user_id: \"alice\", position: 5 }"},
                                       Case{NackError::Kind::BadFinger, 3,
                                            "error: driver: device NACK for Capture: BadFinger"}}) {
        SCOPED_TRACE(answer);
        logs.clear();
        take_events();
        sim.nack_next(Command::Capture, nack_code(nack), times);
        EXPECT_EQ(text(call(req::IdentifyOnce{})), answer);
        auto retried = logs.find("identify: transient; silent retry");
        ASSERT_EQ(retried.size(), static_cast<std::size_t>(std::min(times, 2)));
        EXPECT_EQ(retried[0].field("error"),
                  "driver: device NACK for Capture: " + NackError{nack}.to_string());
        auto events_seen = take_events();
        // A device error ends without an identification event.
        EXPECT_EQ(events_seen.back() == "FingerTouched", times == 3);
    }
}

// In the first case no finger is ever placed. In the second, a stranger's finger gives a no-match,
// and the finger is lifted as that Identify arrives, so the retry's wait for a press runs out.
// Both end with the timeout error and the light off.
TEST_F(Identify, NoFingerInTimeAnswersCaptureTimeoutWithAnUnidentifiedEvent) {
    struct Case {
        const char* name;
        bool press_then_lift;  // a no-match, then the finger is gone for the retry
        Strings events;
        std::chrono::milliseconds at_least, below;
    };
    for (const auto& c :
         {Case{"first wait", false, {"Unidentified"}, 400ms, 2s},
          Case{"retry wait", true, {"FingerTouched", "Unidentified"}, 150ms, 400ms}}) {
        SCOPED_TRACE(c.name);
        if (c.press_then_lift) {
            sim.press("stranger");
            on_nth(Command::Identify, 1, [this] { sim.lift(); });
        }
        // The dispatcher is started once and reused by the second case.
        if (!handle) start_quiet();
        sim.clear_received();
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(text(call(req::IdentifyOnce{})), "error: timed out waiting for finger press");
        auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
        EXPECT_EQ(take_events(), c.events);
        EXPECT_FALSE(sim.led_on());
        // Clears the hook so the lift does not carry over to a later step.
        sim.on_command(nullptr);
    }
}

// A match at slot 3000 is out of the module's range. It is answered at once with an error, without
// a retry and without an identification event, after one warning naming the slot.
TEST_F(Identify, SlotBeyondTheModuleRangeIsNotEnrolledWithoutRetryOrEvent) {
    sim.set_slot(3000, sim::ModuleSim::template_for("ghost"));
    sim.press("ghost");
    start_quiet();
    EXPECT_EQ(text(call(req::IdentifyOnce{})), "error: unknown user or position");
    EXPECT_EQ(sim.count(Command::Identify), 1u);
    auto warned = logs.find("identify returned out-of-range slot");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("slot_id"), "3000");
    EXPECT_EQ(take_events(), Strings{"FingerTouched"});
    EXPECT_FALSE(sim.led_on());
}

// The module matches slot 9, but the store has no row for it. That is handled as a no-match, so it
// is retried within the default budget (three Identify commands), with a warning on every attempt.
TEST_F(Identify, SlotWithoutAMappingIsANoMatch) {
    sim.set_slot(9, sim::ModuleSim::template_for("carol"));
    sim.press("carol");
    start_quiet();
    EXPECT_EQ(text(call(req::IdentifyOnce{})), "Unidentified");
    EXPECT_EQ(sim.count(Command::Identify), 3u);  // retried like any no-match
    auto warned = logs.find("device matched a slot we have no storage row for");
    ASSERT_EQ(warned.size(), 3u);
    EXPECT_EQ(warned[0].field("slot"), "9");
    EXPECT_EQ(take_events(), repeat(3, "FingerTouched", {"Unidentified"}));
}

// A disabled user is rejected as `Unidentified`. A failed enabled check keeps the match along with
// its document. A failed document fetch keeps the match but without a document. None of these
// costs a retry.
TEST_F(Identify, EnabledCheckAndUserDocument) {
    struct Case {
        const char* name;
        std::function<void(fakes::MemoryResolver&)> setup;
        const char* answer;
        const char* logged;
        bool document;
    };
    sim.press("alice");
    start_quiet();
    for (const auto& c : {
             Case{"disabled", [](auto& r) { r.people["alice"].enabled = false; }, "Unidentified",
                  "identify: user disabled — rejecting", false},
             Case{"check fails", [](auto& r) { r.fail_is_enabled = true; },
                  "Identified { user_id: \"alice\", position: 5 }",
                  "identify: enabled check failed — keeping match", true},
             Case{"document fetch fails", [](auto& r) { r.fail_fetch_user_doc = true; },
                  "Identified { user_id: \"alice\", position: 5 }",
                  "failed to fetch user doc for identified event", false},
         }) {
        SCOPED_TRACE(c.name);
        *resolver = fakes::MemoryResolver{};
        resolver->people["alice"] = {true, json::Json{{"_id", "alice"}}};
        c.setup(*resolver);
        logs.clear();
        take_events();
        EXPECT_EQ(text(call(req::IdentifyOnce{})), c.answer);
        EXPECT_EQ(sim.count(Command::Identify), 1u);  // a rejection is not a retry
        sim.clear_received();
        EXPECT_TRUE(logs.contains(c.logged));
        auto raw = take_raw_events();
        ASSERT_EQ(raw.size(), 2u);
        // The second event is `Identified`, with or without a document, or else `Unidentified`.
        if (auto* who = std::get_if<ev::Identified>(&raw[1]))
            EXPECT_EQ(who->user.has_value(), c.document);
        else
            EXPECT_TRUE(std::holds_alternative<ev::Unidentified>(raw[1]));
    }
}

TEST_F(Identify, WithoutResolverEveryMatchIsAdmittedWithoutDocument) {
    sim.press("bob");
    start_quiet({.with_resolver = false});
    EXPECT_EQ(text(call(req::IdentifyOnce{})), "Identified { user_id: \"bob\", position: 6 }");
    auto raw = take_raw_events();
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_FALSE(std::get<ev::Identified>(raw[1]).user);
    EXPECT_TRUE(resolver->enabled_checks.empty());
}

// The module's level is 3. An override of 5 is set before the light goes on and restored to 3
// after it goes off. An override of 3, or none at all, sends no level command. Levels 0 and 6 are
// refused before any command or event. In every case the module ends at level 3.
TEST_F(Identify, SecurityOverrideIsSetAroundTheRequestAndRestored) {
    struct Case {
        std::optional<std::uint8_t> level;
        const char* answer;
        std::vector<sim::ReceivedCommand> levels_and_light;  // SetSecurityLevel and CmosLed only
    };
    constexpr auto SL = static_cast<std::uint16_t>(Command::SetSecurityLevel);
    constexpr auto LED = static_cast<std::uint16_t>(Command::CmosLed);
    const char* identified = "Identified { user_id: \"alice\", position: 5 }";
    sim.press("alice");
    start_quiet();
    for (const auto& c : {
             Case{5, identified, {{SL, 5}, {LED, 1}, {LED, 0}, {SL, 3}}},
             Case{3, identified, {{LED, 1}, {LED, 0}}},
             Case{std::nullopt, identified, {{LED, 1}, {LED, 0}}},
             Case{0, "error: security level must be 1..=5, got 0", {}},
             Case{6, "error: security level must be 1..=5, got 6", {}},
         }) {
        SCOPED_TRACE(c.level ? int(*c.level) : -1);
        sim.clear_received();
        take_events();
        EXPECT_EQ(text(call(req::IdentifyOnce{c.level})), c.answer);
        std::vector<sim::ReceivedCommand> seen;
        for (const auto& rc : sim.received())
            if (rc.code == SL || rc.code == LED) seen.push_back(rc);
        EXPECT_EQ(seen, c.levels_and_light);
        if (c.levels_and_light.empty()) {
            EXPECT_TRUE(sim.received().empty());
            EXPECT_TRUE(take_events().empty());
        }
        EXPECT_EQ(sim.security_level(), 3);
    }
}

TEST_F(Identify, SetSecurityLevelChangesTheLevelOverridesCompareWith) {
    sim.press("alice");
    start_quiet();
    for (std::uint8_t bad : {0, 6}) {
        // Out-of-range levels are refused without a command reaching the module.
        EXPECT_EQ(text(call(req::SetSecurityLevel{bad})),
                  "error: security level must be 1..=5, got " + std::to_string(bad));
    }
    EXPECT_TRUE(sim.received().empty());
    // From here on, 4 is the level overrides are compared with and restored to.
    EXPECT_EQ(text(call(req::SetSecurityLevel{4})), "Ok");
    EXPECT_EQ(sim.security_level(), 4);
    sim.clear_received();
    call(req::IdentifyOnce{4});
    EXPECT_EQ(sim.count(Command::SetSecurityLevel), 0u);
    call(req::IdentifyOnce{2});
    auto levels = sent(Command::SetSecurityLevel);
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[0].parameter, 2u);
    EXPECT_EQ(levels[1].parameter, 4u);  // back to the level last set by request
}

TEST_F(Identify, FailedRestoreIsOnlyLogged) {
    sim.press("alice");
    start_quiet();
    // The NACK is armed as the Identify arrives, after the override to 5 was already accepted, so
    // only the restore to 3 fails. The answer stays `Identified`, and the failure is only logged.
    on_nth(Command::Identify, 1, [this] {
        sim.nack_next(Command::SetSecurityLevel, nack_code(NackError::Kind::InvalidParam));
    });
    EXPECT_EQ(text(call(req::IdentifyOnce{5})), "Identified { user_id: \"alice\", position: 5 }");
    auto warned = logs.find("failed to restore security level after override");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("level"), "3");
    EXPECT_EQ(warned[0].field("error"), "driver: device NACK for SetSecurityLevel: InvalidParam");
}

// Calls `flow::wait_for_finger` directly on a hand-built context with a 50 ms limit. A wait
// succeeds when the finger is already in the wanted state. Otherwise the timeout message names the
// step number and whether a press or a release was awaited.
TEST_F(Identify, EnrollmentFingerWaitsLookForEitherStateWithoutEvents) {
    auto port = driver::open_serial(ctx.get_executor(), sim.path(), 115200);
    ASSERT_TRUE(port) << port.error();
    EventSender events(ctx.get_executor(), EVENT_CHANNEL_CAPACITY);
    auto broadcast = events.subscribe();
    DispatcherSettings settings;
    settings.finger_poll_interval = 10ms;
    Context cx{std::make_unique<driver::ModuleDriver>(std::move(*port), 2s), storage, nullptr,
               nullptr, std::move(events), std::move(settings)};
    struct Case {
        bool pressed;
        FingerState wanted;
        std::uint8_t step;
        const char* what;
        const char* answer;
    };
    for (auto c : {Case{true, FingerState::Pressed, 1, "press", "ok"},
                   Case{false, FingerState::Lifted, 1, "release", "ok"},
                   Case{true, FingerState::Lifted, 2, "release",
                        "enrollment step 2 timed out waiting for release"},
                   Case{false, FingerState::Pressed, 3, "press",
                        "enrollment step 3 timed out waiting for press"}}) {
        SCOPED_TRACE(c.answer);
        if (c.pressed)
            sim.press("alice");
        else
            sim.lift();
        std::optional<Outcome<void>> got;
        asynctest::run_until_done(ctx, [&]() -> awaitable<void> {
            got = co_await flow::wait_for_finger(cx, c.wanted, 50ms, c.step, c.what);
        });
        ASSERT_TRUE(got);
        EXPECT_EQ(*got ? std::string("ok") : got->error().message(), c.answer);
    }
    // None of the waits sent any event.
    EXPECT_EQ(broadcast.try_recv().error().kind, RecvError::Kind::Empty);
}

class Verify : public Identify {};

// Verification always targets alice's slot 5. Alice's finger matches on the first Verify. Bob's
// finger fails, and is retried until `read_retries + 1` attempts are spent. Each attempt emits
// only `FingerTouched`.
TEST_F(Verify, VerifyFailedIsRetriedWithinTheBudget) {
    struct Case {
        const char* finger;
        std::uint8_t retries;
        const char* answer;
        std::size_t verifies;
    };
    for (auto [finger, retries, answer, verifies] :
         {Case{"alice", 2, "Verified", 1},
          Case{"bob", 2, "error: 1:1 verify did not match the stored template", 3},
          Case{"bob", 0, "error: 1:1 verify did not match the stored template", 1}}) {
        SCOPED_TRACE(std::string(finger) + " retries " + std::to_string(retries));
        // `read_retries` is fixed at start, so the dispatcher from the previous case is stopped,
        // waited for and its result cleared before starting again.
        if (handle) {
            handle.reset();
            run_until([&] { return fatal->has_value(); });
            *fatal = std::nullopt;
        }
        sim.press(finger);
        logs.clear();
        start_quiet({.read_retries = retries});
        Request r = req::VerifyUser{"alice", std::nullopt};
        EXPECT_EQ(text(call(std::move(r))), answer);
        auto verifies_sent = sent(Command::Verify);
        ASSERT_EQ(verifies_sent.size(), verifies);
        EXPECT_EQ(verifies_sent[0].parameter, 5u);
        EXPECT_EQ(logs.find("verify: transient; silent retry").size(), verifies - 1);
        EXPECT_EQ(take_events(), repeat(verifies, "FingerTouched"));  // no other event
        EXPECT_FALSE(sim.led_on());
    }
}

// An unknown user fails in the resolver, a known person without a slot is an unknown position, and
// an unknown badge fails in the resolver too; the module is never touched in any of these.
TEST_F(Verify, UnknownOrUnresolvableUsersAreRefusedBeforeTheModuleIsTouched) {
    start_quiet();
    Request unknown = req::VerifyUser{"zed", std::nullopt};
    EXPECT_EQ(text(call(unknown)), "error: resolve: user not found: zed");
    resolver->people["zed"] = {};  // known person, but no slot
    EXPECT_EQ(text(call(unknown)), "error: unknown user or position");
    Request badge = req::VerifyByBadge{"B0", "C7", std::nullopt};
    EXPECT_EQ(text(call(badge)), "error: resolve: badge not found: C7::B0");
    EXPECT_TRUE(sim.received().empty());
}

// The badge resolves to "bob", so Verify targets slot 6. The override to 4 is set and then
// restored to 3, which makes two level commands.
TEST_F(Verify, ByBadgeVerifiesTheResolvedUserAndNeedsAResolver) {
    resolver->badges[{"B9", "C7"}] = "bob";
    sim.press("bob");
    start_quiet();
    Request badge = req::VerifyByBadge{"B9", "C7", 4};
    EXPECT_EQ(text(call(badge)), "Verified");
    EXPECT_EQ(sent(Command::Verify).at(0).parameter, 6u);
    EXPECT_EQ(sent(Command::SetSecurityLevel).size(), 2u);  // 4, then back to 3

    handle.reset();
    run_until([&] { return fatal->has_value(); });
    *fatal = std::nullopt;
    // Without a resolver a badge cannot be resolved, so the same request is refused as
    // unavailable, before any command is sent.
    start_quiet({.with_resolver = false});
    EXPECT_EQ(text(call(badge)), "error: operation not available in current mode");
    EXPECT_TRUE(sim.received().empty());
}

// The manual clock controls how long a capture stays fresh. A capture is still fresh at exactly 10
// s and stale at 10 s plus 1 ms. A reuse sends only Verify, and a capture can be reused once,
// whether or not that reuse matches.
TEST_F(Verify, LastCaptureIsReusableOnceWithinTenSeconds) {
    ManualClock clock;
    sim.press("alice");
    start_quiet({.clock = &clock});
    Request reuse_alice = req::VerifyLastCapture{"alice", std::nullopt};
    Request reuse_bob = req::VerifyLastCapture{"bob", std::nullopt};
    const std::string stale = "error: no fresh capture is available to reuse";

    EXPECT_EQ(text(call(reuse_alice)), stale);  // nothing captured yet

    ASSERT_TRUE(call(req::IdentifyOnce{}));
    clock.advance(10s);  // exactly the window: still fresh
    sim.clear_received();
    EXPECT_EQ(text(call(reuse_alice)), "Verified");
    EXPECT_EQ(commands(), std::vector<Command>{Command::Verify});  // no light, no wait
    EXPECT_EQ(text(call(reuse_alice)), stale);                     // used once

    ASSERT_TRUE(call(req::IdentifyOnce{}));
    clock.advance(10s + 1ms);
    EXPECT_EQ(text(call(reuse_alice)), stale);

    Request verify_alice = req::VerifyUser{"alice", std::nullopt};
    ASSERT_TRUE(call(verify_alice));  // a verification's capture counts as well
    EXPECT_EQ(text(call(reuse_bob)), "error: 1:1 verify did not match the stored template");
    EXPECT_EQ(text(call(reuse_alice)), stale);  // consumed by the failed attempt too
    take_events();
}

// The module keeps one image: any capture after an identification replaces it, so the reuse of
// that identification's capture must not vouch for what the module holds now.
TEST_F(Verify, LastCaptureIsLostToAnyLaterCapture) {
    // "carol" is made a known, enabled user without a document, so the enrollment case has someone
    // to enroll.
    resolver->people["carol"] = {true, std::nullopt};
    start_quiet();
    struct Case {
        const char* name;
        std::function<void()> between;
        const char* reuse_for;
        const char* answer;
    };
    // Between an identification and the reuse of its capture, each case either does nothing, runs
    // an enrollment capture (failed at step 1 by a NACK), or runs an identification whose capture
    // fails. Only the first case leaves the capture reusable.
    const Case cases[] = {
        {"nothing", [] {}, "alice", "Verified"},
        {"an enrollment's capture of bob's finger",
         [&] {
             sim.press("bob");
             sim.nack_next(Command::Enroll1, nack_code(NackError::Kind::EnrollFailed));
             EXPECT_EQ(text(call(req::EnrollUser{"carol"})),
                       "error: device reported enroll-failed on step 1");
         },
         "bob", "error: no fresh capture is available to reuse"},
        {"a failed identification capture",
         [&] {
             sim.nack_next(Command::Capture, nack_code(NackError::Kind::DevErr));
             EXPECT_EQ(text(call(req::IdentifyOnce{})),
                       "error: driver: device NACK for Capture: DevErr");
         },
         "alice", "error: no fresh capture is available to reuse"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The finger is set back to alice's on every pass, because a previous case may have left
        // bob's finger on the sensor.
        sim.press("alice");
        ASSERT_EQ(text(call(req::IdentifyOnce{})), "Identified { user_id: \"alice\", position: 5 }");
        c.between();
        Request reuse = req::VerifyLastCapture{c.reuse_for, std::nullopt};
        EXPECT_EQ(text(call(std::move(reuse))), c.answer);
    }
    take_events();
}

}  // namespace
}  // namespace tamsor::dispatcher_test
