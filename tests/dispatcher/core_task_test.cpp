// The dispatcher loop against the module simulator: start-up, single-call requests, the order of
// requests and upload steps, transport accounting and the fatal exit, the end of the queue, and
// callers that stopped waiting.
#include <boost/asio/post.hpp>

#include "dispatcher/sim_fixture.hpp"

namespace tamsor::dispatcher_test {
namespace {

using protocol::Command;
using protocol::NackError;

using Loop = SimDispatcher;

// Drives the dispatcher task against the simulated module and checks three things: what callers
// get back, what reaches the event channel, and what is logged. Each test first configures the
// simulator (slots, silence, NACKs, delayed answers, command hooks) and then calls start().
// Requests go through call(), which waits for the result, or send(), which returns a shared
// optional that is filled when the task answers. Time advances only while run_until or drain pumps
// the io context. commands() and sent() record module traffic in order, so tests can assert both
// the replies and the wire trace. nack_code encodes a NackError kind as the raw value the
// simulator answers with.
std::uint32_t nack_code(NackError::Kind kind) {
    return NackError{kind}.encode();
}

TEST_F(Loop, StartsWithOpenAndDeviceConnectedThenServesSingleCallRequests) {
    // The module holds two templates, so EnrollCount reports 2. The store maps only slot 0, so
    // FindFreeSlot answers 1 from the store and sends no command to the module.
    sim.set_slot(4, sim::ModuleSim::template_for("a"));
    sim.set_slot(9, sim::ModuleSim::template_for("b"));
    storage->map("a", 0);
    start({.open_on_start = true});
    EXPECT_TRUE(logs.contains("dispatcher started"));
    // The announcement follows the Open's round trip, however long the line takes.
    std::vector<std::string> announced;
    // run_until stops as soon as one event has arrived. drain then delivers anything published
    // later, so the equality check proves exactly one DeviceConnected is announced.
    run_until([&] {
        std::ranges::copy(take_events(), std::back_inserter(announced));
        return !announced.empty();
    });
    drain();
    std::ranges::copy(take_events(), std::back_inserter(announced));
    EXPECT_EQ(announced, std::vector<std::string>{"DeviceConnected"});

    EXPECT_EQ(text(call(req::Ping{})), "Pong");
    EXPECT_EQ(text(call(req::EnrollCount{})), "EnrollCount(2)");
    EXPECT_EQ(text(call(req::SetLed{true})), "Ok");
    EXPECT_TRUE(sim.led_on());
    EXPECT_EQ(text(call(req::SetLed{false})), "Ok");
    EXPECT_FALSE(sim.led_on());
    EXPECT_EQ(text(call(req::FindFreeSlot{})), "FreeSlot(Some(1))");
    // The trace begins with the start-up Open. Each Ping goes out as UsbInternalCheck, and
    // FindFreeSlot adds nothing.
    EXPECT_EQ(commands(),
              (std::vector<Command>{Command::Open, Command::UsbInternalCheck, Command::EnrollCount,
                                    Command::CmosLed, Command::CmosLed}));
    // The LED command carries 1 to switch on and 0 to switch off.
    EXPECT_EQ(sent(Command::CmosLed)[0].parameter, 1u);
    EXPECT_EQ(sent(Command::CmosLed)[1].parameter, 0u);

    // While this failure is set, every store call fails. The error reaches the caller under the
    // "storage:" prefix.
    storage->failure =
        storage::EnrollmentStoreError{storage::EnrollmentStoreError::SlotOccupied{3}};
    EXPECT_EQ(text(call(req::FindFreeSlot{})), "error: storage: slot 3 is already occupied");
    // This arms a NACK for the next UsbInternalCheck only. The caller's error names the command
    // and the decoded kind under the "driver:" prefix.
    sim.nack_next(Command::UsbInternalCheck, nack_code(NackError::Kind::DevErr));
    EXPECT_EQ(text(call(req::Ping{})), "error: driver: device NACK for UsbInternalCheck: DevErr");
}

TEST_F(Loop, FailedInitialOpenIsLoggedAndServingGoesOn) {
    // A silent module never answers, so the start-up Open can only end by the 100 ms I/O time-out.
    sim.set_silent(true);
    start({.io_timeout = 100ms, .open_on_start = true});
    run_until([&] { return logs.contains("initial Open failed; device may be stuck"); });
    auto warned = logs.find("initial Open failed; device may be stuck");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_EQ(warned[0].field("error"), "driver operation timed out");
    // DeviceConnected is still announced after a failed Open.
    EXPECT_EQ(take_events(), std::vector<std::string>{"DeviceConnected"});
    sim.set_silent(false);
    EXPECT_EQ(text(call(req::Ping{})), "Pong");
    EXPECT_TRUE(logs.find("consecutive transport error").empty());  // the Open is not counted
}

TEST_F(Loop, RequestQueuedDuringAnUploadIsServedBeforeTheNextWrite) {
    start();
    take_events();
    std::shared_ptr<std::optional<DispatchResult>> ping;
    // While the first template is on the wire (its answer held back), a Ping is queued.
    sim.delay_next_answer(100ms);
    sim.on_command([&](sim::ModuleSim&, const sim::ReceivedCommand& rc) {
        // The low 16 bits of the SetTemplate parameter carry the slot. The sent value 0xFFFF000A
        // has 0x000A, which is 10.
        if (rc.code == static_cast<std::uint16_t>(Command::SetTemplate) &&
            (rc.parameter & 0xFFFF) == 10)
            boost::asio::post(ctx, [&] { ping = send(req::Ping{}); });
    });
    auto t = sim::ModuleSim::template_for("x");
    auto upload = send(req::SyncTemplates{{{10, t}, {11, t}, {12, t}}});
    run_until([&] { return upload->has_value(); });
    sim.on_command(nullptr);

    ASSERT_TRUE(upload->has_value());
    EXPECT_EQ(text(*upload), "SyncComplete { total: 3, failed: [] }");
    ASSERT_TRUE(ping && ping->has_value());
    EXPECT_EQ(text(*ping), "Pong");
    // The Ping's UsbInternalCheck lands between the first and second writes. This shows queued
    // requests are served between upload steps, not after the whole upload.
    EXPECT_EQ(commands(), (std::vector<Command>{Command::SetTemplate, Command::UsbInternalCheck,
                                                Command::SetTemplate, Command::SetTemplate}));
    EXPECT_EQ(sent(Command::SetTemplate)[0].parameter, 0xFFFF000Au);
    EXPECT_EQ(sim.occupied(), (std::vector<std::uint16_t>{10, 11, 12}));
    // Progress counts finished entries from 0 to the total, so three entries give four progress
    // events, followed by one end event with the failed count.
    EXPECT_EQ(take_events(), (std::vector<std::string>{"SyncProgress(0/3)", "SyncProgress(1/3)",
                                                       "SyncProgress(2/3)", "SyncProgress(3/3)",
                                                       "UploadEnded(0 failed of 3)"}));
}

TEST_F(Loop, UploadReportsRejectedWritesAndRefusesASecondUploadMeanwhile) {
    start();
    auto t = sim::ModuleSim::template_for("x");
    // Only slot 1 is refused. The result lists it as failed, slot 2 is still written, and the
    // upload goes on past a rejected entry.
    sim.nack_next(Command::SetTemplate, nack_code(NackError::Kind::IsAlreadyUsed));  // first entry
    auto first = send(req::SyncTemplates{{{1, t}, {2, t}}});
    // Both requests are queued while the first upload runs. Even an empty upload is refused with
    // the in-progress error instead of completing at once.
    auto second = send(req::SyncTemplates{{{3, t}}});
    auto empty = send(req::SyncTemplates{});
    run_until([&] { return first->has_value() && second->has_value() && empty->has_value(); });
    EXPECT_EQ(text(*second), "error: a template sync is already in progress");
    EXPECT_EQ(text(*empty), "error: a template sync is already in progress");
    EXPECT_EQ(text(*first), "SyncComplete { total: 2, failed: [1] }");
    EXPECT_TRUE(logs.contains("sync: SetTemplate failed"));
    // With no upload running, an empty list completes immediately with total 0.
    EXPECT_EQ(text(call(req::SyncTemplates{})), "SyncComplete { total: 0, failed: [] }");
    EXPECT_EQ(sim.occupied(), (std::vector<std::uint16_t>{2}));
}

TEST_F(Loop, FiveTransportFailuresInARowEndTheTaskAsFatal) {
    start({.io_timeout = 60ms});
    // Silence starts after start(), so each Ping ends by the 60 ms time-out, and each time-out
    // counts as a transport error.
    sim.set_silent(true);
    std::vector<std::shared_ptr<std::optional<DispatchResult>>> pings;
    // Five pings use up the budget of five consecutive errors. The sixth and seventh are still
    // queued when the task exits.
    for (int i = 0; i < 7; ++i) pings.push_back(send(req::Ping{}));
    // The answer to the fifth ping may be delivered after the task has already ended.
    auto answered = [&](int n) {
        for (int i = 0; i < n; ++i)
            if (!pings[i]->has_value()) return false;
        return true;
    };
    run_until([&] { return fatal->has_value() && answered(5); });

    ASSERT_TRUE(fatal->has_value());
    // fatal holds true for a fatal end. The handle-drop test below shows false for a normal end.
    EXPECT_TRUE(**fatal);
    ASSERT_TRUE(answered(5));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(text(*pings[i]), "error: driver: driver operation timed out");
    run_until([&] { return answered(7); }, 2s);
    ASSERT_TRUE(answered(7));
    EXPECT_EQ(text(*pings[5]), "error: dispatcher shut down");  // dropped with the queue
    EXPECT_EQ(text(*pings[6]), "error: dispatcher shut down");
    EXPECT_EQ(sim.count(Command::UsbInternalCheck), 5u);  // nothing more reaches the module

    auto counted = logs.find("consecutive transport error");
    ASSERT_EQ(counted.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        // Each warning carries the running count, 1 through 5, and the fixed budget of 5.
        EXPECT_EQ(counted[i].field("count"), std::to_string(i + 1));
        EXPECT_EQ(counted[i].field("budget"), "5");
    }
    EXPECT_TRUE(
        logs.contains("device unreachable after 5 consecutive transport errors; declaring fatal"));
    EXPECT_TRUE(logs.contains("dispatcher task exiting"));
    auto raw = take_raw_events();
    ASSERT_FALSE(raw.empty());
    // The last raw event before the channel closes is ev::Fatal, which carries the reason without
    // the "declaring fatal" suffix.
    auto* last = std::get_if<ev::Fatal>(&raw.back());
    ASSERT_TRUE(last);
    EXPECT_EQ(last->reason, "device unreachable after 5 consecutive transport errors");
    // After the task exits, the channel reports Closed, not merely empty.
    EXPECT_EQ(events->try_recv().error().kind, RecvError::Kind::Closed);

    // Later requests fail at once.
    EXPECT_EQ(text(call(req::Ping{}, 1s)), "error: dispatcher shut down");
}

TEST_F(Loop, UploadStepsCountTowardsTheBudgetAndTheUploaderLearnsOfTheEnd) {
    start({.io_timeout = 60ms});
    sim.set_silent(true);
    auto t = sim::ModuleSim::template_for("x");
    // Six entries meet a budget of five. Each write times out, and the fifth brings the count to
    // the budget. The uploader then receives the shutdown error rather than a SyncComplete.
    auto upload = send(req::SyncTemplates{{{1, t}, {2, t}, {3, t}, {4, t}, {5, t}, {6, t}}});
    run_until([&] { return fatal->has_value() && upload->has_value(); });
    ASSERT_TRUE(fatal->has_value());
    EXPECT_TRUE(**fatal);
    EXPECT_EQ(text(*upload), "error: dispatcher shut down");
    EXPECT_EQ(sim.count(Command::SetTemplate), 5u);  // the sixth entry is never written
    // Upload steps log their own "(in sync)" variant of the counting line, one per failed write,
    // alongside the per-entry sync failure line.
    EXPECT_EQ(logs.find("consecutive transport error (in sync)").size(), 5u);
    EXPECT_EQ(logs.find("sync: SetTemplate failed").size(), 5u);
}

TEST_F(Loop, AnAnsweredCommandBetweenFailuresResetsTheCount) {
    start({.io_timeout = 60ms});
    // Each round sends four time-outs, one below the budget of five, followed by either an answer
    // or a NACK. A NACK is still an answer from the module, so both reset the count and fatal
    // never fires.
    for (bool nack : {false, true}) {
        SCOPED_TRACE(nack ? "nack in between" : "success in between");
        sim.set_silent(true);
        for (int i = 0; i < 4; ++i) EXPECT_FALSE(call(req::Ping{}));
        sim.set_silent(false);
        if (nack) sim.nack_next(Command::UsbInternalCheck, nack_code(NackError::Kind::DevErr));
        // call returns an expected value. The NACK round yields an error, so has_value is false
        // only there.
        EXPECT_EQ(call(req::Ping{}).has_value(), !nack);
        EXPECT_FALSE(fatal->has_value());
    }
    sim.set_silent(true);
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(call(req::Ping{}));
    sim.set_silent(false);
    EXPECT_EQ(text(call(req::Ping{})), "Pong");
    EXPECT_FALSE(fatal->has_value());
    auto counted = logs.find("consecutive transport error");
    // Three rounds of four time-outs give 12 lines. Their counts run 1 to 4 three times (i % 4 +
    // 1), which proves each reset restarted the count at 1.
    ASSERT_EQ(counted.size(), 12u);
    for (std::size_t i = 0; i < counted.size(); ++i)
        EXPECT_EQ(counted[i].field("count"), std::to_string(i % 4 + 1));
}

TEST_F(Loop, DroppingEveryHandleEndsRunWithoutFatal) {
    start();
    auto last = send(req::Ping{});
    // Dropping the last handle while a Ping is pending still lets the task answer it. The task
    // then ends with fatal holding false.
    handle.reset();
    run_until([&] { return fatal->has_value(); });
    ASSERT_TRUE(fatal->has_value());
    EXPECT_FALSE(**fatal);
    EXPECT_EQ(text(*last), "Pong");  // the envelope in hand was finished
    EXPECT_TRUE(logs.contains("dispatcher task exiting"));
}

TEST_F(Loop, FingerRequestWhoseCallerHasGoneIsNeverStarted) {
    // Alice is enrolled at slot 5 and her finger is pressed, so IdentifyOnce would have work to do
    // if it were started.
    enroll("alice", 5);
    sim.press("alice");
    start();
    take_events();
    // Keep the task busy so that the identification waits in the queue while its caller leaves.
    sim.delay_next_answer(150ms);
    auto busy = send(req::Ping{});
    drain();
    auto gave_up = send_impatient(req::IdentifyOnce{}, 20ms);
    run_until([&] { return busy->has_value(); });
    ASSERT_TRUE(*gave_up);
    EXPECT_EQ(text(call(req::Ping{})), "Pong");

    // Only two UsbInternalChecks reach the module: the busy Ping and the final one. The skipped
    // identification sends nothing.
    EXPECT_EQ(commands(),
              (std::vector<Command>{Command::UsbInternalCheck, Command::UsbInternalCheck}));
    EXPECT_TRUE(take_events().empty());
    auto skipped = logs.find("caller gone before start; skipping");
    ASSERT_EQ(skipped.size(), 1u);
    // The skipped request is rendered in the log with its default, unset security level.
    EXPECT_EQ(skipped[0].field("request"), "IdentifyOnce { security_level: None }");
}

TEST_F(Loop, CallerLeavingDuringTheFingerWaitEndsTheWaitAndServingGoesOn) {
    start();
    take_events();
    // No finger is pressed, so when the caller leaves at 50 ms the identification is still in its
    // finger wait.
    auto gave_up = send_impatient(req::IdentifyOnce{}, 50ms);
    run_until([&] { return *gave_up; });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(text(call(req::Ping{})), "Pong");
    // Served long before the 400 ms press time-out would have ended the identification.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 300ms);
    // Abandoning the wait leaves the LED off.
    EXPECT_FALSE(sim.led_on());
    EXPECT_TRUE(take_events().empty());  // neither FingerTouched nor Unidentified
}

TEST_F(Loop, HandlingRequestLineRendersTemplatesByLengthOnly) {
    start();
    // This writes one entry to slot 7 holding 498 bytes of 0xAB.
    call(req::SyncTemplates{{{7, Bytes(498, 0xAB)}}});
    auto lines = logs.find("handling request");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Debug);
    // The request is logged at Debug level with the template shown only as its byte count, never
    // as the bytes.
    EXPECT_EQ(lines[0].field("request"),
              "SyncTemplates { entries: [SyncEntry { position: 7, template: <498 bytes> }] }");
}

}  // namespace
}  // namespace tamsor::dispatcher_test
