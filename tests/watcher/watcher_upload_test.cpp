// The template watcher and the dispatcher together: a change of the shared store that arrives
// while the start-up upload runs reaches the module once that upload has ended.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <atomic>

#include "dispatcher/flows_fixture.hpp"
#include "support/scripted_http_server.hpp"
#include "watcher/watcher.hpp"

namespace tamsor::dispatcher_test {
namespace {

using protocol::Command;
using Strings = std::vector<std::string>;

class WatcherDuringUpload : public FlowDispatcher {
  protected:
    static Bytes t(const std::string& who) { return sim::ModuleSim::template_for(who); }

    test::ScriptedHttpServer couch;
    std::atomic<bool> changed{false};
    boost::asio::cancellation_signal stop_watcher;
    std::shared_ptr<bool> watcher_done = std::make_shared<bool>(false);

    // The change feed reports one change once `changed` is set, and nothing otherwise.
    void start_watcher() {
        couch.set_handler([this](const test::RecordedRequest& request) {
            test::ScriptedResponse r;
            if (request.target == "/user_templates") {
                r.body = R"({"update_seq":"1"})";
            } else if (changed.exchange(false)) {
                // No document included: the dispatcher reads the template itself.
                r.body = R"({"results":[{"id":"late"}],"last_seq":"2"})";
            } else {
                r.body = R"({"results":[],"last_seq":"1"})";
                r.delay = 50ms;
            }
            return r;
        });
        watcher::WatcherTimings timings;
        timings.backoff_start = 50ms;
        boost::asio::co_spawn(
            ctx.get_executor(),
            watcher::watcher_loop(couch.base_url(), std::vector<std::string>{"user_templates"}, std::nullopt,
                                  *handle, timings),
            boost::asio::bind_cancellation_slot(
                stop_watcher.slot(), [done = watcher_done](std::exception_ptr) { *done = true; }));
    }

    void TearDown() override {
        stop_watcher.emit(boost::asio::cancellation_type::terminal);
        run_until([&] { return *watcher_done; }, 5s);
        FlowDispatcher::TearDown();
    }
};

TEST_F(WatcherDuringUpload, ChangeIsSyncedOnceTheStartupUploadHasEnded) {
    // An empty cabinet: the start-up audit maps every enabled shared template and uploads them,
    // slowly enough for the change to arrive meanwhile.
    for (int i = 0; i < 5; ++i) {
        std::string who = "p" + std::to_string(i);
        templates->templates[who] = t(who);
        resolver->people[who] = {true, std::nullopt};
    }
    sim.on_command([](sim::ModuleSim& s, const sim::ReceivedCommand& rc) {
        if (rc.code == static_cast<std::uint16_t>(Command::SetTemplate)) s.delay_next_answer(150ms);
    });
    start_flows({.reconcile_on_startup = true});
    start_watcher();
    run_until([&] { return sim.count(Command::SetTemplate) >= 1; });

    templates->templates["late"] = t("late");
    resolver->people["late"] = {true, std::nullopt};
    changed = true;

    run_until([&] { return sim.slot(5) == t("late"); }, 10s);
    EXPECT_EQ(sim.slot(5), t("late"));
    EXPECT_EQ(rows(), (Strings{"p0@0+t", "p1@1+t", "p2@2+t", "p3@3+t", "p4@4+t", "late@5+t"}));
    // The first request met the running upload and was not forgotten.
    EXPECT_EQ(logs.find("template watcher: upload in progress, syncing again when it ends").size(),
              1u);
    run_until([&] { return logs.contains("template watcher: sync complete"); });
    EXPECT_EQ(logs.find("template watcher: sync complete").size(), 1u);
}

}  // namespace
}  // namespace tamsor::dispatcher_test
