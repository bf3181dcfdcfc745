#include "dispatcher/core_task.hpp"
#include "dispatcher/flow.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>
#include <variant>

#include "common/log.hpp"

namespace tamsor::dispatcher {

using boost::asio::awaitable;
using log::kv;
using protocol::Command;

namespace {

using flow::fail;
using flow::T;

// Requests that wait for a finger: not worth starting once nobody waits for the answer.
bool is_finger_based(const Request& request) {
    return std::holds_alternative<req::EnrollUser>(request) ||
           std::holds_alternative<req::EnrollByBadge>(request) ||
           std::holds_alternative<req::VerifyByBadge>(request) ||
           std::holds_alternative<req::IdentifyOnce>(request) ||
           std::holds_alternative<req::VerifyUser>(request);
}

// The sync requests are served by handle_envelope; one that reaches `handle` anyway gets a clear
// refusal instead of a half-built answer.
DispatchResult not_yet_available(const Request& request) {
    TLOG_WARN(T, "request not available in this build", kv("request", to_string(request)));
    return fail(err::ModeNotAvailable{});
}

}  // namespace

DispatcherTask::DispatcherTask(driver::ModuleDriver driver_,
                               std::shared_ptr<storage::EnrollmentStore> storage_,
                               std::shared_ptr<resolver::UserResolver> resolver_,
                               std::shared_ptr<template_store::TemplateStore> template_store_,
                               EventSender events_, RequestReceiver requests_)
    : driver(std::move(driver_)),
      storage(std::move(storage_)),
      resolver(std::move(resolver_)),
      template_store(std::move(template_store_)),
      events(std::move(events_)),
      requests(std::move(requests_)) {}

awaitable<bool> DispatcherTask::run(DispatcherTask task) {
    co_return co_await task.serve();
}

awaitable<bool> DispatcherTask::serve() {
    TLOG_INFO(T, "dispatcher started");
    if (open_on_start) {
        // Not counted as a transport error: a stuck module may still recover.
        auto opened = co_await driver.execute(Command::Open, 0);
        if (!opened)
            TLOG_WARN(T, "initial Open failed; device may be stuck",
                      kv("error", opened.error().message()));
    }
    events.send(ev::DeviceConnected{});
    if (reconcile_on_startup) co_await startup_reconcile();

    for (;;) {
        std::optional<Envelope> envelope;
        if (!sync.queue.empty()) {
            // A waiting request always goes before the next upload step.
            auto polled = requests.try_receive();
            if (auto* e = std::get_if<Envelope>(&polled))
                envelope.emplace(std::move(*e));
            else if (std::holds_alternative<QueueEnded>(polled))
                break;
        } else {
            envelope = co_await requests.receive();
            if (!envelope) break;
        }

        if (envelope)
            co_await handle_envelope(std::move(*envelope));
        else
            co_await do_sync_step();

        if (consecutive_transport_errors > TRANSPORT_ERROR_BUDGET - 1) {
            co_await fatal_exit();
            co_return true;
        }
    }
    TLOG_INFO(T, "dispatcher task exiting");
    requests.close();
    events.close();
    co_return false;
}

awaitable<void> DispatcherTask::fatal_exit() {
    std::string reason = fmt::format("device unreachable after {} consecutive transport errors",
                                     TRANSPORT_ERROR_BUDGET);
    TLOG_WARN(T, reason + "; declaring fatal");
    if (sync.reply) {
        ReplySender waiting = std::move(*sync.reply);
        sync.reply.reset();
        waiting.send(fail(err::DispatcherShutdown{}));
    }
    events.send(ev::Fatal{reason});
    TLOG_INFO(T, "dispatcher task exiting");
    // The module gets no further command; queued callers learn that we are gone.
    requests.close();
    events.close();
    co_return;
}

awaitable<void> DispatcherTask::startup_reconcile() {
    auto entries = co_await load_reconcile(false);
    flow::release_free_memory();
    if (!entries) {
        TLOG_WARN(T, "startup reconcile skipped", kv("error", entries.error().message()));
        co_return;
    }
    auto queued = entries->size();
    auto executor = co_await boost::asio::this_coro::executor;
    // Nobody waits for the start-up upload: its receiver is dropped at once.
    auto ends = make_reply(executor);
    { ReplyReceiver drop = std::move(ends.second); }
    begin_sync(std::move(*entries), std::move(ends.first));
    TLOG_INFO(T, "startup reconcile: audit complete, uploads queued", kv("queued", queued));
}

awaitable<void> DispatcherTask::handle_envelope(Envelope envelope) {
    TLOG_DEBUG(T, "handling request", kv("request", to_string(envelope.request)));
    auto& request = envelope.request;

    // The sync requests answer when the upload ends, so they keep their reply sender; their
    // failures are the caller's business, never transport errors.
    if (auto* r = std::get_if<req::SyncTemplates>(&request)) {
        begin_sync(std::move(r->entries), std::move(envelope.reply));
        co_return;
    }
    if (std::holds_alternative<req::SyncFromStorage>(request) ||
        std::holds_alternative<req::Reconcile>(request)) {
        Outcome<std::vector<SyncEntry>> entries = std::vector<SyncEntry>{};
        if (std::holds_alternative<req::SyncFromStorage>(request))
            entries = co_await load_sync_from_storage(true);
        else
            entries = co_await load_reconcile(true);
        flow::release_free_memory();
        if (entries)
            begin_sync(std::move(*entries), std::move(envelope.reply));
        else
            envelope.reply.send(std::unexpected(std::move(entries.error())));
        co_return;
    }

    if (is_finger_based(request) && envelope.reply.receiver_gone()) {
        TLOG_DEBUG(T, "caller gone before start; skipping", kv("request", to_string(request)));
        co_return;
    }
    current_reply.emplace(std::move(envelope.reply));
    DispatchResult result = co_await handle(request);
    update_health(result);
    ReplySender reply = std::move(*current_reply);
    current_reply.reset();
    reply.send(std::move(result));
}

awaitable<DispatchResult> DispatcherTask::handle(const Request& request) {
    if (std::holds_alternative<req::Ping>(request)) {
        auto r = co_await command(Command::UsbInternalCheck, 0);
        if (!r) co_return std::unexpected(std::move(r.error()));
        co_return resp::Pong{};
    }
    if (std::holds_alternative<req::EnrollCount>(request)) {
        auto r = co_await command(Command::EnrollCount, 0);
        if (!r) co_return std::unexpected(std::move(r.error()));
        co_return resp::EnrollCount{*r};
    }
    if (auto* r = std::get_if<req::SetLed>(&request)) {
        auto done = co_await command(Command::CmosLed, r->on ? 1 : 0);
        if (!done) co_return std::unexpected(std::move(done.error()));
        co_return resp::Ok{};
    }
    if (std::holds_alternative<req::FindFreeSlot>(request)) {
        auto slot = co_await storage->find_free_slot();
        if (!slot) co_return fail(err::StorageError{std::move(slot.error())});
        co_return resp::FreeSlot{*slot};
    }
    if (auto* r = std::get_if<req::SetSecurityLevel>(&request)) {
        if (r->level < 1 || r->level > 5) co_return fail(err::InvalidSecurityLevel{r->level});
        auto done = co_await set_security_level(r->level);
        if (!done) co_return std::unexpected(std::move(done.error()));
        co_return resp::Ok{};
    }
    if (auto* r = std::get_if<req::IdentifyOnce>(&request))
        co_return co_await identify_once(r->security_level);
    if (auto* r = std::get_if<req::VerifyUser>(&request)) {
        if (resolver) {
            // Only asks whether the id names someone this mode admits (vamo rejects plain ids).
            resolver::ResolverInput input = r->user_id;
            auto resolved = co_await resolver->resolve(std::move(input));
            if (!resolved) co_return fail(err::ResolveError{std::move(resolved.error())});
        }
        co_return co_await verify_user(r->user_id, r->security_level);
    }
    if (auto* r = std::get_if<req::VerifyByBadge>(&request)) {
        if (!resolver) co_return fail(err::ModeNotAvailable{});
        // Named, not a braced temporary inside co_await: g++ 12 copies such temporaries
        // bitwise and destroys both copies.
        resolver::ResolverInput input = resolver::BadgeInput{r->badge, r->contract};
        auto resolved = co_await resolver->resolve(std::move(input));
        if (!resolved) co_return fail(err::ResolveError{std::move(resolved.error())});
        co_return co_await verify_user(resolved->user_id, r->security_level);
    }
    if (auto* r = std::get_if<req::VerifyLastCapture>(&request))
        co_return co_await verify_last_capture(r->user_id, r->security_level);

    if (auto* r = std::get_if<req::DeleteByPosition>(&request)) {
        auto done = co_await delete_slot(r->position);
        if (!done) co_return std::unexpected(std::move(done.error()));
        co_return resp::Ok{};
    }
    if (auto* r = std::get_if<req::DeleteByUser>(&request))
        co_return co_await delete_by_user(r->user_id);
    if (std::holds_alternative<req::DeleteAll>(request)) co_return co_await delete_all();
    if (auto* r = std::get_if<req::GetTemplate>(&request))
        co_return co_await get_template(r->position);
    if (auto* r = std::get_if<req::EnrollUser>(&request)) {
        if (resolver) {
            // Only asks whether the id names someone this mode admits; the answer is unused.
            resolver::ResolverInput input = r->user_id;
            auto resolved = co_await resolver->resolve(std::move(input));
            if (!resolved) co_return fail(err::ResolveError{std::move(resolved.error())});
        }
        auto slot = co_await enroll_user(r->user_id);
        if (!slot) co_return std::unexpected(std::move(slot.error()));
        co_return resp::EnrolledAt{*slot};
    }
    if (auto* r = std::get_if<req::EnrollByBadge>(&request)) {
        auto slot = co_await enroll_by_badge(r->badge, r->contract);
        if (!slot) co_return std::unexpected(std::move(slot.error()));
        co_return resp::EnrolledAt{*slot};
    }

    // SyncTemplates, SyncFromStorage and Reconcile are served by handle_envelope.
    co_return not_yet_available(request);
}

void DispatcherTask::update_health(const DispatchResult& result) {
    const auto* device = result ? nullptr : result.error().get<err::DeviceError>();
    if (device && device->error.is_transport()) {
        if (consecutive_transport_errors != std::numeric_limits<std::uint32_t>::max())
            ++consecutive_transport_errors;
        TLOG_WARN(T, "consecutive transport error", kv("count", consecutive_transport_errors),
                  kv("budget", TRANSPORT_ERROR_BUDGET));
    } else {
        consecutive_transport_errors = 0;
    }
}

awaitable<Outcome<std::uint32_t>> DispatcherTask::command(Command command,
                                                          std::uint32_t parameter) {
    auto r = co_await driver.execute(command, parameter);
    if (!r) co_return fail(err::DeviceError{std::move(r.error())});
    co_return *r;
}

}  // namespace tamsor::dispatcher
