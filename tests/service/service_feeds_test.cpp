// Following the feeds: the real service, the module simulator, mosquitto and the
// CouchDB-compatible server. A template replaced elsewhere reaches its slot, a deleted one leaves
// the module, changes made while the service was stopped arrive after its start, and a feed read
// again from its start writes nothing.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "service/service_fixture.hpp"

using namespace tamsor;
using namespace tamsor::testing;
using namespace std::chrono_literals;
namespace http = boost::beast::http;

namespace {

class FeedsTest : public ServiceTest {
protected:
    static Bytes finger(const std::string& name) { return sim::ModuleSim::template_for(name); }

    // The person's shared template replaced by another finger's.
    void replace_template(const std::string& user, const std::string& other_finger) {
        auto doc = couch().get_doc(env_["TAMSOR_TEMPLATES_DB"], user);
        ASSERT_TRUE(doc) << user;
        (*doc)["template"] = base64::encode(finger(other_finger));
        couch().put_doc(env_["TAMSOR_TEMPLATES_DB"], user, *doc);
    }
    void delete_doc(const std::string& db, const std::string& id) {
        auto doc = couch().get_doc(db, id);
        ASSERT_TRUE(doc) << id;
        auto r = couch().call(http::verb::delete_,
                              "/" + db + "/" + id + "?rev=" + doc->at("_rev").get<std::string>());
        ASSERT_EQ(r.status, 200u) << r.body;
    }
    void map(const std::string& user, std::uint16_t slot, bool with_copy) {
        json::Json doc{{"rut", user}, {"n", slot}, {"type", "enrollment"}};
        if (with_copy) doc["template_b64"] = base64::encode(finger(user));
        couch().put_doc(env_["TAMSOR_COUCHDB_DB"], user, doc);
        module_.set_slot(slot, finger(user));
    }
    std::string checkpoint_path() { return "/" + env_["TAMSOR_COUCHDB_DB"] + "/_local/zelvo-tamsor-feeds"; }
    std::optional<json::Json> checkpoint() {
        auto r = couch().call(http::verb::get, checkpoint_path());
        if (r.status != 200) return std::nullopt;
        return json::Json::parse(r.body);
    }
    // Started, with the feeds followed and the start-up upload over.
    static void wait_settled(ServiceProcess& service) {
        ASSERT_TRUE(service.wait_line("startup reconcile: audit complete")) << service.output();
        ASSERT_TRUE(service.wait_line("template watcher: sync complete", 15s)) << service.output();
    }
    static void stop(ServiceProcess& service) {
        settle();
        service.interrupt();
        EXPECT_EQ(service.wait_exit(), 0);
    }
    // One run of the service until it has written its checkpoint.
    void run_until_checkpoint() {
        ServiceProcess service(env_);
        wait_settled(service);
        ASSERT_TRUE(eventually([&] { return checkpoint().has_value(); })) << service.output();
        stop(service);
    }
    // Which people's fingers the module holds, slot by slot.
    std::vector<std::string> held(const std::vector<std::string>& fingers) {
        std::vector<std::string> out;
        for (auto slot : module_.occupied()) {
            std::string who = "?";
            for (const auto& f : fingers)
                if (module_.slot(slot) == finger(f)) who = f;
            out.push_back(std::to_string(slot) + "=" + who);
        }
        return out;
    }
};

// ada was loaded from the shared store (her mapping keeps a copy), bob enrolled here (his keeps
// none, the revision his slot holds is kept instead). Both re-enroll elsewhere: the new fingers
// reach their slots. A pass over the store, and the feeds read again from their start, then
// write nothing; bob's template document deleted takes him off the module.
TEST_F(FeedsTest, AReplacedTemplateReachesItsSlotAndADeletedOneLeaves) {
    create_dbs();
    share("ada", "ada");
    share("bob", "bob");
    map("ada", 0, true);
    map("bob", 1, false);
    const std::vector<std::string> fingers = {"ada", "bob", "ada-2", "bob-2"};
    {
        ServiceProcess service(env_);
        wait_settled(service);
        replace_template("ada", "ada-2");
        replace_template("bob", "bob-2");
        ASSERT_TRUE(eventually([&] { return held(fingers) == std::vector<std::string>{"0=ada-2", "1=bob-2"}; }, 5s))
            << service.output();
        // The copy follows the slot; a mapping without one stays without.
        EXPECT_TRUE(eventually([&] {
            auto ada = couch().get_doc(env_["TAMSOR_COUCHDB_DB"], "ada");
            return ada && ada->value("template_b64", "") == base64::encode(finger("ada-2"));
        }));
        EXPECT_FALSE(couch().get_doc(env_["TAMSOR_COUCHDB_DB"], "bob")->contains("template_b64"));
        EXPECT_TRUE(service.wait_line("sync: template replaced — uploading into the same slot", 5s));

        TestClient controller(broker_.port());
        controller.subscribe("/tamsor/v2/reply/+");
        const auto writes = module_.count(protocol::Command::SetTemplate);
        EXPECT_EQ(request(controller, "s", R"({"command":"sync_from_storage"})"),
                  R"({"ok":true,"result":{"kind":"sync_complete","total":0,"failed":[]}})");
        EXPECT_EQ(module_.count(protocol::Command::SetTemplate), writes);
        ASSERT_TRUE(eventually([&] { return checkpoint().has_value(); })) << service.output();
        stop(service);
    }

    // Read again from the start, each feed names both people: nothing is written.
    json::Json replay = *checkpoint();
    for (auto& [db, seq] : replay["feeds"].items()) seq = 0;
    ASSERT_EQ(couch().call(http::verb::put, checkpoint_path(), replay.dump()).status, 201u);
    const auto writes = module_.count(protocol::Command::SetTemplate);
    ServiceProcess service(env_);
    wait_settled(service);
    ASSERT_TRUE(service.wait_line("sync: changes applied people=2", 5s)) << service.output();
    EXPECT_EQ(module_.count(protocol::Command::SetTemplate), writes) << service.output();
    EXPECT_EQ(held(fingers), (std::vector<std::string>{"0=ada-2", "1=bob-2"}));

    delete_doc(env_["TAMSOR_TEMPLATES_DB"], "bob");
    ASSERT_TRUE(eventually([&] { return held(fingers) == std::vector<std::string>{"0=ada-2"}; }, 5s))
        << service.output();
    EXPECT_TRUE(eventually([&] { return !couch().get_doc(env_["TAMSOR_COUCHDB_DB"], "bob"); }));
    stop(service);
}

// While the service is stopped, newt is shared and ada's template deleted: both arrive after the
// start. eve, whose slot was revoked here and whose documents did not change, stays off the
// non-empty cabinet.
TEST_F(FeedsTest, ChangesMadeWhileStoppedArriveAfterTheStart) {
    create_dbs();
    share("ada", "ada");
    share("eve", "eve");
    map("ada", 0, true);
    const std::vector<std::string> fingers = {"ada", "eve", "newt"};
    run_until_checkpoint();
    ASSERT_EQ(held(fingers), std::vector<std::string>{"0=ada"});
    share("newt", "newt");
    delete_doc(env_["TAMSOR_TEMPLATES_DB"], "ada");

    ServiceProcess service(env_);
    ASSERT_TRUE(eventually([&] { return held(fingers) == std::vector<std::string>{"0=newt"}; }, 10s))
        << service.output();
    EXPECT_FALSE(couch().get_doc(env_["TAMSOR_COUCHDB_DB"], "ada"));
    EXPECT_FALSE(couch().get_doc(env_["TAMSOR_COUCHDB_DB"], "eve"));
    stop(service);
}

// A change the feeds never report (here skipped by a checkpoint moved past it, as a server that
// lost it would) is mended by the periodic pass over the store, which says how much it mended.
TEST_F(FeedsTest, ThePeriodicPassMendsWhatNoFeedReported) {
    create_dbs();
    share("ada", "ada");
    map("ada", 0, true);
    run_until_checkpoint();
    share("newt", "newt");
    json::Json moved = *checkpoint();
    for (const char* db : {"TAMSOR_TEMPLATES_DB", "TAMSOR_USERS_DB"}) {
        auto info = json::Json::parse(couch().call(http::verb::get, "/" + env_[db]).body);
        moved["feeds"][env_[db]] = info.at("update_seq");
    }
    ASSERT_EQ(couch().call(http::verb::put, checkpoint_path(), moved.dump()).status, 201u);

    auto env = env_;
    env["TAMSOR_AUDIT_INTERVAL"] = "1";
    ServiceProcess service(env);
    wait_settled(service);
    ASSERT_TRUE(service.wait_line("template watcher: periodic store pass", 5s)) << service.output();
    const std::vector<std::string> fingers = {"ada", "newt"};
    EXPECT_TRUE(eventually([&] { return held(fingers) == std::vector<std::string>{"0=ada", "1=newt"}; }, 5s))
        << service.output();
    bool mended = false;
    for (const auto& line : service.lines())
        mended = mended || (line.find("sync: reconciliation complete") != std::string::npos &&
                            line.find("mended=1") != std::string::npos);
    EXPECT_TRUE(mended) << service.output();
    stop(service);
}

// A newcomer's two documents arrive on two feeds in either order; a disabled person's never
// make a slot.
TEST_F(FeedsTest, ATemplateBeforeItsPersonAndOneAfterEndAlike) {
    create_dbs();
    share("ada", "ada");
    map("ada", 0, true);
    ServiceProcess service(env_);
    wait_settled(service);
    auto put_template = [&](const std::string& user) {
        couch().put_doc(env_["TAMSOR_TEMPLATES_DB"], user,
                        json::Json{{"template", base64::encode(finger(user))}, {"format", "raw"}});
    };
    put_template("tia");
    couch().put_doc(env_["TAMSOR_USERS_DB"], "uma", json::Json{{"name", "uma"}});
    couch().put_doc(env_["TAMSOR_USERS_DB"], "vic", json::Json{{"name", "vic"}, {"enabled", false}});
    std::this_thread::sleep_for(300ms);
    couch().put_doc(env_["TAMSOR_USERS_DB"], "tia", json::Json{{"name", "tia"}});
    put_template("uma");
    put_template("vic");
    const std::vector<std::string> fingers = {"ada", "tia", "uma", "vic"};
    EXPECT_TRUE(eventually([&] { return held(fingers).size() == 3; }, 5s)) << service.output();
    std::this_thread::sleep_for(300ms);
    auto now = held(fingers);
    std::sort(now.begin(), now.end());
    EXPECT_EQ(now, (std::vector<std::string>{"0=ada", "1=tia", "2=uma"})) << service.output();
    stop(service);
}

}  // namespace
