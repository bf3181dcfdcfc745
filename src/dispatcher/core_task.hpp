// The dispatcher task: the single owner of the fingerprint module. It serves the request queue
// one envelope at a time, writes pending template uploads between requests, broadcasts events,
// and gives up (fatal) when the module stops answering. The flows it runs are in flow.hpp.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "dispatcher/context.hpp"
#include "dispatcher/handle.hpp"

namespace tamsor::dispatcher {

class DispatcherTask {
  public:
    // `resolver` and `template_store` may be null; every flow checks.
    DispatcherTask(std::unique_ptr<driver::ModulePort> module,
                   std::shared_ptr<storage::EnrollmentStore> storage,
                   std::shared_ptr<resolver::UserResolver> resolver,
                   std::shared_ptr<template_store::TemplateStore> template_store,
                   EventSender events, RequestReceiver requests,
                   DispatcherSettings settings = DispatcherSettings());
    DispatcherTask(DispatcherTask&&) = default;
    DispatcherTask& operator=(DispatcherTask&&) = default;

    // Serves until the queue is closed (false) or the module is declared unreachable (true).
    static boost::asio::awaitable<bool> run(DispatcherTask task);

    // What the task shows of itself while it runs (status, the watchdog); take it before `run`.
    std::shared_ptr<const Vitals> vitals() const { return cx.vitals; }

  private:
    boost::asio::awaitable<bool> serve();
    boost::asio::awaitable<void> startup_reconcile();
    boost::asio::awaitable<void> fatal_exit();
    boost::asio::awaitable<void> handle_envelope(Envelope envelope);
    void update_health(const DispatchResult& result);

    // Every request kind has its `answer`: the sync requests their own (they answer when their
    // upload ends), every other kind the generic one, which runs its handler; a kind without
    // either does not compile.
    template <class R>
    boost::asio::awaitable<void> answer(const R& request, Envelope& envelope);
    boost::asio::awaitable<void> answer(req::SyncTemplates& request, Envelope& envelope);
    boost::asio::awaitable<void> answer(const req::SyncFromStorage& request, Envelope& envelope);
    boost::asio::awaitable<void> answer(const req::Reconcile& request, Envelope& envelope);
    boost::asio::awaitable<void> answer(req::ApplyChanges& request, Envelope& envelope);
    // Answers `AlreadySyncing` when an upload runs: a sync request then loads and changes
    // nothing.
    bool refuse_while_uploading(ReplySender& reply);
    // The store-driven load (with the chip audit when `audit`), then its upload; a failed load
    // is the caller's answer.
    boost::asio::awaitable<void> load_and_upload(Envelope& envelope, bool audit);

    Context cx;
    RequestReceiver requests;
    SyncState sync;
};

}  // namespace tamsor::dispatcher
