/*
 * Runs the dispatcher: one task that owns the Context and the pending upload, takes requests one
 * at a time and answers each through its reply. `serve` loops on the request queue; when an upload
 * is queued it only polls, so waiting requests go first and each idle turn runs one upload step.
 * Each request is routed by type to an `answer` overload; the plain ones call a `handle` overload,
 * while the sync requests hand their reply to `begin_sync`. The module is wrapped so that every
 * exchange is counted, and a request's result feeds the consecutive transport error count only if
 * it reached the module. At the budget the task answers the pending upload, reports Fatal and
 * closes both queues.
 */
#include "dispatcher/core_task.hpp"
#include "dispatcher/flow.hpp"

#include <fmt/format.h>

#include <limits>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/log.hpp"

namespace tamsor::dispatcher {

using boost::asio::awaitable;
using log::kv;
using protocol::Command;

using namespace flow;

namespace {

// The module port as the dispatcher holds it: each exchange is counted, so that the health count
// moves only with requests that reached the module.
class CountedPort final : public driver::ModulePort {
  public:
    CountedPort(std::unique_ptr<driver::ModulePort> port, std::shared_ptr<Vitals> vitals)
        : port_(std::move(port)), vitals_(std::move(vitals)) {}

    // Counted when the call is made, before the exchange is awaited, so a failed or timed-out
    // exchange counts as well.
    awaitable<std::expected<std::uint32_t, driver::DriverError>> execute(
        Command command, std::uint32_t parameter) override {
        ++vitals_->module_exchanges;
        return port_->execute(command, parameter);
    }
    awaitable<std::expected<void, driver::DriverError>> execute_with_data(
        Command command, std::uint32_t parameter, std::span<const std::uint8_t> data) override {
        ++vitals_->module_exchanges;
        return port_->execute_with_data(command, parameter, data);
    }
    awaitable<std::expected<protocol::DataPacket, driver::DriverError>> execute_read_data(
        Command command, std::uint32_t parameter, std::size_t data_len) override {
        ++vitals_->module_exchanges;
        return port_->execute_read_data(command, parameter, data_len);
    }

  private:
    std::unique_ptr<driver::ModulePort> port_;
    // The same Vitals the Context holds, so `answer` can read the count these methods raise.
    std::shared_ptr<Vitals> vitals_;
};

// Requests that wait for a finger: not worth starting once nobody waits for the answer.
template <class R>
constexpr bool waits_for_finger =
    std::is_same_v<R, req::EnrollUser> || std::is_same_v<R, req::EnrollByBadge> ||
    std::is_same_v<R, req::VerifyByBadge> || std::is_same_v<R, req::IdentifyOnce> ||
    std::is_same_v<R, req::VerifyUser>;

// The requests that are a single module or store call, and the entries of the longer flows.
awaitable<DispatchResult> handle(Context& cx, const req::Ping&) {
    // Errors from `command` are already DispatcherErrors and are passed on unchanged.
    auto answered = co_await command(cx, Command::UsbInternalCheck, 0);
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    co_return resp::Pong{};
}

awaitable<DispatchResult> handle(Context& cx, const req::EnrollCount&) {
    // The count is the module's reply parameter, returned as it comes.
    auto count = co_await command(cx, Command::EnrollCount, 0);
    if (!count) co_return std::unexpected(std::move(count.error()));
    co_return resp::EnrollCount{*count};
}

awaitable<DispatchResult> handle(Context& cx, const req::SetLed& request) {
    // On is sent as parameter 1, off as 0.
    auto done = co_await command(cx, Command::CmosLed, request.on ? 1 : 0);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return resp::Ok{};
}

awaitable<DispatchResult> handle(Context& cx, const req::FindFreeSlot&) {
    // A store lookup only: no module exchange, so it leaves the health count alone.
    auto slot = co_await cx.storage->find_free_slot();
    if (!slot) co_return fail(err::StorageError{std::move(slot.error())});
    co_return resp::FreeSlot{*slot};
}

awaitable<DispatchResult> handle(Context& cx, const req::SetSecurityLevel& request) {
    // Levels outside 1 to 5, such as 0 or 6, are refused before the module is asked.
    if (request.level < 1 || request.level > 5)
        co_return fail(err::InvalidSecurityLevel{request.level});
    auto done = co_await set_security_level(cx, request.level);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return resp::Ok{};
}

awaitable<DispatchResult> handle(Context& cx, const req::IdentifyOnce& request) {
    co_return co_await identify_once(cx, request.security_level);
}

// With no resolver every user is admitted; with one, only a failed resolve refuses, and the
// resolved value itself is not used.
awaitable<Outcome<void>> check_user_admitted(Context& cx, const UserId& user_id) {
    if (!cx.resolver) co_return Outcome<void>{};
    resolver::ResolverInput input = user_id;
    auto resolved = co_await cx.resolver->resolve(std::move(input));
    if (!resolved) co_return fail(err::ResolveError{std::move(resolved.error())});
    co_return Outcome<void>{};
}

awaitable<DispatchResult> handle(Context& cx, const req::VerifyUser& request) {
    // A refusal here comes before any capture, so it does not move the health count.
    auto admitted = co_await check_user_admitted(cx, request.user_id);
    if (!admitted) co_return std::unexpected(std::move(admitted.error()));
    co_return co_await verify_user(cx, request.user_id, request.security_level);
}

awaitable<DispatchResult> handle(Context& cx, const req::VerifyByBadge& request) {
    // Badge verification needs a resolver; the person to verify is the user id the resolver
    // returns.
    if (!cx.resolver) co_return fail(err::ModeNotAvailable{});
    // Named, not a braced temporary inside co_await (DEVELOPERS.md, compiler pitfalls).
    resolver::ResolverInput input = resolver::BadgeInput{request.badge, request.contract};
    auto resolved = co_await cx.resolver->resolve(std::move(input));
    if (!resolved) co_return fail(err::ResolveError{std::move(resolved.error())});
    co_return co_await verify_user(cx, resolved->user_id, request.security_level);
}

awaitable<DispatchResult> handle(Context& cx, const req::VerifyLastCapture& request) {
    co_return co_await verify_last_capture(cx, request.user_id, request.security_level);
}

awaitable<DispatchResult> handle(Context& cx, const req::DeleteByPosition& request) {
    auto done = co_await delete_slot(cx, request.position);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return resp::Ok{};
}

awaitable<DispatchResult> handle(Context& cx, const req::DeleteByUser& request) {
    co_return co_await delete_by_user(cx, request.user_id);
}

awaitable<DispatchResult> handle(Context& cx, const req::DeleteAll&) {
    co_return co_await delete_all(cx);
}

awaitable<DispatchResult> handle(Context& cx, const req::GetTemplate& request) {
    co_return co_await get_template(cx, request.position);
}

// The person is checked before the finger flow starts; the answer is the slot the enrollment used.
awaitable<DispatchResult> handle(Context& cx, const req::EnrollUser& request) {
    auto admitted = co_await check_user_admitted(cx, request.user_id);
    if (!admitted) co_return std::unexpected(std::move(admitted.error()));
    auto slot = co_await enroll_user(cx, request.user_id);
    if (!slot) co_return std::unexpected(std::move(slot.error()));
    co_return resp::EnrolledAt{*slot};
}

awaitable<DispatchResult> handle(Context& cx, const req::EnrollByBadge& request) {
    auto slot = co_await enroll_by_badge(cx, request.badge, request.contract);
    if (!slot) co_return std::unexpected(std::move(slot.error()));
    co_return resp::EnrolledAt{*slot};
}

}  // namespace

DispatcherTask::DispatcherTask(std::unique_ptr<driver::ModulePort> module,
                               std::shared_ptr<storage::EnrollmentStore> storage,
                               std::shared_ptr<resolver::UserResolver> resolver,
                               std::shared_ptr<template_store::TemplateStore> template_store,
                               EventSender events, RequestReceiver requests_,
                               DispatcherSettings settings)
    : cx{std::move(module),         std::move(storage), std::move(resolver),
         std::move(template_store), std::move(events),  std::move(settings)},
      requests(std::move(requests_)) {
    // Wrapped after `cx` is built so the port can share `cx.vitals`; every later exchange through
    // `cx.module` is counted.
    cx.module = std::make_unique<CountedPort>(std::move(cx.module), cx.vitals);
}

// The task is taken by value, so it lives in this coroutine's frame for as long as `serve` runs.
awaitable<bool> DispatcherTask::run(DispatcherTask task) {
    co_return co_await task.serve();
}

// Returns true after a fatal exit and false once the request queue has ended.
awaitable<bool> DispatcherTask::serve() {
    TLOG_INFO(T, "dispatcher started");
    cx.vitals->idle = false;
    note_progress(cx);
    if (cx.settings.open_on_start) {
        // Not counted as a transport error: a stuck module may still recover.
        auto opened = co_await cx.module->execute(Command::Open, 0);
        if (!opened)
            TLOG_WARN(T, "initial Open failed; device may be stuck",
                      kv("error", opened.error().message()));
    }
    // Sent whether or not the initial Open succeeded.
    cx.events.send(ev::DeviceConnected{});
    if (cx.settings.reconcile_on_startup) co_await startup_reconcile();

    for (;;) {
        std::optional<Envelope> envelope;
        // While an upload is queued the queue is only polled: an empty poll leaves `envelope`
        // unset and one upload step runs instead; a closed queue ends the loop even with uploads
        // pending.
        if (!sync.queue.empty()) {
            // A waiting request always goes before the next upload step.
            auto polled = requests.try_receive();
            if (auto* e = std::get_if<Envelope>(&polled))
                envelope.emplace(std::move(*e));
            else if (std::holds_alternative<QueueEnded>(polled))
                break;
        } else {
            // Waiting for work is not being stuck.
            cx.vitals->idle = true;
            // No envelope means the request queue has ended.
            envelope = co_await requests.receive();
            cx.vitals->idle = false;
            note_progress(cx);
            if (!envelope) break;
        }

        if (envelope)
            co_await handle_envelope(std::move(*envelope));
        else
            co_await do_sync_step(cx, sync);

        // With a budget of 5 this trips when the count reaches 5, e.g. after the fifth failing
        // request in a row.
        if (cx.vitals->consecutive_transport_errors > TRANSPORT_ERROR_BUDGET - 1) {
            // `fatal_exit` closes both queues itself, so the task returns at once.
            co_await fatal_exit();
            co_return true;
        }
    }
    TLOG_INFO(T, "dispatcher task exiting");
    requests.close();
    cx.events.close();
    co_return false;
}

awaitable<void> DispatcherTask::fatal_exit() {
    std::string reason = fmt::format("device unreachable after {} consecutive transport errors",
                                     TRANSPORT_ERROR_BUDGET);
    TLOG_WARN(T, reason + "; declaring fatal");
    // The reply is moved out and `sync.reply` reset before sending, so no upload is left marked as
    // in progress.
    if (sync.reply) {
        ReplySender waiting = std::move(*sync.reply);
        sync.reply.reset();
        waiting.send(fail(err::DispatcherShutdown{}));
    }
    cx.events.send(ev::Fatal{reason});
    TLOG_INFO(T, "dispatcher task exiting");
    // The module gets no further command; queued callers learn that we are gone.
    requests.close();
    cx.events.close();
    co_return;
}

awaitable<void> DispatcherTask::startup_reconcile() {
    auto entries = co_await load_reconcile(cx, false);
    release_free_memory();
    if (!entries) {
        TLOG_WARN(T, "startup reconcile skipped", kv("error", entries.error().message()));
        co_return;
    }
    // Taken before the entries are moved into `begin_sync`.
    auto queued = entries->size();
    auto executor = co_await boost::asio::this_coro::executor;
    // Nobody waits for the start-up upload: its receiver is dropped at once.
    auto ends = make_reply(executor);
    { ReplyReceiver drop = std::move(ends.second); }
    begin_sync(cx, sync, std::move(*entries), std::move(ends.first), UploadSource::Store);
    TLOG_INFO(T, "startup reconcile: audit complete, uploads queued", kv("queued", queued));
}

awaitable<void> DispatcherTask::handle_envelope(Envelope envelope) {
    TLOG_DEBUG(T, "handling request", kv("request", to_string(envelope.request)));
    // Overload resolution picks the non-template `answer` for the sync requests and the template
    // for the rest; the lambda only builds the awaitable, which is awaited next.
    auto answering =
        std::visit([&](auto& request) { return answer(request, envelope); }, envelope.request);
    co_await std::move(answering);
    note_progress(cx);
}

template <class R>
awaitable<void> DispatcherTask::answer(const R& request, Envelope& envelope) {
    // A finger request whose caller has gone is dropped without an answer and without touching the
    // module.
    if constexpr (waits_for_finger<R>) {
        if (envelope.reply.receiver_gone()) {
            TLOG_DEBUG(T, "caller gone before start; skipping",
                       kv("request", to_string(envelope.request)));
            co_return;
        }
    }
    // Valid only while `handle` runs; reset straight after so no later flow sees a stale reply.
    cx.current_reply = &envelope.reply;
    // A snapshot of the exchange count, compared after the request to see whether it reached the
    // module.
    const std::uint64_t exchanges = cx.vitals->module_exchanges;
    DispatchResult result = co_await handle(cx, request);
    cx.current_reply = nullptr;
    // Only the module's answers tell how the module is: a request that never reached it (a
    // store lookup, a person refused before any capture) leaves the count as it is, or a silent
    // module would be forgiven by every such request in between.
    if (cx.vitals->module_exchanges != exchanges) update_health(result);
    // Sent in every case, even if the caller has left meanwhile.
    envelope.reply.send(std::move(result));
}

// The sync requests answer when their upload ends, so they keep their reply sender; their
// failures are the caller's business, never transport errors.
bool DispatcherTask::refuse_while_uploading(ReplySender& reply) {
    // An upload is in progress exactly while `sync.reply` is set; a refused request is answered
    // here and gets nothing else.
    if (!sync.reply) return false;
    reply.send(fail(err::AlreadySyncing{}));
    return true;
}

awaitable<void> DispatcherTask::answer(req::SyncTemplates& request, Envelope& envelope) {
    // The reply goes with the upload and is answered when it ends.
    begin_sync(cx, sync, std::move(request.entries), std::move(envelope.reply),
               UploadSource::Caller);
    co_return;
}

awaitable<void> DispatcherTask::answer(const req::SyncFromStorage&, Envelope& envelope) {
    co_await load_and_upload(envelope, false);
}

awaitable<void> DispatcherTask::answer(const req::Reconcile&, Envelope& envelope) {
    co_await load_and_upload(envelope, true);
}

awaitable<void> DispatcherTask::answer(req::ApplyChanges& request, Envelope& envelope) {
    if (refuse_while_uploading(envelope.reply)) co_return;
    // A failed load is answered at once and starts no upload.
    auto entries = co_await load_changes(cx, std::move(request.people));
    if (!entries) {
        envelope.reply.send(std::unexpected(std::move(entries.error())));
        co_return;
    }
    begin_sync(cx, sync, std::move(*entries), std::move(envelope.reply), UploadSource::Store);
}

awaitable<void> DispatcherTask::load_and_upload(Envelope& envelope, bool audit) {
    if (refuse_while_uploading(envelope.reply)) co_return;
    // The empty vector is only a starting value; one of the two loads always replaces it.
    Outcome<std::vector<SyncEntry>> entries = std::vector<SyncEntry>{};
    if (audit)
        entries = co_await load_reconcile(cx, true);
    else
        entries = co_await load_sync_from_storage(cx, true);
    release_free_memory();
    if (!entries) {
        envelope.reply.send(std::unexpected(std::move(entries.error())));
        co_return;
    }
    begin_sync(cx, sync, std::move(*entries), std::move(envelope.reply), UploadSource::Store);
}

void DispatcherTask::update_health(const DispatchResult& result) {
    // Only a DeviceError whose driver error is a transport error counts; a success or any other
    // error, such as a refused person after a capture, resets the count to 0.
    const auto* device = result ? nullptr : result.error().get<err::DeviceError>();
    count_transport(cx, device && device->error.is_transport(), "consecutive transport error");
}

namespace flow {

void count_transport(Context& cx, bool transport_failed, std::string_view warn_line) {
    auto& errors = cx.vitals->consecutive_transport_errors;
    if (!transport_failed) {
        errors = 0;
        return;
    }
    // Saturates at the uint32 maximum rather than wrapping back to 0, which would make a dead
    // module look healthy.
    if (errors != std::numeric_limits<std::uint32_t>::max()) ++errors;
    TLOG_WARN(T, warn_line, kv("count", errors), kv("budget", TRANSPORT_ERROR_BUDGET));
}

awaitable<Outcome<std::uint32_t>> command(Context& cx, Command command, std::uint32_t parameter) {
    // The module holds one image and a capture replaces it, whatever it is for and however it
    // ends: from here on no earlier capture may be reused.
    if (command == Command::Capture) cx.last_capture.reset();
    auto r = co_await cx.module->execute(command, parameter);
    // Driver failures are wrapped as DeviceError, the one kind `update_health` inspects.
    if (!r) co_return fail(err::DeviceError{std::move(r.error())});
    co_return *r;
}

}  // namespace flow

}  // namespace tamsor::dispatcher
