// The simulator fixture with the settings the longer flows need: short enrollment waits, the
// start-up audit, an optional template store, and a store hook that runs just before an insert
// (to play another writer of the enrollment store).
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "dispatcher/sim_fixture.hpp"

namespace tamsor::dispatcher_test {

// Passes everything to the in-memory store; `before_insert` runs once before the next insert.
class HookedStore final : public storage::EnrollmentStore {
  public:
    // Short name for the store's result type, used in every override below.
    template <class T>
    using Result = storage::StoreResult<T>;

    // The wrapper shares the in-memory store it forwards to, so rows the dispatcher writes through
    // it are the same rows the tests read back.
    explicit HookedStore(std::shared_ptr<fakes::MemoryEnrollmentStore> inner)
        : inner_(std::move(inner)) {}
    // One-shot hook: `insert` takes it out before calling it, so it fires for a single insert and
    // must be set again to fire once more.
    std::function<void()> before_insert;

    awaitable<Result<std::vector<storage::Enrollment>>> list() override { return inner_->list(); }
    awaitable<Result<std::optional<storage::Enrollment>>> get_by_position(
        SlotPosition slot) override {
        return inner_->get_by_position(slot);
    }
    awaitable<Result<std::optional<storage::Enrollment>>> get_by_user(
        const UserId& user_id) override {
        return inner_->get_by_user(user_id);
    }
    awaitable<Result<void>> insert(storage::Enrollment enrollment) override {
        // `std::exchange` empties the member before the hook runs, so a hook that sets
        // `before_insert` again arms it for the next insert rather than having it cleared. The
        // hook runs before the inner insert, so any row it adds is already in the store when this
        // insert goes through.
        if (auto hook = std::exchange(before_insert, nullptr)) hook();
        return inner_->insert(std::move(enrollment));
    }
    awaitable<Result<void>> delete_by_position(SlotPosition slot) override {
        return inner_->delete_by_position(slot);
    }
    awaitable<Result<void>> delete_by_user(const UserId& user_id) override {
        return inner_->delete_by_user(user_id);
    }
    awaitable<Result<std::optional<SlotPosition>>> find_free_slot() override {
        return inner_->find_free_slot();
    }
    awaitable<Result<std::size_t>> count() override { return inner_->count(); }

  private:
    std::shared_ptr<fakes::MemoryEnrollmentStore> inner_;
};

// Defaults: a template store is attached, no start-up audit runs, and each enrollment finger wait
// lasts 300 ms.
struct FlowOptions {
    TaskOptions task{};
    bool with_templates = true;
    bool reconcile_on_startup = false;
    std::chrono::milliseconds enroll_finger_timeout = 300ms;
};

class FlowDispatcher : public SimDispatcher {
  protected:
    // Wraps the fixture's own `storage`, so `rows()` sees exactly what the dispatcher stored.
    std::shared_ptr<HookedStore> hooked = std::make_shared<HookedStore>(storage);

    // If the serial port fails to open, `ASSERT_TRUE` returns from here early, `running_` stays
    // false, and `TearDown` skips waiting for a task that never started.
    void start_flows(FlowOptions options = {}) {
        auto channels = make_dispatcher_channels(ctx.get_executor());
        auto port = driver::open_serial(ctx.get_executor(), sim.path(), 115200);
        ASSERT_TRUE(port) << port.error();
        DispatcherSettings settings;
        settings.open_on_start = options.task.open_on_start;
        settings.read_retries = options.task.read_retries;
        // The finger poll interval is fixed at 10 ms whatever the options say.
        settings.finger_poll_interval = 10ms;
        settings.enroll_finger_timeout = options.enroll_finger_timeout;
        settings.reconcile_on_startup = options.reconcile_on_startup;
        // The resolver and the template store are passed as null when the options turn them off,
        // so the dispatcher runs without them.
        DispatcherTask t(
            std::make_unique<driver::ModuleDriver>(std::move(*port), options.task.io_timeout),
            hooked, options.task.with_resolver ? resolver : nullptr,
            options.with_templates ? templates : nullptr, std::move(channels.events),
            std::move(channels.requests), std::move(settings));
        handle.emplace(std::move(channels.handle));
        // The subscription is taken before `drain()` runs the context, so events sent while the
        // task starts are not missed.
        events.emplace(handle->subscribe());
        // The task writes `run`'s result into the shared `fatal`; `TearDown` uses that value to
        // tell that the task has ended.
        task = asynctest::spawn(ctx.get_executor(),
                                [t = std::move(t), fatal = fatal]() mutable -> awaitable<void> {
                                    *fatal = co_await DispatcherTask::run(std::move(t));
                                });
        running_ = true;
        drain();
    }

    // Dropping the handle closes the request queue, which lets `run` return. The fixture then
    // waits up to 10 s for the result before the base teardown.
    void TearDown() override {
        if (running_) {
            handle.reset();
            run_until([&] { return fatal->has_value(); }, 10s);
            EXPECT_TRUE(fatal->has_value()) << "dispatcher task did not end";
        }
        SimDispatcher::TearDown();
    }

    static std::uint32_t nack_code(protocol::NackError::Kind kind) {
        return protocol::NackError{kind}.encode();
    }

    // Store rows as "user@slot" plus "+t" when the row carries a template.
    std::vector<std::string> rows() const {
        std::vector<std::string> out;
        for (const auto& [slot, e] : storage->rows)
            out.push_back(e.user_id + "@" + std::to_string(slot) + (e.template_ ? "+t" : ""));
        return out;
    }

  private:
    // Set only once the task is spawned.
    bool running_ = false;
};

}  // namespace tamsor::dispatcher_test
