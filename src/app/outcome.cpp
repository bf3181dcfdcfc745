#include "app/outcome.hpp"

#include "common/log.hpp"
#include "common/text.hpp"

namespace tamsor::app {
namespace {

constexpr const char* kTarget = "zelvo_tamsor";

const char* task_name(Ended::What what) {
    switch (what) {
        case Ended::What::Dispatcher:
            return "dispatcher";
        case Ended::What::Broker:
            return "broker";
        case Ended::What::Interrupt:
            break;
    }
    return "interrupt";
}

}  // namespace

std::optional<Outcome> decide_outcome(std::span<const Ended> ended) {
    std::optional<std::string> failure;
    for (const auto& e : ended) {
        if (!e.crash) continue;
        std::string text =
            std::string(task_name(e.what)) + " task failed: " + text::exception_text(e.crash);
        TLOG_ERROR(kTarget, "task ended abnormally", log::kv("task", task_name(e.what)),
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
