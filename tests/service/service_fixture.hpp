// The peers of a service process test: a mosquitto broker and a module simulator per test, the
// executable's pouchdb-server, fresh database names and the environment that points the
// service at all of them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "mqtt/mosquitto_fixture.hpp"
#include "module_sim.hpp"
#include "service/service_process.hpp"
#include "support/eventually.hpp"
#include "support/pouchdb_server.hpp"

namespace tamsor::testing {

// The interrupt handler is installed once start-up has spawned its tasks, a moment after the
// broker may have logged its subscription.
using test::eventually;

inline void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

class ServiceTest : public ::testing::Test {
protected:
    explicit ServiceTest(BrokerOptions broker = {}) : broker_(std::move(broker)) {}
    void SetUp() override {
        auto& couch = test::PouchDbServer::shared();
        ASSERT_TRUE(couch.error().empty()) << couch.error();
        dir_ = std::filesystem::temp_directory_path() /
               ("tamsor-service-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        std::filesystem::create_directories(dir_);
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
        std::filesystem::remove_all(dir_, ec);
    }
    test::PouchDbServer& couch() { return test::PouchDbServer::shared(); }
    // A person the cabinet may admit: enabled, with a shared template of their finger.
    void share(const std::string& user, const std::string& finger) {
        couch().put_doc(env_["TAMSOR_USERS_DB"], user, json::Json{{"name", user}});
        couch().put_doc(env_["TAMSOR_TEMPLATES_DB"], user,
                        json::Json{{"template", base64::encode(sim::ModuleSim::template_for(finger))},
                                   {"format", "raw"}});
    }
    void create_dbs() {
        for (const char* db : {"TAMSOR_COUCHDB_DB", "TAMSOR_TEMPLATES_DB", "TAMSOR_USERS_DB"})
            couch().create_db(env_[db]);
    }
    // Sends one v2 request and returns its reply's payload (empty when none came).
    static std::string request(TestClient& controller, const std::string& id, const std::string& body,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const std::string topic = "/tamsor/v2/reply/" + id;
        controller.publish("/tamsor/v2/request/" + id, body);
        if (!controller.wait_for_topic(topic, timeout)) return {};
        for (auto& m : controller.messages())
            if (m.topic == topic) return m.payload;
        return {};
    }

    static inline int counter_ = 0;
    MosquittoBroker broker_;
    sim::ModuleSim module_;
    std::filesystem::path dir_;
    std::map<std::string, std::string> env_;
};

}  // namespace tamsor::testing
