// A small fleet: two sites, each with its own CouchDB-compatible server, joined by continuous
// replication of the template and users databases; two boards at site A, one at site B, each
// with its own service, broker, module and enrollment database. A person enrolled at one board
// is admitted at every other within seconds; enrolled again at another board with another finger,
// the new finger replaces the old one on every module; deleted and disabled, nowhere.
#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "common/json.hpp"
#include "service/service_fixture.hpp"

using namespace tamsor;
using namespace tamsor::testing;
using namespace std::chrono_literals;
namespace http = boost::beast::http;

namespace {

constexpr auto kPropagation = 15s;  // the fleet's promise: enrolled here, admitted there
const std::string kFinger = "grace-right-index";
const std::string kOtherFinger = "grace-left-index";

struct Board {
    Board(std::string n, test::PouchDbServer* s) : name(std::move(n)), site(s) {}
    std::string name;
    test::PouchDbServer* site;
    MosquittoBroker broker;
    sim::ModuleSim module;
    std::string enrollments;
    std::unique_ptr<ServiceProcess> service;
    std::unique_ptr<TestClient> controller;
    int requests = 0;

    // A v2 request and its reply's result (or error) as JSON; nothing within `timeout`.
    std::optional<json::Json> ask(const std::string& payload, std::chrono::milliseconds timeout = 10s,
                                  const std::function<void()>& meanwhile = {}) {
        const std::string id = name + "-" + std::to_string(++requests);
        const std::string reply = "/tamsor/v2/reply/" + id;
        controller->publish("/tamsor/v2/request/" + id, payload);
        if (meanwhile) meanwhile();
        if (!controller->wait_for_topic(reply, timeout)) return std::nullopt;
        for (auto& m : controller->messages())
            if (m.topic == reply) return json::Json::parse(m.payload);
        return std::nullopt;
    }

    // Whose finger the board takes it for: the user id, "" for nobody, nothing without a reply.
    std::optional<std::string> identify(const std::string& finger) {
        auto reply = ask(R"({"command":"identify_once"})", 20s, [&] {
            std::this_thread::sleep_for(300ms);
            module.press(finger);
        });
        module.lift();
        if (!reply || !(*reply)["ok"].get<bool>()) return std::nullopt;
        const auto& result = (*reply)["result"];
        return result["kind"] == "identified" ? result["user_id"].get<std::string>() : std::string();
    }
};

void replicate(test::PouchDbServer& from, test::PouchDbServer& to, const std::string& db) {
    json::Json body{{"source", from.base_url() + "/" + db},
                    {"target", to.base_url() + "/" + db},
                    {"continuous", true}};
    auto r = from.call(http::verb::post, "/_replicate", body.dump());
    ASSERT_LT(r.status, 300u) << r.body;
}

TEST(Fleet, APersonEnrolledAtOneBoardIsAdmittedAtEveryOtherAndThenNowhere) {
    auto& site_a = test::PouchDbServer::shared();
    auto& site_b = test::PouchDbServer::persistent();
    ASSERT_TRUE(site_a.error().empty()) << site_a.error();
    ASSERT_TRUE(site_b.error().empty()) << site_b.error();
    const std::string templates = site_a.unique_db("fleet_templates");
    const std::string users = site_a.unique_db("fleet_users");
    for (auto* site : {&site_a, &site_b}) {
        site->create_db(templates);
        site->create_db(users);
    }
    for (const auto& db : {templates, users}) {
        replicate(site_a, site_b, db);
        replicate(site_b, site_a, db);
    }
    site_a.put_doc(users, "grace", json::Json{{"name", "Grace"}});

    const auto scratch = std::filesystem::temp_directory_path() / ("tamsor-fleet-" + std::to_string(::getpid()));
    std::deque<Board> boards;
    boards.emplace_back("a1", &site_a);
    boards.emplace_back("a2", &site_a);
    boards.emplace_back("b1", &site_b);
    for (auto& b : boards) {
        b.enrollments = b.site->unique_db("fleet_tamsors_" + b.name);
        std::map<std::string, std::string> env{
            {"TAMSOR_SERIAL_PORT", b.module.path()},
            {"TAMSOR_SERIAL_BAUD", "115200"},
            {"TAMSOR_COUCHDB_URL", b.site->base_url()},
            {"TAMSOR_COUCHDB_DB", b.enrollments},
            {"TAMSOR_TEMPLATES_DB", templates},
            {"TAMSOR_USERS_DB", users},
            {"TAMSOR_MQTT_HOST", "127.0.0.1"},
            {"TAMSOR_MQTT_PORT", std::to_string(b.broker.port())},
            {"TAMSOR_CONTRACT_CACHE", (scratch / b.name / "contract.json").string()},
            {"SPDLOG_LEVEL", "zelvo_tamsor=info,tamsor=info"},
        };
        b.service = std::make_unique<ServiceProcess>(env);
    }
    for (auto& b : boards) {
        ASSERT_TRUE(b.service->wait_line("startup reconcile: audit complete")) << b.name << b.service->output();
        b.controller = std::make_unique<TestClient>(b.broker.port(), "controller-" + b.name);
        b.controller->subscribe("/tamsor/v2/reply/+");
    }
    // grace's user document has reached site B.
    ASSERT_TRUE(eventually([&] { return site_b.get_doc(users, "grace").has_value(); }, 10s));

    auto& a1 = boards[0];
    a1.module.set_cooperative(kFinger);
    auto enrolled = a1.ask(R"({"command":"enroll_user","user_id":"grace"})", 30s);
    a1.module.set_cooperative(std::nullopt);
    ASSERT_TRUE(enrolled) << a1.service->output();
    ASSERT_EQ((*enrolled)["ok"], true) << enrolled->dump();
    const auto enrolled_at = std::chrono::steady_clock::now();

    // The other boards load her template from their site's store (site B's by replication).
    const auto tpl = sim::ModuleSim::template_for(kFinger);
    for (auto* b : {&boards[1], &boards[2]}) {
        SCOPED_TRACE(b->name);
        ASSERT_TRUE(eventually(
            [&] {
                auto slots = b->module.occupied();
                return std::any_of(slots.begin(), slots.end(),
                                   [&](auto s) { return b->module.slot(s) == tpl; });
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(
                kPropagation - (std::chrono::steady_clock::now() - enrolled_at))))
            << b->service->output();
        EXPECT_EQ(b->identify(kFinger), "grace") << b->service->output();
    }
    EXPECT_EQ(a1.identify(kFinger), "grace");

    // She enrolls again at a2 with another finger: a1 (where she enrolled, its mapping keeps no
    // copy) and b1 (loaded from the store, with a copy) put the new template into her slot.
    auto& a2 = boards[1];
    a2.module.set_cooperative(kOtherFinger);
    auto again = a2.ask(R"({"command":"enroll_user","user_id":"grace"})", 30s);
    a2.module.set_cooperative(std::nullopt);
    ASSERT_TRUE(again && (*again)["ok"] == true) << (again ? again->dump() : a2.service->output());
    const auto reenrolled_at = std::chrono::steady_clock::now();
    const auto other = sim::ModuleSim::template_for(kOtherFinger);
    for (auto* b : {&boards[0], &boards[2]}) {
        SCOPED_TRACE(b->name);
        ASSERT_TRUE(eventually(
            [&] {
                auto slots = b->module.occupied();
                return slots.size() == 1 && b->module.slot(slots[0]) == other;
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(
                kPropagation - (std::chrono::steady_clock::now() - reenrolled_at))))
            << b->service->output();
        EXPECT_EQ(b->identify(kOtherFinger), "grace") << b->service->output();
        EXPECT_EQ(b->identify(kFinger), "") << b->service->output();
    }

    // Deleted at a board, disabled in the users database: no board admits her any more.
    auto deleted = a1.ask(R"({"command":"delete_by_user","user_id":"grace"})");
    ASSERT_TRUE(deleted && (*deleted)["ok"] == true) << (deleted ? deleted->dump() : "no reply");
    auto grace = site_a.get_doc(users, "grace");
    ASSERT_TRUE(grace);
    (*grace)["enabled"] = false;
    site_a.put_doc(users, "grace", *grace);
    ASSERT_TRUE(eventually(
        [&] {
            auto doc = site_b.get_doc(users, "grace");
            return doc && doc->value("enabled", true) == false;
        },
        10s));
    for (auto& b : boards) EXPECT_EQ(b.identify(kOtherFinger), "") << b.name << b.service->output();

    for (auto& b : boards) {
        b.service->interrupt();
        EXPECT_EQ(b.service->wait_exit(), 0) << b.name;
    }
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
}

}  // namespace
