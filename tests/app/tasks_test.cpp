// The service's tasks in one task group, on a real loop: how they end reaches the decision of the
// service's end, whichever task it is, and tasks that end normally leave nothing behind.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/outcome.hpp"
#include "app/service.hpp"
#include "common/log.hpp"
#include "common/sleep.hpp"
#include "common/task_group.hpp"

using namespace tamsor;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

using BrokerResult = std::expected<void, mqtt::MqttError>;

// Long enough to outlast every case: such a task is still running when the service ends.
constexpr auto kForever = 60s;

asio::awaitable<void> returns_after(std::chrono::milliseconds delay) {
    co_await sleep_for(delay);
}
asio::awaitable<void> throws_after(std::chrono::milliseconds delay) {
    co_await sleep_for(delay);
    throw std::runtime_error("boom");
}
asio::awaitable<bool> dispatcher_after(std::chrono::milliseconds delay, bool fatal) {
    co_await sleep_for(delay);
    co_return fatal;
}
asio::awaitable<BrokerResult> broker_after(std::chrono::milliseconds delay) {
    co_await sleep_for(delay);
    co_return BrokerResult{};
}
asio::awaitable<int> interrupt_after(std::chrono::milliseconds delay) {
    co_await sleep_for(delay);
    co_return 2;
}

// A task as the service starts it: its name and how it goes.
struct Task {
    enum class Kind { Returns, Throws, Dispatcher, DispatcherFatal, Broker, Interrupt } kind;
    std::string name;
    std::chrono::milliseconds after;
};

void spawn(const TaskGroup& tasks, const Task& t) {
    switch (t.kind) {
        case Task::Kind::Returns:
            return tasks.spawn(t.name, returns_after(t.after));
        case Task::Kind::Throws:
            return tasks.spawn(t.name, throws_after(t.after));
        case Task::Kind::Dispatcher:
        case Task::Kind::DispatcherFatal:
            return tasks.spawn(t.name,
                               dispatcher_after(t.after, t.kind == Task::Kind::DispatcherFatal));
        case Task::Kind::Broker:
            return tasks.spawn(t.name, broker_after(t.after));
        case Task::Kind::Interrupt:
            return tasks.spawn(t.name, interrupt_after(t.after));
    }
}

// The service's end as `await_outcome` decides it from the group: "" a clean end, otherwise the
// fatal error's text; "?" when it did not decide in time.
std::string outcome_of(const std::vector<Task>& started) {
    asio::io_context io(1);
    TaskGroup tasks(io.get_executor());
    for (const auto& t : started) spawn(tasks, t);
    std::string decided = "?";
    asio::co_spawn(io, app::await_outcome(tasks), [&](std::exception_ptr e, app::Outcome o) {
        if (!e) decided = o ? "" : o.error();
        io.stop();
    });
    io.run_for(10s);
    return decided;
}

using K = Task::Kind;

}  // namespace

// Whichever task throws, the service ends abnormally with its cause; the other ends decide as
// they always have.
TEST(Tasks, AThrowingTaskEndsTheServiceAbnormally) {
    const Task dispatcher{K::Dispatcher, "dispatcher", kForever};
    const Task broker{K::Broker, "broker", kForever};
    const Task watcher{K::Returns, "watcher", kForever};
    const struct {
        const char* name;
        std::vector<Task> tasks;
        std::string outcome;
        const char* line;  // logged once
    } cases[] = {
        {"a request handler throws",
         {dispatcher, broker, watcher, {K::Returns, "request on /tamsor/ping", 5ms},
          {K::Throws, "request on /tamsor/v2/request/r1", 20ms}},
         "request on /tamsor/v2/request/r1 task failed: boom", "task ended abnormally"},
        {"the watcher throws",
         {dispatcher, broker, {K::Throws, "watcher", 20ms}},
         "watcher task failed: boom", "task ended abnormally"},
        {"a session throws after the broker side ended cleanly",
         {dispatcher, {K::Broker, "broker", 5ms}, {K::Throws, "identify session", 20ms}},
         "identify session task failed: boom", "task ended abnormally"},
        {"the dispatcher itself throws",
         {{K::Throws, "dispatcher", 20ms}, broker, watcher},
         "dispatcher task failed: boom", "task ended abnormally"},
        {"handlers end normally, then the interrupt",
         {dispatcher, broker, watcher, {K::Returns, "request on /tamsor/ping", 5ms},
          {K::Interrupt, "interrupt", 30ms}},
         "", "ctrl-c received, shutting down"},
        {"the dispatcher gives up on the module",
         {{K::DispatcherFatal, "dispatcher", 20ms}, broker, watcher},
         "dispatcher declared fatal; triggering restart", nullptr},
        {"the broker side ends, then the dispatcher",
         {{K::Dispatcher, "dispatcher", 40ms}, {K::Broker, "broker", 20ms}, watcher},
         "", "broker shut down cleanly"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture capture;
        EXPECT_EQ(outcome_of(c.tasks), c.outcome);
        if (!c.line) continue;
        auto lines = capture.find(c.line);
        ASSERT_EQ(lines.size(), 1u);
        if (lines[0].level == log::Level::Error) {
            EXPECT_EQ(lines[0].field("error"), "boom");
            EXPECT_EQ(c.outcome, *lines[0].field("task") + " task failed: boom");
        }
    }
}

// The group reports a crash and every result, in the order they came, and keeps nothing of a
// task without a result that returned: a task per request costs nothing once it is done.
TEST(Tasks, OnlyCrashesAndResultsAreReported) {
    asio::io_context io(1);
    TaskGroup tasks(io.get_executor());
    constexpr int kRequests = 5000;
    for (int i = 0; i < kRequests; ++i) tasks.spawn("request", returns_after(0ms));
    tasks.spawn("dispatcher", dispatcher_after(10ms, true));
    tasks.spawn("watcher", throws_after(20ms));
    tasks.spawn("broker", broker_after(kForever));
    EXPECT_EQ(tasks.running(), kRequests + 3u);

    io.run_for(300ms);
    EXPECT_EQ(tasks.running(), 1u);  // the broker side, still running
    auto first = tasks.try_next_end();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, "dispatcher");
    EXPECT_FALSE(first->crash);
    ASSERT_TRUE(first->result_if<bool>());
    EXPECT_TRUE(*first->result_if<bool>());
    auto second = tasks.try_next_end();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->name, "watcher");
    EXPECT_TRUE(second->crash);
    EXPECT_FALSE(second->result.has_value());
    EXPECT_FALSE(tasks.try_next_end());
}
