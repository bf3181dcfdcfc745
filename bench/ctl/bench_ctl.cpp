// zelvo-tamsor-ctl against the real service, each on a broker as Debian installs it (Nagle's
// algorithm on for its connections) and on one tuned for request/reply (`set_tcp_nodelay`),
// with the module simulator at 115200 baud (wire time emulated) and pouchdb-server:
//
// - the tool's whole `ping` process (start, connect, subscribe, one request, goodbye), mean of
//   20 runs after two to warm up, on each broker;
// - a backup of one template in slot 2999 on each broker: 2999 empty slots read and one
//   template, next to that wire time;
// - on the broker as installed: a backup of 3000 templates, then their restore into the emptied
//   module (upload, then every slot read back), each next to its wire time.
//
// Figures only; nothing is asserted. A summary with the ratios and their goals closes the run.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "ctl/ctl_run.hpp"
#include "module_sim.hpp"
#include "mqtt/mosquitto_fixture.hpp"
#include "protocol/data_packet.hpp"
#include "protocol/packet.hpp"
#include "service/service_process.hpp"
#include "support/pouchdb_server.hpp"

using namespace tamsor;
using namespace std::chrono_literals;
using testing::BrokerOptions;
using testing::CtlRun;
using testing::MosquittoBroker;
using testing::ServiceProcess;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kBaud = 115200;
constexpr double kWireBytesPerSecond = kBaud / 10.0;  // 8N1: ten bits a byte
constexpr int kPings = 20;
constexpr std::uint16_t kSlots = 3000;

// Wire time of the module's exchanges for each step, from the packets' sizes.
const double kTemplateBytes = static_cast<double>(sim::ModuleSim::template_for("x").size());
const double kEmptyRead = 2.0 * protocol::PACKET_LEN;  // GetTemplate and its NACK
const double kTemplateRead = kEmptyRead + protocol::DATA_FRAME_OVERHEAD + kTemplateBytes;
const double kUpload = kTemplateRead + protocol::PACKET_LEN;  // SetTemplate, ACK, data, ACK

double wire_seconds(double bytes) { return bytes / kWireBytesPerSecond; }
double seconds(std::chrono::milliseconds d) { return static_cast<double>(d.count()) / 1000.0; }

// The service on its own broker and simulated module, with databases of its own.
struct Rig {
    explicit Rig(bool as_installed)
        : broker(BrokerOptions{.as_installed = as_installed}),
          module(sim::SimOptions{.wire_baud = kBaud}) {
        auto& couch = test::PouchDbServer::shared();
        if (!couch.error().empty()) throw std::runtime_error(couch.error());
        dir = fs::temp_directory_path() /
              ("tamsor-bench-ctl-" + std::to_string(::getpid()) + (as_installed ? "-installed" : "-tuned"));
        fs::remove_all(dir);
        fs::create_directories(dir);
        env = {
            {"TAMSOR_SERIAL_PORT", module.path()},
            {"TAMSOR_SERIAL_BAUD", std::to_string(kBaud)},
            {"TAMSOR_COUCHDB_URL", couch.base_url()},
            {"TAMSOR_COUCHDB_DB", couch.unique_db("bench_ctl_tamsors")},
            {"TAMSOR_TEMPLATES_DB", couch.unique_db("bench_ctl_templates")},
            {"TAMSOR_USERS_DB", couch.unique_db("bench_ctl_users")},
            {"TAMSOR_MQTT_HOST", "127.0.0.1"},
            {"TAMSOR_MQTT_PORT", std::to_string(broker.port())},
            {"TAMSOR_CONTRACT_CACHE", (dir / "contract.json").string()},
            // The module's templates have no owner here: the start-up audit would remove them.
            {"TAMSOR_RECONCILE_ON_STARTUP", "false"},
        };
        for (const char* db : {"TAMSOR_COUCHDB_DB", "TAMSOR_TEMPLATES_DB", "TAMSOR_USERS_DB"})
            couch.create_db(env[db]);
        service.emplace(env);
        if (!service->wait_line("subscribed to legacy + v2 topics", 60s))
            throw std::runtime_error("the service did not start:\n" + service->output());
    }
    ~Rig() {
        service.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    CtlRun ctl(const std::vector<std::string>& args) {
        auto run = testing::run_ctl(args, env, dir, 1800s);
        if (run.status != 0) throw std::runtime_error("zelvo-tamsor-ctl failed:\n" + testing::show(run));
        return run;
    }

    // Mean wall time of the tool's whole `ping`, in milliseconds.
    double ping_ms() {
        for (int i = 0; i < 2; ++i) ctl({"ping"});
        double total = 0;
        for (int i = 0; i < kPings; ++i) total += static_cast<double>(ctl({"ping"}).took.count());
        return total / kPings;
    }

    // Seconds of a backup into a new folder.
    double backup_s(const std::string& name) { return seconds(ctl({"backup", (dir / name).string()}).took); }

    MosquittoBroker broker;
    sim::ModuleSim module;
    fs::path dir;
    std::map<std::string, std::string> env;
    std::optional<ServiceProcess> service;
};

struct Figures {
    double ping_ms = 0;
    double last_slot_backup_s = 0;
};

Figures measure_both_ways(bool as_installed) {
    Rig rig(as_installed);
    rig.module.set_slot(kSlots - 1, sim::ModuleSim::template_for("last"));
    Figures f;
    f.ping_ms = rig.ping_ms();
    f.last_slot_backup_s = rig.backup_s("last-slot");
    std::printf("%-22s ping %.1f ms, backup of slot 2999 %.2f s\n",
                as_installed ? "broker as installed:" : "broker tuned:", f.ping_ms, f.last_slot_backup_s);
    std::fflush(stdout);
    return f;
}

}  // namespace

int main() {
    std::printf("zelvo-tamsor-ctl against the service, simulator at %u baud (wire time emulated)\n", kBaud);
    std::fflush(stdout);
    const Figures tuned = measure_both_ways(false);
    const Figures installed = measure_both_ways(true);

    double full_backup_s = 0, restore_s = 0;
    {
        Rig rig(true);
        for (std::uint16_t slot = 0; slot < kSlots; ++slot)
            rig.module.set_slot(slot, sim::ModuleSim::template_for("finger-" + std::to_string(slot)));
        full_backup_s = rig.backup_s("full");
        std::printf("broker as installed:   backup of %u templates %.1f s\n", kSlots, full_backup_s);
        std::fflush(stdout);
        for (std::uint16_t slot = 0; slot < kSlots; ++slot) rig.module.clear_slot(slot);
        restore_s = seconds(rig.ctl({"restore", (rig.dir / "full").string()}).took);
        std::printf("broker as installed:   restore of %u templates %.1f s\n", kSlots, restore_s);
        if (rig.module.occupied().size() != kSlots)
            std::printf("warning: %zu slots occupied after the restore\n", rig.module.occupied().size());
    }

    const double last_slot_floor = wire_seconds((kSlots - 1) * kEmptyRead + kTemplateRead);
    const double backup_floor = wire_seconds(kSlots * kTemplateRead);
    const double restore_floor = wire_seconds(kSlots * (kUpload + kTemplateRead));
    std::printf("\n%-58s %10s %10s %8s %8s\n", "figure", "measured", "floor", "ratio", "goal");
    std::printf("%-58s %8.1f ms %8.1f ms %8.2fx %8s\n", "ctl ping process, as installed / tuned",
                installed.ping_ms, tuned.ping_ms, installed.ping_ms / tuned.ping_ms, "<= 1.2x");
    std::printf("%-58s %9.2f s %9.2f s %8.2fx %8s\n", "backup, one template in slot 2999, tuned",
                tuned.last_slot_backup_s, last_slot_floor, tuned.last_slot_backup_s / last_slot_floor, "");
    std::printf("%-58s %9.2f s %9.2f s %8.2fx %8s\n", "backup, one template in slot 2999, as installed",
                installed.last_slot_backup_s, last_slot_floor, installed.last_slot_backup_s / last_slot_floor,
                "<= 1.2x");
    std::printf("%-58s %9.1f s %9.1f s %8.2fx %8s\n", "backup of 3000 templates, as installed", full_backup_s,
                backup_floor, full_backup_s / backup_floor, "<= 1.05x");
    std::printf("%-58s %9.1f s %9.1f s %8.2fx %8s\n", "restore of 3000 (upload + read-back), as installed",
                restore_s, restore_floor, restore_s / restore_floor, "<= 1.05x");
    return 0;
}
