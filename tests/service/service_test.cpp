// The whole service as a process, against mosquitto, the CouchDB-compatible server and the
// module simulator, all started here on 127.0.0.1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "broker/mosquitto_fixture.hpp"
#include "common/base64.hpp"
#include "module_sim.hpp"
#include "service/service_process.hpp"
#include "support/pouchdb_server.hpp"

using namespace tamsor;
using namespace tamsor::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using protocol::Command;

namespace {

// The interrupt handler is installed once start-up has spawned its tasks, a moment after the
// broker may have logged its subscription.
void settle() { std::this_thread::sleep_for(200ms); }

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& couch = test::PouchDbServer::shared();
        ASSERT_TRUE(couch.error().empty()) << couch.error();
        dir_ = fs::temp_directory_path() / ("tamsor-service-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(counter_++));
        fs::create_directories(dir_);
        env_ = {
            {"TAMSOR_SERIAL_PORT", module_.path()},
            {"TAMSOR_SERIAL_BAUD", "115200"},
            {"TAMSOR_COUCHDB_URL", couch.base_url()},
            {"TAMSOR_COUCHDB_DB", couch.unique_db("tamsors")},
            {"TAMSOR_TEMPLATES_DB", couch.unique_db("templates")},
            {"TAMSOR_USERS_DB", couch.unique_db("users")},
            {"TAMSOR_MQTT_HOST", "127.0.0.1"},
            {"TAMSOR_MQTT_PORT", std::to_string(broker_.port())},
            {"TAMSOR_CONTRACT_CACHE", (dir_ / "state" / "contract.json").string()},
            {"SPDLOG_LEVEL", "zelvo_tamsor=info,tamsor=info"},
        };
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    test::PouchDbServer& couch() { return test::PouchDbServer::shared(); }

    static inline int counter_ = 0;
    MosquittoBroker broker_;
    sim::ModuleSim module_;
    fs::path dir_;
    std::map<std::string, std::string> env_;
};

TEST_F(ServiceTest, StartsInOrderAndStopsCleanlyOnCtrlC) {
    ServiceProcess service(env_);
    ASSERT_TRUE(service.wait_line("subscribed to legacy + v2 topics")) << service.output();
    std::vector<std::string> order = {"starting zelvo-tamsor", "CouchDB storage connected",
                                      "using env-pinned serial config, skipping detection",
                                      "serial device", "silent read-retry budget",
                                      "dispatcher started", "subscribed to legacy + v2 topics"};
    int previous = -1;
    for (auto& line : order) {
        int at = service.index_of(line);
        EXPECT_GT(at, previous) << line << "\n" << service.output();
        previous = at;
    }
    EXPECT_NE(service.index_of("enrolled=0"), -1);
    // Credentials never reach the log.
    EXPECT_EQ(service.output().find(test::PouchDbServer::PASSWORD), std::string::npos);

    // The start-up audit talks to the module; once it is done the module hears nothing more.
    ASSERT_TRUE(service.wait_line("startup reconcile: audit complete")) << service.output();
    auto sent_before = module_.received().size();
    settle();
    service.interrupt();
    EXPECT_EQ(service.wait_exit(), 0);
    EXPECT_NE(service.index_of("ctrl-c received, shutting down"), -1) << service.output();
    EXPECT_NE(service.index_of("INFO zelvo_tamsor: shutdown clean"), -1);
    EXPECT_EQ(module_.received().size(), sent_before);  // nothing is sent on the way out
}

TEST_F(ServiceTest, StartupFailuresEndWithStatusOne) {
    struct Case {
        std::map<std::string, std::string> changes;
        std::string error;
        std::vector<std::string> before;      // logged before the fatal error
        std::vector<std::string> never;       // never logged
    };
    std::vector<Case> cases = {
        {{{"TAMSOR_MODE", "Normal"}},
         "unknown TAMSOR_MODE: Normal (expected 'normal' or 'vamo')",
         {"starting zelvo-tamsor", "CouchDB storage connected"},
         {"serial device"}},
        {{{"TAMSOR_COUCHDB_URL", "http://admin:pw@127.0.0.1:1"}},
         "HTTP error: ",
         {"starting zelvo-tamsor"},
         {"CouchDB storage connected", "serial device", "probing serial devices",
          "subscribed to legacy + v2 topics"}},
        {{{"TAMSOR_SERIAL_PORT", "/dev/tamsor-does-not-exist"}, {"TAMSOR_SERIAL_BAUD", "9600"}},
         "No such file or directory",
         {"using env-pinned serial config, skipping detection", "serial device"},
         {"dispatcher started"}},
    };
    for (auto& c : cases) {
        auto env = env_;
        for (auto& [k, v] : c.changes) env[k] = v;
        ServiceProcess service(env);
        EXPECT_EQ(service.wait_exit(30s), 1) << service.output();
        service.wait_line("fatal error", 2s);
        auto fatal = service.index_of("ERROR zelvo_tamsor: fatal error error=");
        ASSERT_NE(fatal, -1) << service.output();
        EXPECT_NE(service.lines()[fatal].find(c.error), std::string::npos) << service.lines()[fatal];
        for (auto& line : c.before) {
            int at = service.index_of(line);
            EXPECT_NE(at, -1) << line << "\n" << service.output();
            EXPECT_LT(at, fatal) << line;
        }
        for (auto& line : c.never) EXPECT_EQ(service.index_of(line), -1) << line << "\n" << service.output();
        EXPECT_EQ(service.index_of("shutdown clean"), -1);
    }
}

TEST_F(ServiceTest, LosingTheBrokerEndsWithStatusOne) {
    ServiceProcess service(env_);
    ASSERT_TRUE(service.wait_line("subscribed to legacy + v2 topics")) << service.output();
    std::this_thread::sleep_for(300ms);
    broker_.stop();
    EXPECT_EQ(service.wait_exit(30s), 1) << service.output();
    service.wait_line("fatal error", 2s);
    EXPECT_NE(service.index_of("fatal error error=\"MQTT connection error: "), -1) << service.output();
}

TEST_F(ServiceTest, LastWillIsPublishedWhenTheProcessDies) {
    TestClient watcher(broker_.port(), "watcher");
    watcher.subscribe("/tamsor/disconnected");
    ServiceProcess service(env_);
    ASSERT_TRUE(service.wait_line("subscribed to legacy + v2 topics")) << service.output();
    std::this_thread::sleep_for(300ms);
    service.kill_hard();
    service.wait_exit();
    EXPECT_TRUE(watcher.wait_for_topic("/tamsor/disconnected", 10s));
}

TEST_F(ServiceTest, VamoModeCachesTheContract) {
    auto containers = couch().unique_db("containers");
    couch().create_db(containers);
    couch().put_doc(containers, "C12", json::Json{{"contract", "K3"}});
    auto env = env_;
    env["TAMSOR_MODE"] = "vamo";
    env["TAMSOR_CONTAINER_ID"] = "C12";
    env["TAMSOR_CONTAINERS_DB"] = containers;
    env["TAMSOR_CREDENTIALS_DB"] = couch().unique_db("credentials");
    {
        ServiceProcess service(env);
        ASSERT_TRUE(service.wait_line("subscribed to legacy + v2 topics")) << service.output();
        auto line = service.wait_line("VAMO mode: resolver + template store");
        ASSERT_TRUE(line);
        EXPECT_NE(line->find("contract=K3"), std::string::npos) << *line;
        EXPECT_NE(service.index_of("fetching contract from CouchDB"), -1);
        EXPECT_NE(service.index_of("contract cached"), -1);
        settle();
        settle();
    service.interrupt();
        EXPECT_EQ(service.wait_exit(), 0);
    }
    std::ifstream in(env["TAMSOR_CONTRACT_CACHE"]);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "{\n  \"container_id\": \"C12\",\n  \"contract\": \"K3\"\n}");
    {
        ServiceProcess service(env);
        ASSERT_TRUE(service.wait_line("subscribed to legacy + v2 topics")) << service.output();
        EXPECT_NE(service.index_of("contract loaded from cache"), -1) << service.output();
        EXPECT_EQ(service.index_of("fetching contract from CouchDB"), -1);
        settle();
        settle();
    service.interrupt();
        EXPECT_EQ(service.wait_exit(), 0);
    }
}

TEST_F(ServiceTest, IdentificationRoadOverMqtt) {
    // Ada is enrolled in slot 4: her template on the module, her mapping and user document in
    // CouchDB.
    auto tpl = sim::ModuleSim::template_for("ada-right-index");
    module_.set_slot(4, tpl);
    couch().create_db(env_["TAMSOR_COUCHDB_DB"]);
    couch().put_doc(env_["TAMSOR_COUCHDB_DB"], "ada",
                    json::Json{{"_id", "ada"}, {"rut", "ada"}, {"n", 4}, {"template_b64", base64::encode(tpl)},
                               {"type", "enrollment"}});
    couch().create_db(env_["TAMSOR_USERS_DB"]);
    couch().put_doc(env_["TAMSOR_USERS_DB"], "ada", json::Json{{"name", "Ada"}, {"position", 1}});
    auto env = env_;
    env["TAMSOR_RECONCILE_ON_STARTUP"] = "false";
    ServiceProcess service(env);
    ASSERT_TRUE(service.wait_line("subscribed to legacy + v2 topics")) << service.output();
    TestClient controller(broker_.port());
    controller.subscribe("#");
    std::this_thread::sleep_for(200ms);
    controller.publish("/tamsor/enable", "");
    ASSERT_TRUE(service.wait_line("identify loop started")) << service.output();
    std::this_thread::sleep_for(300ms);
    module_.press("ada-right-index");
    ASSERT_TRUE(controller.wait_for_topic("/tamsor/identified", 10s)) << service.output();
    std::map<std::string, std::string> got;
    for (auto& m : controller.messages()) got[m.topic] = m.payload;
    EXPECT_TRUE(got.contains("/tamsor/touched"));
    EXPECT_EQ(got["/tamsor/identified"], R"({"user":{"_id":"ada","_rev":)" +
                                             json::Json::parse(got["/tamsor/identified"])["user"]["_rev"].dump() +
                                             R"(,"name":"Ada","position":4}})");
    ASSERT_TRUE(controller.wait_for_topic("/tamsor/v2/event/identified"));
    for (auto& m : controller.messages()) {
        if (m.topic == "/tamsor/v2/event/identified") {
            EXPECT_EQ(m.payload, R"({"position":4,"user_id":"ada"})");
        }
    }
    EXPECT_TRUE(service.wait_line("identify loop: identified"));
    settle();
    service.interrupt();
    EXPECT_EQ(service.wait_exit(), 0);
}

}  // namespace
