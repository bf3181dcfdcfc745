// The flows against a scripted module in virtual time: the exact commands a request sends, with
// every answer the module can give, and the edges of the time windows hit exactly.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "dispatcher/async_support.hpp"
#include "dispatcher/fakes.hpp"
#include "dispatcher/scripted_port.hpp"

namespace tamsor::dispatcher_test {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using namespace tamsor::dispatcher;
using protocol::Command;
using Kind = protocol::NackError::Kind;

Step ack(Command c, std::optional<std::uint32_t> p = std::nullopt, std::uint32_t answer = 0) {
    return {c, p, answer::Ack{answer}};
}
Step nack(Command c, Kind kind, std::optional<std::uint32_t> p = std::nullopt) {
    return {c, p, answer::Nack{kind}};
}
Step pressed() { return ack(Command::IsPressFinger, 0, 0); }
Step set_template(SlotPosition slot) { return ack(Command::SetTemplate, 0xFFFF0000u | slot); }
Step lifted() { return ack(Command::IsPressFinger, 0, 1); }

class ScriptedFlow : public ::testing::Test {
  protected:
    boost::asio::io_context ctx;
    Script script;
    std::shared_ptr<fakes::MemoryEnrollmentStore> storage =
        std::make_shared<fakes::MemoryEnrollmentStore>();
    std::shared_ptr<fakes::MemoryTemplateStore> templates =
        std::make_shared<fakes::MemoryTemplateStore>();
    std::optional<DispatcherHandle> handle;
    std::shared_ptr<std::optional<bool>> fatal = std::make_shared<std::optional<bool>>();
    std::shared_ptr<const Vitals> vitals;

    void start(std::uint8_t read_retries = 2) {
        storage->map("bob", 7);
        auto channels = make_dispatcher_channels(ctx.get_executor());
        DispatcherSettings settings;
        settings.open_on_start = false;
        settings.read_retries = read_retries;
        settings.press_timeout = 20ms;
        settings.retry_press_timeout = 10ms;
        settings.finger_poll_interval = 0ms;  // the polls take their exchange time, nothing more
        settings.clock = [this] { return script.clock.now(); };
        DispatcherTask t(std::make_unique<ScriptedPort>(script), storage, nullptr, templates,
                         std::move(channels.events), std::move(channels.requests),
                         std::move(settings));
        vitals = t.vitals();
        handle.emplace(std::move(channels.handle));
        asynctest::spawn(ctx.get_executor(),
                         [t = std::move(t), fatal = fatal]() mutable -> awaitable<void> {
                             *fatal = co_await DispatcherTask::run(std::move(t));
                         });
    }

    void TearDown() override {
        handle.reset();
        for (int i = 0; i < 1000 && !fatal->has_value(); ++i) {
            ctx.restart();
            ctx.poll();
        }
        EXPECT_TRUE(fatal->has_value()) << "dispatcher task did not end";
        EXPECT_TRUE(script.steps.empty()) << script.steps.size() << " scripted steps not reached";
    }

    DispatchResult call(Request request) {
        auto answer = std::make_shared<std::optional<DispatchResult>>();
        asynctest::spawn(ctx.get_executor(),
                         [h = *handle, r = std::move(request), answer]() mutable -> awaitable<void> {
                             *answer = co_await h.request(std::move(r));
                         });
        // Virtual time: nothing waits on a real timer longer than a zero-length poll pause.
        for (int i = 0; i < 100000 && !answer->has_value(); ++i) {
            ctx.restart();
            ctx.poll();
        }
        if (!answer->has_value()) {
            ADD_FAILURE() << "no answer";
            return std::unexpected(DispatcherError(err::DispatcherShutdown{}));
        }
        return std::move(**answer);
    }

    static std::string text(const DispatchResult& r) {
        return r ? to_string(*r) : "error: " + r.error().message();
    }
};

TEST_F(ScriptedFlow, VerifyUserSendsExactlyItsCommands) {
    struct Case {
        const char* name;
        SecurityLevel level;
        std::deque<Step> steps;
        bool verified;
    };
    const std::vector<Case> cases = {
        {"match at once", std::nullopt,
         {ack(Command::CmosLed, 1), pressed(), ack(Command::Capture), ack(Command::Verify, 7),
          ack(Command::CmosLed, 0)},
         true},
        // A refused match is retried with a fresh capture, read_retries times, and the level
        // asked for is set around the whole attempt and restored after it.
        {"three refusals at level 5", 5,
         {ack(Command::SetSecurityLevel, 5), ack(Command::CmosLed, 1),
          pressed(), ack(Command::Capture), nack(Command::Verify, Kind::VerifyFailed, 7),
          pressed(), ack(Command::Capture), nack(Command::Verify, Kind::VerifyFailed, 7),
          pressed(), ack(Command::Capture), nack(Command::Verify, Kind::VerifyFailed, 7),
          ack(Command::CmosLed, 0), ack(Command::SetSecurityLevel, 3)},
         false},
        // A finger lifted before the capture is tried again; the match then counts.
        {"lifted, then matched", std::nullopt,
         {ack(Command::CmosLed, 1), pressed(), nack(Command::Capture, Kind::FingerIsNotPressed),
          pressed(), ack(Command::Capture), ack(Command::Verify, 7), ack(Command::CmosLed, 0)},
         true},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script.steps = c.steps;
        script.sent.clear();
        auto r = call(req::VerifyUser{"bob", c.level});
        EXPECT_EQ(r.has_value(), c.verified) << text(r);
        if (!c.verified) {
            EXPECT_TRUE(r.error().is<err::VerifyFailed>()) << text(r);
        }
        EXPECT_TRUE(script.steps.empty()) << script.sent.size() << " commands sent";
        script.steps.clear();
    }
}

// What the systemd watchdog reads: a finger wait and an upload step end by themselves, the other
// commands of a request do not (a module silent there holds the dispatcher), and each answer
// is progress.
TEST_F(ScriptedFlow, WatchdogSeesTheBoundedWaitsAndEachAnswer) {
    struct Case {
        const char* name;
        Request request;
        std::deque<Step> steps;
        std::vector<std::string> seen;
    };
    const std::vector<Case> cases = {
        {"verify", req::VerifyUser{"bob", std::nullopt},
         {ack(Command::CmosLed, 1), lifted(), pressed(), ack(Command::Capture),
          ack(Command::Verify, 7), ack(Command::CmosLed, 0)},
         {"CmosLed", "IsPressFinger bounded", "IsPressFinger bounded", "Capture", "Verify",
          "CmosLed"}},
        {"upload", req::SyncTemplates{{SyncEntry{3, Bytes(498, 1)}, SyncEntry{4, Bytes(498, 2)}}},
         {ack(Command::SetTemplate), ack(Command::SetTemplate)},
         {"SetTemplate bounded", "SetTemplate bounded"}},
        {"count", req::EnrollCount{}, {ack(Command::EnrollCount, 0, 1)}, {"EnrollCount"}},
    };
    start();
    std::vector<std::string> seen;
    script.on_exchange = [&](Command c) {
        EXPECT_FALSE(vitals->idle);
        seen.push_back(std::string(protocol::command_name(c)) +
                       (vitals->bounded_waits > 0 ? " bounded" : ""));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        script.steps = c.steps;
        auto r = call(c.request);
        EXPECT_TRUE(r) << text(r);
        EXPECT_EQ(seen, c.seen);
        EXPECT_EQ(vitals->bounded_waits, 0u);
        EXPECT_EQ(vitals->last_progress, script.clock.now());
        EXPECT_TRUE(vitals->idle);
    }
}

// The wait for a finger ends at its deadline, counted in the module's own time; the light goes
// off and nothing else is sent.
TEST_F(ScriptedFlow, NoFingerEndsTheWaitAtTheDeadline) {
    start();
    // 20 ms at 5 ms a poll: the fourth poll finds the deadline reached.
    script.steps = {ack(Command::CmosLed, 1), lifted(), lifted(), lifted(), lifted(),
                    ack(Command::CmosLed, 0)};
    auto r = call(req::VerifyUser{"bob", std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<err::CaptureTimeout>()) << text(r);
}

// A capture may be reused for exactly the window after it ended, not a moment longer, and
// only once.
TEST_F(ScriptedFlow, LastCaptureIsReusableForExactlyTheWindow) {
    start();
    for (auto [late, reusable] : {std::pair{0ns, true}, std::pair{1ns, false}}) {
        SCOPED_TRACE(late.count());
        script.sent.clear();
        script.at.clear();
        script.steps = {ack(Command::CmosLed, 1), pressed(), ack(Command::Capture),
                        ack(Command::Verify, 7), ack(Command::CmosLed, 0)};
        ASSERT_TRUE(call(req::VerifyUser{"bob", std::nullopt}));
        const auto captured = script.at[2];
        script.clock.advance(captured + CAPTURE_REUSE_WINDOW + late - script.clock.now());
        if (reusable) script.steps = {ack(Command::Verify, 7)};
        auto r = call(req::VerifyLastCapture{"bob", std::nullopt});
        if (reusable) {
            EXPECT_EQ(text(r), "Verified");
            r = call(req::VerifyLastCapture{"bob", std::nullopt});
        }
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is<err::StaleCapture>()) << text(r);
    }
}

// The store's own upload plans each slot for a person and writes it between requests; a slot
// whose person was deleted meanwhile, and perhaps given to someone else, must not get the
// planned person's template, or the module admits their finger as the slot's new owner.
TEST_F(ScriptedFlow, StorePlannedUploadSkipsSlotsThatChangedOwnerWhileQueued) {
    for (const char* user : {"ann", "bob", "cat", "dan"})
        templates->templates[user] = Bytes(TEMPLATE_SIZE, static_cast<std::uint8_t>(user[0]));
    start();  // bob holds slot 7; ann, cat, dan get 0, 1, 2
    log::Capture capture;
    script.steps = {set_template(0)};
    // While the first template is written: cat is deleted, dan's slot is given to eve.
    script.on_exchange = [&](Command c) {
        if (c != Command::SetTemplate) return;
        storage->rows.erase(1);
        storage->rows.erase(2);
        storage->map("eve", 2);
    };
    auto r = call(req::SyncFromStorage{});
    EXPECT_EQ(text(r), "SyncComplete { total: 3, failed: [1, 2] }");
    EXPECT_EQ(script.written, (std::vector<Bytes>{Bytes(TEMPLATE_SIZE, 'a')}));
    auto changed = capture.find("sync: slot changed owner while queued");
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_EQ(changed[0].level, log::Level::Warn);
    EXPECT_EQ(changed[0].field("position"), "1");
    EXPECT_EQ(changed[0].field("planned"), "cat");
    EXPECT_EQ(changed[0].field("owner"), "(free)");
    EXPECT_EQ(changed[1].field("position"), "2");
    EXPECT_EQ(changed[1].field("planned"), "dan");
    EXPECT_EQ(changed[1].field("owner"), "eve");
}

// A caller's entry that names no owner may fill a free slot, or put an owned slot's own
// template back (a module that lost its templates); any other template would be admitted as
// the slot's owner. Nothing but a template of the module's size ever reaches the module.
TEST_F(ScriptedFlow, OwnerlessEntriesNeverOverwriteAnotherPersonsSlot) {
    const Bytes alice(TEMPLATE_SIZE, 0xA1), bob(TEMPLATE_SIZE, 0xB0), cy(TEMPLATE_SIZE, 0xC0);
    templates->templates["bob"] = bob;  // bob holds slot 7, his template only in the shared store
    storage->rows[8] = storage::Enrollment{"cy", 8, cy};  // cy's copy only in the mapping
    start();
    log::Capture capture;
    struct Case {
        SyncEntry entry;
        bool written;
    };
    const std::vector<Case> cases = {
        {{7, alice}, false},
        {{7, bob}, true},
        {{8, alice}, false},
        {{8, cy}, true},
        {{5, alice}, true},
        {{6, Bytes(10, 1)}, false},
        {{6, Bytes(TEMPLATE_SIZE + 1, 1)}, false},
    };
    std::vector<SyncEntry> entries;
    std::vector<SlotPosition> failed;
    std::vector<Bytes> written;
    for (const auto& c : cases) {
        entries.push_back(c.entry);
        if (c.written) {
            script.steps.push_back(set_template(c.entry.position));
            written.push_back(c.entry.template_);
        } else {
            failed.push_back(c.entry.position);
        }
    }
    auto r = call(req::SyncTemplates{std::move(entries)});
    ASSERT_TRUE(r) << text(r);
    EXPECT_EQ(std::get<resp::SyncComplete>(*r).failed, failed);
    EXPECT_EQ(script.written, written);
    auto refused = capture.find("sync: slot belongs to someone else");
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].field("owner"), "bob");
    EXPECT_EQ(refused[1].field("owner"), "cy");
    EXPECT_EQ(storage->rows.size(), 2u) << "an ownerless entry records no mapping";
}

// Only the module's own answers move the health count: requests that never reach it (here a
// free-slot lookup between pings to a silent module) neither reset nor raise it, so the fifth
// silent ping ends the dispatcher.
TEST_F(ScriptedFlow, RequestsThatNeverReachTheModuleLeaveTheHealthCountAlone) {
    start();
    for (std::uint32_t i = 1; i <= 4; ++i) {
        script.steps = {{Command::UsbInternalCheck, 0, answer::TimedOut{}}};
        EXPECT_FALSE(call(req::Ping{}));
        EXPECT_EQ(vitals->consecutive_transport_errors, i);
        EXPECT_EQ(text(call(req::FindFreeSlot{})), "FreeSlot(Some(0))");
        EXPECT_EQ(vitals->consecutive_transport_errors, i);
    }
    script.steps = {{Command::UsbInternalCheck, 0, answer::TimedOut{}}};
    EXPECT_FALSE(call(req::Ping{}));
    for (int i = 0; i < 1000 && !fatal->has_value(); ++i) {
        ctx.restart();
        ctx.poll();
    }
    EXPECT_EQ(*fatal, std::optional<bool>(true));
}

}  // namespace
}  // namespace tamsor::dispatcher_test
