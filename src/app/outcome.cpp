#include "app/outcome.hpp"

#include "common/log.hpp"
#include "common/text.hpp"

namespace tamsor::app {
namespace {

constexpr const char* kTarget = "zelvo_tamsor";

std::string task_name(const Ended& e) {
    if (!e.task.empty()) return e.task;
    switch (e.what) {
        case Ended::What::Dispatcher:
            return "dispatcher";
        case Ended::What::Broker:
            return "broker";
        case Ended::What::Task:
            return "task";
        case Ended::What::Interrupt:
            break;
    }
    return "interrupt";
}

}  // namespace

std::optional<Ended> ended_of(const TaskEnd& end) {
    using BrokerResult = std::expected<void, mqtt::MqttError>;
    const bool state = end.name == STATE_TASK;
    if (end.crash) {
        // The three that decide the end keep the names their failures have always had; the
        // state connection is part of the broker side.
        if (end.name == DISPATCHER_TASK) return Ended{Ended::What::Dispatcher, end.crash};
        if (end.name == mqtt::BROKER_TASK || state) return Ended{Ended::What::Broker, end.crash};
        return Ended{Ended::What::Task, end.crash, false, std::nullopt, end.name};
    }
    if (end.name == INTERRUPT_TASK) return Ended{Ended::What::Interrupt};
    if (const auto* fatal = end.result_if<bool>(); fatal && end.name == DISPATCHER_TASK)
        return Ended{Ended::What::Dispatcher, nullptr, *fatal};
    if (const auto* r = end.result_if<BrokerResult>(); r && (state || end.name == mqtt::BROKER_TASK)) {
        // The state connection ends cleanly only once it has said goodbye, after the decision.
        if (state && *r) return std::nullopt;
        Ended broker{Ended::What::Broker};
        if (!*r) broker.error = r->error();
        return broker;
    }
    return std::nullopt;
}

std::optional<Outcome> decide_outcome(std::span<const Ended> ended) {
    std::optional<std::string> failure;
    for (const auto& e : ended) {
        if (!e.crash) continue;
        std::string text = task_name(e) + " task failed: " + text::exception_text(e.crash);
        TLOG_ERROR(kTarget, "task ended abnormally", log::kv("task", task_name(e)),
                   log::kv("error", text::exception_text(e.crash)));
        if (!failure) failure = std::move(text);
    }
    if (failure) return std::unexpected(std::move(*failure));
    for (const auto& e : ended)
        if (e.what == Ended::What::Dispatcher && e.fatal)
            return std::unexpected(std::string("dispatcher declared fatal; triggering restart"));
    for (const auto& e : ended)
        if (e.what == Ended::What::Broker && e.error) return std::unexpected(e.error->message());

    bool interrupted = false, dispatcher_done = false, broker_done = false;
    for (const auto& e : ended) {
        interrupted |= e.what == Ended::What::Interrupt;
        dispatcher_done |= e.what == Ended::What::Dispatcher;
        broker_done |= e.what == Ended::What::Broker;
    }
    if (interrupted) {
        TLOG_INFO(kTarget, "ctrl-c received, shutting down");
        return Outcome{};
    }
    if (dispatcher_done) {
        if (broker_done)
            TLOG_INFO(kTarget, "broker shut down cleanly");
        else
            TLOG_INFO(kTarget, "dispatcher clean exit");
        return Outcome{};
    }
    return std::nullopt;
}

}  // namespace tamsor::app
