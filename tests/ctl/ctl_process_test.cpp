// zelvo-tamsor-ctl against the real service, the module simulator, mosquitto and the
// CouchDB-compatible server: what an operator does by hand, end to end.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <initializer_list>
#include <memory>
#include <sstream>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "ctl/backup.hpp"
#include "ctl/ctl_run.hpp"
#include "service/service_fixture.hpp"

using namespace tamsor;
using namespace tamsor::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The broker as Debian installs it: the tool and the service must be as quick with it as with
// one tuned for them.
class CtlTest : public ServiceTest {
protected:
    CtlTest() : ServiceTest(BrokerOptions{.as_installed = true}) {}
    CtlRun ctl(const std::vector<std::string>& args, std::chrono::seconds limit = 60s) {
        return run_ctl(args, env_, dir_, limit);
    }
    void add_user(const std::string& user) {
        couch().put_doc(env_["TAMSOR_USERS_DB"], user, json::Json{{"name", user}});
    }
    // The service over a module with a template in each of `slots`, owned by nobody: no
    // start-up audit, which would remove them.
    std::unique_ptr<ServiceProcess> serve_unowned(std::initializer_list<std::uint16_t> slots) {
        for (auto slot : slots)
            module_.set_slot(slot, sim::ModuleSim::template_for("finger-" + std::to_string(slot)));
        auto env = env_;
        env["TAMSOR_RECONCILE_ON_STARTUP"] = "false";
        auto service = std::make_unique<ServiceProcess>(env);
        EXPECT_TRUE(service->wait_line("subscribed to legacy + v2 topics")) << service->output();
        return service;
    }
    void SetUp() override {
        ServiceTest::SetUp();
        couch().create_db(env_["TAMSOR_COUCHDB_DB"]);
        couch().create_db(env_["TAMSOR_TEMPLATES_DB"]);
        couch().create_db(env_["TAMSOR_USERS_DB"]);
    }
};

// status and count, then an enrollment guided step by step with the simulator's cooperative
// finger; the count follows.
TEST_F(CtlTest, StatusCountAndAGuidedEnrollment) {
    add_user("grace");
    ServiceProcess service(env_);
    ASSERT_TRUE(service.wait_line("startup reconcile: audit complete")) << service.output();

    auto status = ctl({"status"});
    EXPECT_EQ(status.status, 0) << show(status);
    EXPECT_NE(status.out.find("module     " + module_.path() + " at 115200 baud, 0 of 3000 slots used"),
              std::string::npos)
        << show(status);
    EXPECT_NE(status.out.find("couchdb    reachable"), std::string::npos) << show(status);
    auto raw = ctl({"status", "--json"});
    ASSERT_EQ(raw.status, 0) << show(raw);
    EXPECT_EQ(json::Json::parse(raw.out)["result"]["kind"], "status");

    auto count = ctl({"count"});
    EXPECT_EQ(count.status, 0) << show(count);
    EXPECT_EQ(count.out, "0\n");

    module_.set_cooperative("grace-left-thumb");
    auto enroll = ctl({"enroll", "grace"});
    module_.set_cooperative(std::nullopt);
    EXPECT_EQ(enroll.status, 0) << show(enroll) << service.output();
    EXPECT_EQ(enroll.out,
              "step 1 of 3: place your finger\n"
              "step 1 of 3: done, lift your finger\n"
              "step 2 of 3: place your finger\n"
              "step 2 of 3: done, lift your finger\n"
              "step 3 of 3: place your finger\n"
              "step 3 of 3: done\n"
              "enrolled grace in slot 0\n")
        << show(enroll);
    EXPECT_EQ(module_.slot(0), sim::ModuleSim::template_for("grace-left-thumb"));

    count = ctl({"count"});
    EXPECT_EQ(count.out, "1\n") << show(count);
    auto audit = ctl({"reconcile"});
    EXPECT_EQ(audit.status, 0) << show(audit);
    EXPECT_EQ(audit.out, "0 templates uploaded, 0 failed\n") << show(audit);
    // An error reply: exit 1, its code shown.
    auto stranger = ctl({"verify", "nobody"});
    EXPECT_EQ(stranger.status, 1) << show(stranger);
    EXPECT_NE(stranger.err.find("verify_user failed: resolve-error: "), std::string::npos) << show(stranger);

    service.interrupt();
    EXPECT_EQ(service.wait_exit(), 0);
}

// The module's templates saved, everything deleted, the backup written back: the same bytes in
// the same slots, the owners recorded again, and the people identified as before. A damaged
// copy of the backup is refused before anything reaches the module.
TEST_F(CtlTest, BackupDeleteAllRestore) {
    const std::vector<std::pair<std::uint16_t, std::string>> people{{0, "ada"}, {3, "bob"}, {7, "cy"}};
    const auto tamsors = env_["TAMSOR_COUCHDB_DB"];
    for (const auto& [slot, user] : people) {
        module_.set_slot(slot, sim::ModuleSim::template_for(user + "-finger"));
        couch().put_doc(tamsors, user,
                        json::Json{{"_id", user}, {"rut", user}, {"n", slot}, {"type", "enrollment"}});
        add_user(user);
    }
    // A template nobody owns: backed up, restored without an owner.
    module_.set_slot(9, sim::ModuleSim::template_for("stray"));
    auto env = env_;
    env["TAMSOR_RECONCILE_ON_STARTUP"] = "false";
    ServiceProcess service(env);
    ASSERT_TRUE(service.wait_line("subscribed to legacy + v2 topics")) << service.output();
    const auto before = module_.occupied();

    const fs::path backup = dir_ / "backup";
    auto saved = ctl({"backup", backup.string()});
    ASSERT_EQ(saved.status, 0) << show(saved);
    EXPECT_NE(saved.out.find("backed up 4 templates"), std::string::npos) << show(saved);
    auto manifest = ctl::read_manifest(slurp(backup / "manifest.json"));
    ASSERT_TRUE(manifest) << manifest.error();
    ASSERT_EQ(manifest->slots.size(), 4u);
    for (std::size_t i = 0; i < people.size(); ++i) {
        EXPECT_EQ(manifest->slots[i].slot, people[i].first);
        EXPECT_EQ(manifest->slots[i].user, people[i].second);
        EXPECT_EQ(manifest->slots[i].sha256, ctl::sha256_hex(*module_.slot(people[i].first)));
    }
    EXPECT_EQ(manifest->slots[3].user, std::nullopt);
    // Never over a backup by accident.
    EXPECT_EQ(ctl({"backup", backup.string()}).status, 2);

    // Without a terminal, deleting everything needs --yes.
    auto refused = ctl({"delete", "--all"});
    EXPECT_EQ(refused.status, 2) << show(refused);
    EXPECT_EQ(module_.occupied(), before);
    auto deleted = ctl({"delete", "--all", "--yes"});
    ASSERT_EQ(deleted.status, 0) << show(deleted);
    EXPECT_TRUE(module_.occupied().empty());
    EXPECT_FALSE(couch().get_doc(tamsors, "ada"));

    // A damaged copy: one byte of bob's template changed.
    const fs::path damaged = dir_ / "damaged";
    fs::copy(backup, damaged);
    {
        std::fstream f(damaged / "slot-0003.tpl", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(100);
        f.put('\x5a');
    }
    module_.clear_received();
    auto refused_restore = ctl({"restore", damaged.string()});
    EXPECT_EQ(refused_restore.status, 1) << show(refused_restore);
    EXPECT_NE(refused_restore.err.find("slot-0003.tpl: SHA-256 differs from the manifest"), std::string::npos)
        << show(refused_restore);
    EXPECT_NE(refused_restore.err.find("nothing was sent"), std::string::npos) << show(refused_restore);
    EXPECT_EQ(module_.count(protocol::Command::SetTemplate), 0u);

    auto dry = ctl({"restore", "--dry-run", backup.string()});
    EXPECT_EQ(dry.status, 0) << show(dry);
    EXPECT_NE(dry.out.find("0 unchanged, 4 would be written, 0 would be overwritten"), std::string::npos)
        << show(dry);
    EXPECT_TRUE(module_.occupied().empty());

    auto restored = ctl({"restore", backup.string()});
    ASSERT_EQ(restored.status, 0) << show(restored) << service.output();
    EXPECT_NE(restored.out.find("every slot reads back as in the backup"), std::string::npos) << show(restored);
    EXPECT_NE(restored.err.find("1 templates have no owner"), std::string::npos) << show(restored);
    EXPECT_EQ(module_.occupied(), before);
    for (const auto& s : manifest->slots) EXPECT_EQ(ctl::sha256_hex(*module_.slot(s.slot)), s.sha256) << s.slot;
    auto ada = couch().get_doc(tamsors, "ada");
    ASSERT_TRUE(ada);
    EXPECT_EQ((*ada)["n"], 0);

    // bob puts his finger on the sensor while the tool waits.
    std::thread finger([&] {
        std::this_thread::sleep_for(600ms);
        module_.press("bob-finger");
    });
    auto identified = ctl({"identify"});
    finger.join();
    module_.lift();
    EXPECT_EQ(identified.status, 0) << show(identified) << service.output();
    EXPECT_NE(identified.out.find("identified bob (slot 3)"), std::string::npos) << show(identified);

    service.interrupt();
    EXPECT_EQ(service.wait_exit(), 0);
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Waits (bounded) until `path` exists.
bool appears(const fs::path& path) {
    for (int i = 0; i < 2000 && !fs::exists(path); ++i) std::this_thread::sleep_for(5ms);
    return fs::exists(path);
}

// Templates up to the last slot: each of the 3000 reads is a round trip through the broker, and
// one that waited for a delayed acknowledgement would take the backup past the tool's limit.
// What it writes is the owner's alone.
TEST_F(CtlTest, BackupReachesTheLastSlotQuicklyAndKeepsItsFilesPrivate) {
    auto service = serve_unowned({0, 1, 2, 2999});

    const fs::path backup = dir_ / "backup";
    auto saved = ctl({"backup", backup.string()});
    ASSERT_EQ(saved.status, 0) << show(saved);
    EXPECT_NE(saved.out.find("backed up 4 templates"), std::string::npos) << show(saved);
    EXPECT_EQ(mode_of(backup), 0700u);
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(backup)) {
        ++files;
        EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
    }
    EXPECT_EQ(files, 5u);  // four templates and the manifest
    EXPECT_EQ(slurp(backup / "slot-2999.tpl").size(), module_.slot(2999)->size());
}

// A template written while the backup runs is reported, and a link planted in the folder is
// never followed: either way the backup fails without a manifest.
TEST_F(CtlTest, ABackupThatCannotBeWholeSaysSo) {
    auto service = serve_unowned({0, 1, 2, 3, 2999});

    const fs::path changed = dir_ / "changed";
    auto running = std::async(std::launch::async, [&] { return ctl({"backup", changed.string()}); });
    ASSERT_TRUE(appears(changed / "slot-0000.tpl"));
    module_.set_slot(1500, sim::ModuleSim::template_for("newcomer"));  // enrolled meanwhile
    auto run = running.get();
    EXPECT_EQ(run.status, 1) << show(run);
    EXPECT_NE(run.err.find("the module's templates changed during the backup: it counted 5 at the "
                           "start and 6 at the end, 5 were read; no manifest was written"),
              std::string::npos)
        << show(run);
    EXPECT_FALSE(fs::exists(changed / "manifest.json"));

    const fs::path planted = dir_ / "planted";
    const fs::path victim = dir_ / "victim";
    std::ofstream(victim) << "not a template";
    running = std::async(std::launch::async, [&] { return ctl({"backup", planted.string()}); });
    ASSERT_TRUE(appears(planted / "slot-0000.tpl"));
    fs::create_symlink(victim, planted / "slot-2999.tpl");
    run = running.get();
    EXPECT_EQ(run.status, 1) << show(run);
    EXPECT_NE(run.err.find("cannot write " + (planted / "slot-2999.tpl").string() + ": File exists"),
              std::string::npos)
        << show(run);
    EXPECT_EQ(slurp(victim), "not a template");
    EXPECT_FALSE(fs::exists(planted / "manifest.json"));
}

// Anyone on the broker can publish an event: one of a shape the command cannot read ends it at
// once with the reason, not with "no reply" after the time-out. A scripted service here.
TEST_F(CtlTest, AnEventOfTheWrongShapeEndsTheCommand) {
    TestClient service(broker_.port(), "scripted-service");
    service.subscribe("/tamsor/v2/request/+");
    for (const char* payload : {R"({"done":"many","total":3})", "[1,2]", "not json"}) {
        service.clear();
        auto running =
            std::async(std::launch::async, [&] { return ctl({"--timeout", "20", "reconcile"}); });
        ASSERT_TRUE(service.wait_for([](const auto& requests) { return !requests.empty(); }, 10s))
            << payload;
        service.publish("/tamsor/v2/event/sync_progress", payload);
        auto run = running.get();
        EXPECT_EQ(run.status, 1) << payload << "\n" << show(run);
        EXPECT_NE(run.err.find("zelvo-tamsor-ctl: reconcile: event sync_progress of the wrong shape ("),
                  std::string::npos)
            << payload << "\n" << show(run);
        EXPECT_LT(run.took, 10s) << payload;
    }
}

// Nothing answers: exit 3 within the time-out. A wrong command line: exit 2 with the usage.
TEST_F(CtlTest, NoReplyAndUsageErrors) {
    auto silent = ctl({"--timeout", "1", "count"});  // the broker runs, the service does not
    EXPECT_EQ(silent.status, 3) << show(silent);
    EXPECT_LT(silent.took, 5s);
    EXPECT_NE(silent.err.find("no reply within 1 s"), std::string::npos) << show(silent);

    // The settings file fills in what the environment leaves out; the environment wins.
    const auto settings = dir_ / "settings.env";
    // Assigned twice, the last one counts, as for the service's unit.
    std::ofstream(settings) << "# as the package ships it\nTAMSOR_MQTT_HOST=127.0.0.1\nTAMSOR_MQTT_PORT=1\n"
                            << "# the operator's own\nTAMSOR_MQTT_PORT=" << broker_.port() << "\n";
    auto env = env_;
    env.erase("TAMSOR_MQTT_HOST");
    env.erase("TAMSOR_MQTT_PORT");
    auto from_file = run_ctl({"--env-file", settings.string(), "--timeout", "1", "ping"}, env, dir_);
    EXPECT_EQ(from_file.status, 3) << show(from_file);
    EXPECT_NE(from_file.err.find("no reply within 1 s (is zelvo-tamsor running and connected to 127.0.0.1:" +
                                 std::to_string(broker_.port())),
              std::string::npos)
        << show(from_file);
    env["TAMSOR_MQTT_PORT"] = "1";
    auto no_broker = run_ctl({"--env-file", settings.string(), "--timeout", "1", "ping"}, env, dir_);
    EXPECT_EQ(no_broker.status, 3) << show(no_broker);
    EXPECT_NE(no_broker.err.find("cannot use the broker at 127.0.0.1:1:"), std::string::npos) << show(no_broker);
    auto missing = run_ctl({"--env-file", (dir_ / "nowhere.env").string(), "ping"}, env, dir_);
    EXPECT_EQ(missing.status, 2) << show(missing);

    struct Case {
        std::vector<std::string> args;
        const char* usage;  // the usage line of the command at fault, or the error
    };
    const Case cases[] = {
        {{}, "Usage: zelvo-tamsor-ctl [OPTIONS] SUBCOMMAND"},
        {{"frobnicate"}, "Usage: zelvo-tamsor-ctl [OPTIONS] SUBCOMMAND"},
        {{"security-level", "300"}, "Usage: security-level [OPTIONS] N"},
        {{"led", "blink"}, "Usage: led [OPTIONS] STATE"},
        {{"delete"}, "Usage: delete [OPTIONS] [POSITION]"},
        {{"delete", "3", "--all"}, "Usage: delete [OPTIONS] [POSITION]"},
        {{"verify"}, "Usage: verify [OPTIONS] USER"},
        {{"--timeout", "0", "ping"}, "--timeout: Value 0 not in range"},
    };
    for (const auto& c : cases) {
        auto r = ctl(c.args);
        EXPECT_EQ(r.status, 2) << show(r);
        EXPECT_NE(r.err.find(c.usage), std::string::npos) << show(r);
    }
}

}  // namespace
