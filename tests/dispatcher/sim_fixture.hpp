// A dispatcher task running against the module simulator on a pty, with in-memory stores, short
// time-outs, an event subscriber and a log capture. Requests are made synchronously from the
// test body: `call` runs the io_context until the answer is in.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "dispatcher/async_support.hpp"
#include "dispatcher/core_task.hpp"
#include "driver/driver.hpp"
#include "dispatcher/fakes.hpp"
#include "dispatcher/manual_clock.hpp"
#include "driver/serial_port.hpp"
#include "module_sim.hpp"

namespace tamsor::dispatcher_test {

using namespace std::chrono_literals;
using namespace tamsor::dispatcher;
using boost::asio::awaitable;

// io_timeout goes to the ModuleDriver, with_resolver false hands the task a null resolver, and a
// set clock replaces the settings' clock.
struct TaskOptions {
    std::chrono::milliseconds io_timeout = 2s;
    bool with_resolver = true;
    bool open_on_start = false;
    std::uint8_t read_retries = 2;
    ManualClock* clock = nullptr;  // real time when null
};

class SimDispatcher : public ::testing::Test {
  protected:
    sim::ModuleSim sim;
    boost::asio::io_context ctx;
    log::Capture logs;
    std::shared_ptr<fakes::MemoryEnrollmentStore> storage =
        std::make_shared<fakes::MemoryEnrollmentStore>();
    std::shared_ptr<fakes::MemoryResolver> resolver = std::make_shared<fakes::MemoryResolver>();
    std::shared_ptr<fakes::MemoryTemplateStore> templates =
        std::make_shared<fakes::MemoryTemplateStore>();
    std::optional<DispatcherHandle> handle;
    std::optional<EventReceiver> events;
    asynctest::Spawned task;
    // Shared with the spawned coroutine, so it stays alive whichever side ends first; it is empty
    // until run returns and then holds run's result.
    std::shared_ptr<std::optional<bool>> fatal = std::make_shared<std::optional<bool>>();

    // Releasing the handle first is what lets run end; the loop then waits up to 10 s of real time
    // for it.
    void TearDown() override {
        // A test that never reached a started task has nothing to wait for.
        if (!started_) return;
        handle.reset();
        run_until([&] { return fatal->has_value(); }, 10s);
        EXPECT_TRUE(fatal->has_value()) << "dispatcher task did not end";
    }

    // A task with test timings on the simulator's pty, taking the task's ends of `channels`.
    std::optional<DispatcherTask> make_task(TaskOptions options, DispatcherChannels& channels) {
        // A failed open is reported, and no task is built; start's ASSERT_TRUE then ends the test.
        auto port = driver::open_serial(ctx.get_executor(), sim.path(), 115200);
        if (!port) {
            ADD_FAILURE() << port.error();
            return std::nullopt;
        }
        DispatcherSettings settings;
        settings.open_on_start = options.open_on_start;
        settings.read_retries = options.read_retries;
        // Finger waits are 400 ms, or 150 ms on a retry, polled every 10 ms.
        settings.press_timeout = 400ms;
        settings.retry_press_timeout = 150ms;
        settings.finger_poll_interval = 10ms;
        // The lambda keeps only the pointer, so the ManualClock must outlive the task.
        if (options.clock) settings.clock = [c = options.clock] { return c->now(); };
        std::optional<DispatcherTask> t;
        t.emplace(std::make_unique<driver::ModuleDriver>(std::move(*port), options.io_timeout),
                  storage, options.with_resolver ? resolver : nullptr, templates,
                  std::move(channels.events), std::move(channels.requests), std::move(settings));
        return t;
    }

    // Builds the task and starts `run`.
    void start(TaskOptions options = {}) {
        auto channels = make_dispatcher_channels(ctx.get_executor());
        auto t = make_task(options, channels);
        ASSERT_TRUE(t);
        handle.emplace(std::move(channels.handle));
        // Subscribing before the task is spawned puts the receiver in place before anything can be
        // broadcast.
        events.emplace(handle->subscribe());
        task = asynctest::spawn(ctx.get_executor(),
                                [t = std::move(*t), fatal = fatal]() mutable -> awaitable<void> {
                                    *fatal = co_await DispatcherTask::run(std::move(t));
                                });
        started_ = true;
        // Running 30 ms lets the task's start-up work settle before the test body sends anything.
        drain();
    }

    // Runs the context in 5 ms slices until done holds or the real-time limit passes; done is
    // checked only between slices, so a wait can overshoot by up to one slice.
    template <class Pred>
    void run_until(Pred done, std::chrono::milliseconds limit = 10s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            // run_for leaves the context stopped when it runs out of work, and a stopped context
            // returns at once without restart.
            ctx.restart();
            ctx.run_for(5ms);
        }
        task.check();
    }
    // The predicate is never true, so this always runs the full 30 ms.
    void drain() {
        run_until([] { return false; }, 30ms);
    }

    // Queues the request now; the answer lands in the returned slot.
    std::shared_ptr<std::optional<DispatchResult>> send(Request request) {
        // The coroutine writes the answer after send has returned; the slot stays empty until the
        // dispatcher replies.
        auto answer = std::make_shared<std::optional<DispatchResult>>();
        asynctest::spawn(
            ctx.get_executor(),
            [h = *handle, r = std::move(request), answer]() mutable -> awaitable<void> {
                *answer = co_await h.request(std::move(r));
            });
        return answer;
    }

    // Like `send`, but the caller stops waiting after `patience`.
    std::shared_ptr<bool> send_impatient(Request request, std::chrono::milliseconds patience) {
        using namespace boost::asio::experimental::awaitable_operators;
        auto gave_up = std::make_shared<bool>(false);
        asynctest::spawn(
            ctx.get_executor(),
            [h = *handle, r = std::move(request), patience, gave_up]() mutable -> awaitable<void> {
                auto ask = h.request(std::move(r));
                auto wait = asynctest::sleep_for(patience);
                // The || operator races the request against the sleep and cancels whichever loses;
                // gave_up is set in either case, so it only says the caller stopped waiting.
                co_await (std::move(ask) || std::move(wait));
                *gave_up = true;
            });
        return gave_up;
    }

    // Without an answer within the limit, a failure is recorded and DispatcherShutdown returned,
    // so the test can go on.
    DispatchResult call(Request request, std::chrono::milliseconds limit = 10s) {
        auto answer = send(std::move(request));
        run_until([&] { return answer->has_value(); }, limit);
        EXPECT_TRUE(answer->has_value()) << "no answer in time";
        if (!answer->has_value())
            return std::unexpected(DispatcherError(err::DispatcherShutdown{}));
        return std::move(**answer);
    }

    // The events broadcast so far, rendered.
    std::vector<std::string> take_events() {
        std::vector<std::string> out;
        for (;;) {
            auto got = events->try_recv();
            if (!got) {
                // A receiver that lagged skips what it missed and keeps reading; any other error
                // ends the list.
                if (got.error().kind == RecvError::Kind::Lagged) continue;
                return out;
            }
            out.push_back(to_string(*got));
        }
    }
    std::vector<DispatcherEvent> take_raw_events() {
        std::vector<DispatcherEvent> out;
        // Stops at the first error of any kind, Lagged included.
        for (auto got = events->try_recv(); got; got = events->try_recv()) out.push_back(*got);
        return out;
    }

    std::vector<protocol::Command> commands() const {
        std::vector<protocol::Command> out;
        // The codes the simulator received, in the order they came in.
        for (const auto& rc : sim.received())
            out.push_back(static_cast<protocol::Command>(rc.code));
        return out;
    }
    std::vector<sim::ReceivedCommand> sent(protocol::Command c) const {
        std::vector<sim::ReceivedCommand> out;
        // Only the records of command c, kept whole so tests can inspect their fields.
        for (const auto& rc : sim.received())
            if (rc.code == static_cast<std::uint16_t>(c)) out.push_back(rc);
        return out;
    }

    static std::string text(const DispatchResult& r) {
        return r ? to_string(*r) : "error: " + r.error().message();
    }
    // A slot filled by `send`: an empty one reads as such instead of being dereferenced.
    static std::string text(const std::optional<DispatchResult>& r) {
        return r ? text(*r) : "<no answer yet>";
    }

    // `user` enrolled at `slot`: the module holds the finger's template, the store maps it,
    // and the resolver knows an enabled person with a small document.
    void enroll(const std::string& user, SlotPosition slot) {
        sim.set_slot(slot, sim::ModuleSim::template_for(user));
        storage->map(user, slot);
        resolver->people[user] = {true, json::Json{{"_id", user}, {"name", "N " + user}}};
    }

  private:
    // Set only once the task is spawned, so TearDown does not wait after a start that failed at
    // ASSERT_TRUE.
    bool started_ = false;
};

}  // namespace tamsor::dispatcher_test
