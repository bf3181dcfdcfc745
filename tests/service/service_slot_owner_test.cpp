// A slot admits only its owner: the real service, the module simulator, mosquitto and the
// CouchDB-compatible server. An upload never lands in a slot that changed owner while it waited,
// an entry without an owner never overwrites someone's slot with another finger, and a template
// of the wrong size never reaches the module.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "service/service_fixture.hpp"

using namespace tamsor;
using namespace tamsor::testing;
using namespace std::chrono_literals;

namespace {

class SlotOwnerTest : public ServiceTest {
protected:
    static std::string sync_entry(std::uint16_t position, const Bytes& tpl) {
        return R"({"position":)" + std::to_string(position) + R"(,"template":")" + base64::encode(tpl) +
               R"("})";
    }
};

// The start-up upload of an empty cabinet is planned slot by slot. While it runs, the last
// person it planned for is deleted and bob enrolls into the slot that freed: the upload must
// leave bob's finger in it.
TEST_F(SlotOwnerTest, QueuedUploadNeverOverwritesASlotThatChangedOwner) {
    create_dbs();
    for (int i = 1; i <= 12; ++i) {
        const std::string user = "p" + std::string(i < 10 ? "0" : "") + std::to_string(i);
        share(user, user + "-finger");
    }
    couch().put_doc(env_["TAMSOR_USERS_DB"], "bob", json::Json{{"name", "bob"}});
    // Slow writes: the upload of twelve lasts seconds, the requests below go between two writes.
    module_.on_command([](sim::ModuleSim&, const sim::ReceivedCommand& c) {
        if (c.code == static_cast<std::uint16_t>(protocol::Command::SetTemplate))
            std::this_thread::sleep_for(250ms);
    });
    ServiceProcess service(env_);
    ASSERT_TRUE(service.wait_line("startup reconcile: audit complete, uploads queued")) << service.output();
    TestClient controller(broker_.port());
    controller.subscribe("/tamsor/v2/reply/+");

    // p12 was planned for slot 11, the last of the upload.
    EXPECT_EQ(request(controller, "del", R"({"command":"delete_by_user","user_id":"p12"})"),
              R"({"ok":true,"result":{"kind":"ok"}})");
    module_.set_cooperative("bob-finger");
    EXPECT_EQ(request(controller, "bob", R"({"command":"enroll_user","user_id":"bob"})", 30s),
              R"({"ok":true,"result":{"kind":"enrolled_at","position":11}})")
        << service.output();
    module_.set_cooperative(std::nullopt);

    auto finished = service.wait_line("sync: upload finished with failures", 30s);
    ASSERT_TRUE(finished) << service.output();
    EXPECT_NE(finished->find("failed=[11]"), std::string::npos) << *finished;
    auto changed = service.wait_line("sync: slot changed owner while queued", 5s);
    ASSERT_TRUE(changed) << service.output();
    EXPECT_NE(changed->find("position=11 planned=p12 owner=bob"), std::string::npos) << *changed;
    EXPECT_EQ(module_.slot(11), sim::ModuleSim::template_for("bob-finger"));
    EXPECT_EQ(module_.slot(10), sim::ModuleSim::template_for("p11-finger"));

    // p12's finger is nobody's now; bob's is bob's.
    module_.press("p12-finger");
    EXPECT_EQ(request(controller, "id", R"({"command":"identify_once"})"),
              R"({"ok":true,"result":{"kind":"unidentified"}})");
    module_.lift();
    settle();
    service.interrupt();
    EXPECT_EQ(service.wait_exit(), 0);
}

// bob holds slot 0. An upload without owners may put bob's own template back, never another.
TEST_F(SlotOwnerTest, OwnerlessUploadPutsOnlyTheOwnersOwnTemplateIntoAnOwnedSlot) {
    create_dbs();
    share("bob", "bob-finger");
    const Bytes bob = sim::ModuleSim::template_for("bob-finger");
    const Bytes alice = sim::ModuleSim::template_for("alice-finger");
    couch().put_doc(env_["TAMSOR_COUCHDB_DB"], "bob",
                    json::Json{{"rut", "bob"}, {"n", 0}, {"type", "enrollment"}});
    module_.set_slot(0, bob);
    ServiceProcess service(env_);
    ASSERT_TRUE(service.wait_line("startup reconcile: audit complete")) << service.output();
    TestClient controller(broker_.port());
    controller.subscribe("/tamsor/v2/reply/+");

    EXPECT_EQ(request(controller, "alice",
                      R"({"command":"sync_templates","entries":[)" + sync_entry(0, alice) + "]}"),
              R"({"ok":true,"result":{"kind":"sync_complete","total":1,"failed":[0]}})");
    EXPECT_EQ(module_.slot(0), bob);
    auto refused = service.wait_line("sync: slot belongs to someone else", 5s);
    ASSERT_TRUE(refused) << service.output();
    EXPECT_NE(refused->find("owner=bob"), std::string::npos) << *refused;

    // A module that lost bob's template takes it back from the same kind of upload.
    module_.clear_slot(0);
    EXPECT_EQ(request(controller, "bob",
                      R"({"command":"sync_templates","entries":[)" + sync_entry(0, bob) + "]}"),
              R"({"ok":true,"result":{"kind":"sync_complete","total":1,"failed":[]}})");
    EXPECT_EQ(module_.slot(0), bob);

    module_.press("alice-finger");
    EXPECT_NE(request(controller, "verify", R"({"command":"verify_user","user_id":"bob"})")
                  .find(R"("code":"verify-failed")"),
              std::string::npos);
    module_.lift();
    settle();
    service.interrupt();
    EXPECT_EQ(service.wait_exit(), 0);
}

// A template of the wrong size is refused where it enters, and the module goes on answering.
TEST_F(SlotOwnerTest, TemplateOfTheWrongSizeNeverReachesTheModule) {
    ServiceProcess service(env_);
    ASSERT_TRUE(service.wait_line("subscribed to legacy + v2 topics")) << service.output();
    TestClient controller(broker_.port());
    controller.subscribe("/tamsor/v2/reply/+");
    module_.clear_received();
    for (std::size_t size : {std::size_t{10}, std::size_t{600}}) {
        const std::string id = "s" + std::to_string(size);
        EXPECT_EQ(request(controller, id,
                          R"({"command":"sync_templates","entries":[)" + sync_entry(5, Bytes(size, 1)) + "]}"),
                  R"({"ok":false,"error":{"code":"invalid-request","message":"unknown command or malformed payload: sync entry at slot 5: template is )" +
                      std::to_string(size) + R"( bytes, a template is 498 bytes"}})");
    }
    EXPECT_EQ(request(controller, "ping", R"({"command":"ping"})"), R"({"ok":true,"result":{"kind":"pong"}})");
    EXPECT_EQ(module_.count(protocol::Command::SetTemplate), 0u);
    EXPECT_EQ(module_.stray_bytes(), 0u);
    settle();
    service.interrupt();
    EXPECT_EQ(service.wait_exit(), 0);
}

}  // namespace
