// The flows against the real CouchDB-compatible server, where what ends up in the databases is
// what matters: a completed enrollment and a reconcile.
#include "common/base64.hpp"
#include "dispatcher/sim_fixture.hpp"
#include "storage/couchdb_storage.hpp"
#include "support/async_run.hpp"
#include "support/pouchdb_server.hpp"
#include "template_store/couchdb.hpp"

namespace tamsor::dispatcher_test {
namespace {

using protocol::Command;
using tamsor::test::PouchDbServer;

// Runs the dispatcher over CouchDB-backed enrollment and template stores on a shared test server,
// then reads the resulting documents back from the server. SetUp creates two freshly named
// databases per test, so tests never see each other's documents. Each test seeds documents and
// configures the simulator first, then calls start_on_couch. That call connects both stores and
// spawns the task with the real module driver on the simulator's serial path. TearDown drops the
// request handle, waits for the task to end if one was started, and then releases the stores
// before the base teardown.
class OnCouch : public SimDispatcher {
  protected:
    static PouchDbServer& couch() { return PouchDbServer::shared(); }

    void SetUp() override {
        // The shared server must report an empty error text before any database is made. ASSERT
        // ends SetUp at once otherwise.
        ASSERT_EQ(couch().error(), "");
        enrollments_db = couch().unique_db("tamsors");
        templates_db = couch().unique_db("user_templates");
        couch().create_db(enrollments_db);
        couch().create_db(templates_db);
    }

    // Connects the stores (loading what the test seeded) and starts the task on them.
    void start_on_couch() {
        // connect is a coroutine, and run_on drives it to completion on ctx. The stores load what
        // is already in the databases, so seeding has to come before this call.
        auto s = test::run_on(ctx, storage::CouchDbStorage::connect(couch().base_url(),
                                                                    enrollments_db));
        ASSERT_TRUE(s) << s.error().message();
        couch_storage = *s;
        auto t = test::run_on(ctx, template_store::CouchDbTemplateStore::connect(
                                       couch().base_url(), templates_db));
        ASSERT_TRUE(t) << t.error().message();
        couch_templates = *t;

        auto channels = make_dispatcher_channels(ctx.get_executor());
        auto port = driver::open_serial(ctx.get_executor(), sim.path(), 115200);
        ASSERT_TRUE(port) << port.error();
        DispatcherSettings settings;
        // No Open at start, so the trace holds only what the tests cause. The 10 ms poll keeps
        // finger waits short, and the driver gets a 2 s I/O time-out.
        settings.open_on_start = false;
        settings.finger_poll_interval = 10ms;
        DispatcherTask task_(std::make_unique<driver::ModuleDriver>(std::move(*port), 2s),
                             couch_storage, nullptr, couch_templates, std::move(channels.events),
                             std::move(channels.requests), std::move(settings));
        handle.emplace(std::move(channels.handle));
        events.emplace(handle->subscribe());
        // The task's result is written into fatal, the flag that TearDown and the base fixture
        // wait on.
        task = asynctest::spawn(ctx.get_executor(),
                                [t = std::move(task_), fatal = fatal]() mutable -> awaitable<void> {
                                    *fatal = co_await DispatcherTask::run(std::move(t));
                                });
        // running_ tells TearDown whether there is a task to stop. A test that fails before this
        // line skips the wait.
        running_ = true;
    }

    void TearDown() override {
        if (running_) {
            // Dropping the handle ends the task normally. The wait is bounded at 10 s so a hung
            // task fails the test instead of blocking it.
            handle.reset();
            run_until([&] { return fatal->has_value(); }, 10s);
            EXPECT_TRUE(fatal->has_value()) << "dispatcher task did not end";
        }
        // Both stores are released before the base fixture tears down.
        couch_storage.reset();
        couch_templates.reset();
        SimDispatcher::TearDown();
    }

    void seed_enrollment(const std::string& user, SlotPosition slot) {
        // The document id is the user, "rut" repeats it, and "n" holds the slot.
        couch().put_doc(enrollments_db, user,
                        {{"rut", user}, {"n", slot}, {"type", "enrollment"}});
    }
    void seed_template(const std::string& user, const Bytes& bytes) {
        // Templates are stored base64-encoded in the raw format and enabled.
        couch().put_doc(templates_db, user,
                        {{"template", base64::encode(bytes)}, {"format", "raw"}, {"enabled", true}});
    }

    std::string enrollments_db, templates_db;
    std::shared_ptr<storage::CouchDbStorage> couch_storage;
    std::shared_ptr<template_store::CouchDbTemplateStore> couch_templates;

  private:
    bool running_ = false;
};

TEST_F(OnCouch, EnrollmentLeavesEnrollmentAndTemplateDocuments) {
    sim.set_cooperative("alice");
    start_on_couch();
    EXPECT_EQ(text(call(req::EnrollUser{"alice"}, 20s)), "EnrolledAt(0)");

    auto doc = couch().get_doc(enrollments_db, "alice");
    ASSERT_TRUE(doc);
    // The enrollment document records the slot in "n". The template goes only to the templates
    // database.
    EXPECT_EQ((*doc)["n"], 0);
    EXPECT_EQ((*doc)["rut"], "alice");
    EXPECT_EQ((*doc)["type"], "enrollment");
    EXPECT_FALSE(doc->contains("template_b64"));

    auto shared = couch().get_doc(templates_db, "alice");
    ASSERT_TRUE(shared);
    EXPECT_EQ((*shared)["template"], base64::encode(sim::ModuleSim::template_for("alice")));
    EXPECT_EQ((*shared)["format"], "raw");
    EXPECT_EQ((*shared)["enabled"], true);
}

TEST_F(OnCouch, ReconcileLeavesStoreAndModuleInStep) {
    auto t = [](const char* who) { return sim::ModuleSim::template_for(who); };
    seed_enrollment("a", 0);   // on the module
    seed_enrollment("b", 3);   // lost by the module; the shared store has it
    seed_enrollment("w", 1);   // withdrawn from the shared store
    seed_template("a", t("a"));
    seed_template("b", t("b"));
    sim.set_slot(0, t("a"));
    sim.set_slot(1, t("w"));
    sim.set_slot(5, t("orphan"));
    start_on_couch();

    // Reconcile removes w from slot 1 and from the store, clears the orphan in slot 5, and writes
    // b's shared template into slot 3. That single write is the sync's total of 1.
    EXPECT_EQ(text(call(req::Reconcile{}, 20s)), "SyncComplete { total: 1, failed: [] }");
    EXPECT_EQ(sim.occupied(), (std::vector<std::uint16_t>{0, 3}));
    EXPECT_EQ(sim.slot(3), t("b"));
    EXPECT_EQ(couch().all_doc_ids(enrollments_db), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(couch().all_doc_ids(templates_db), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(sent(Command::CheckEnrolled).size(), 6u);  // slots 0..5, then all three found
}

}  // namespace
}  // namespace tamsor::dispatcher_test
