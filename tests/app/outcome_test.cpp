// Every order in which the service's tasks can end decides the same outcome.
#include "app/outcome.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/log.hpp"

using namespace tamsor;
using app::Ended;

namespace {

Ended interrupt() { return {Ended::What::Interrupt, nullptr, false, std::nullopt}; }
Ended dispatcher_end(bool fatal = false) { return {Ended::What::Dispatcher, nullptr, fatal, std::nullopt}; }
Ended broker() { return {Ended::What::Broker, nullptr, false, std::nullopt}; }
Ended broker_error() {
    return {Ended::What::Broker, nullptr, false,
            mqtt::MqttError{mqtt::MqttError::Kind::Connection, "The connection was lost."}};
}
Ended crashed(Ended::What what, const char* why) {
    return {what, std::make_exception_ptr(std::runtime_error(why)), false, std::nullopt};
}
// Any other task of the service, by its name.
Ended task_crashed(const char* name, const char* why) {
    return {Ended::What::Task, std::make_exception_ptr(std::runtime_error(why)), false,
            std::nullopt, name};
}

struct Case {
    const char* name;
    std::vector<Ended> ended;
    // "" a clean end, "?" undecided, otherwise the fatal error text.
    std::string outcome;
    const char* line;  // the info line of a clean end, or the error line of a crash
};

std::string render(const std::optional<app::Outcome>& o) {
    if (!o) return "?";
    return *o ? "" : o->error();
}

}  // namespace

TEST(Outcome, EveryOrderOfEndsDecidesTheSame) {
    const Case cases[] = {
        {"interrupt", {interrupt()}, "", "ctrl-c received, shutting down"},
        {"dispatcher clean", {dispatcher_end()}, "", "dispatcher clean exit"},
        {"broker clean alone waits for the dispatcher", {broker()}, "?", nullptr},
        {"broker then dispatcher clean", {broker(), dispatcher_end()}, "", "broker shut down cleanly"},
        {"broker then dispatcher fatal", {broker(), dispatcher_end(true)},
         "dispatcher declared fatal; triggering restart", nullptr},
        {"broker error", {broker_error()}, "MQTT connection error: The connection was lost.", nullptr},
        {"dispatcher crash while the broker ends cleanly",
         {broker(), crashed(Ended::What::Dispatcher, "boom")}, "dispatcher task failed: boom",
         "task ended abnormally"},
        {"broker crash beside an interrupt", {interrupt(), crashed(Ended::What::Broker, "bad")},
         "broker task failed: bad", "task ended abnormally"},
        {"fatal beside an interrupt", {interrupt(), dispatcher_end(true)},
         "dispatcher declared fatal; triggering restart", nullptr},
        {"a request handler throws while everything else runs",
         {task_crashed("request on /tamsor/ping", "bad_alloc")},
         "request on /tamsor/ping task failed: bad_alloc", "task ended abnormally"},
        {"the watcher throws after the broker ended cleanly",
         {broker(), task_crashed("watcher", "boom")}, "watcher task failed: boom",
         "task ended abnormally"},
        {"a session throws beside a fatal dispatcher and an interrupt",
         {interrupt(), dispatcher_end(true), task_crashed("identify session", "oops")},
         "identify session task failed: oops", "task ended abnormally"},
    };
    for (const auto& c : cases) {
        std::vector<Ended> order = c.ended;
        std::sort(order.begin(), order.end(),
                  [](const Ended& a, const Ended& b) { return a.what < b.what; });
        do {
            SCOPED_TRACE(c.name);
            log::Capture capture;
            EXPECT_EQ(render(app::decide_outcome(order)), c.outcome);
            if (c.line) {
                auto lines = capture.find(c.line);
                ASSERT_EQ(lines.size(), 1u);
                if (lines[0].level == log::Level::Error) {
                    EXPECT_FALSE(lines[0].field("error")->empty());
                }
            }
        } while (std::next_permutation(order.begin(), order.end(),
                                       [](const Ended& a, const Ended& b) { return a.what < b.what; }));
    }
}

namespace {

TaskEnd task_end(std::string name, std::any result = {}) {
    return TaskEnd{std::move(name), nullptr, std::move(result)};
}
TaskEnd task_throws(std::string name) {
    return TaskEnd{std::move(name), std::make_exception_ptr(std::runtime_error("boom")), {}};
}
using BrokerResult = std::expected<void, mqtt::MqttError>;
BrokerResult broker_lost() {
    return std::unexpected(mqtt::MqttError{mqtt::MqttError::Kind::Connection, "lost"});
}

// An `Ended` as text, so that a table can say what it expects.
std::string describe(const std::optional<Ended>& e) {
    if (!e) return "-";
    const char* what[] = {"interrupt", "dispatcher", "broker", "task"};
    std::string out = what[static_cast<int>(e->what)];
    if (e->crash) out += " crash";
    if (e->fatal) out += " fatal";
    if (e->error) out += " error=" + e->error->message();
    if (!e->task.empty()) out += " task=" + e->task;
    return out;
}

}  // namespace

// What each task's end, as the task group reports it, brings to the decision.
TEST(Outcome, TaskEndsBecomeTheRecordsTheDecisionReads) {
    const struct {
        TaskEnd end;
        std::string ended;
    } cases[] = {
        {task_end("interrupt", 2), "interrupt"},
        {task_end("dispatcher", false), "dispatcher"},
        {task_end("dispatcher", true), "dispatcher fatal"},
        {task_end("broker", BrokerResult{}), "broker"},
        {task_end("broker", broker_lost()), "broker error=MQTT connection error: lost"},
        // The state connection's clean end is its goodbye, after the decision.
        {task_end("state", BrokerResult{}), "-"},
        {task_end("state", broker_lost()), "broker error=MQTT connection error: lost"},
        {task_throws("dispatcher"), "dispatcher crash"},
        {task_throws("broker"), "broker crash"},
        {task_throws("state"), "broker crash"},
        {task_throws("watcher"), "task crash task=watcher"},
        {task_throws("interrupt"), "task crash task=interrupt"},
        {task_throws("request on /tamsor/ping"), "task crash task=request on /tamsor/ping"},
        // A result nobody decides on.
        {task_end("watcher", 1), "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.end.name);
        EXPECT_EQ(describe(app::ended_of(c.end)), c.ended);
    }
}
