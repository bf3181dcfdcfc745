// Every order in which the service's tasks can end decides the same outcome.
#include "app/outcome.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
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
