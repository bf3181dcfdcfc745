// Discovery and negotiation against simulated modules on ptys, with candidate folders of links.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>

#include "common/log.hpp"
#include "detect/detect.hpp"
#include "module_sim.hpp"

using namespace tamsor;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using protocol::Command;

namespace {

// Runs one coroutine on a fresh io_context until it ends and returns its value. The future
// rethrows anything the coroutine threw.
template <class T>
T run(asio::awaitable<T> a) {
    asio::io_context io;
    auto f = asio::co_spawn(io, std::move(a), asio::use_future);
    io.run();
    return f.get();
}

// Two scratch folders standing for /dev/serial/by-id and /dev.
class Dirs {
public:
    // The pid plus a per-process counter keep each root unique, both across test processes running
    // at once and across several Dirs in one process.
    Dirs() {
        root_ = fs::temp_directory_path() / ("tamsor-detect-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(counter_++));
        fs::create_directories(root_ / "by-id");
        fs::create_directories(root_ / "dev");
    }
    // The error_code overload keeps the destructor from throwing when removal fails.
    ~Dirs() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    std::string by_id_link(const std::string& name, const std::string& target) {
        fs::create_symlink(target, root_ / "by-id" / name);
        return (root_ / "by-id" / name).string();
    }
    std::string dev_link(const std::string& name, const std::string& target) {
        fs::create_symlink(target, root_ / "dev" / name);
        return (root_ / "dev" / name).string();
    }
    // The by-id folder is passed with a trailing slash and the dev folder without one, so expected
    // device paths below are built as dev + "/name".
    detect::CandidateDirs dirs() const {
        return detect::CandidateDirs((root_ / "by-id").string() + "/", (root_ / "dev").string());
    }

private:
    static inline int counter_ = 0;
    fs::path root_;
};

// Number of captured log lines whose message matches.
std::size_t count(const log::Capture& c, std::string_view message) { return c.find(message).size(); }

}  // namespace

// The by-id link must come first. Of the dev links, only ttyUSB0 and the digitless ttyACM are
// listed; ttyS0 and the name that is not UTF-8 are left out. The order of dev entries is not
// pinned, so they are sorted before comparing.
TEST(Detect, ListsByIdFirstThenMatchingDeviceNames) {
    Dirs d;
    auto by_id = d.by_id_link("usb-Module_1234-if00", "/dev/null");
    d.dev_link("ttyUSB0", "/dev/null");
    d.dev_link("ttyS0", "/dev/null");
    d.dev_link("ttyACM", "/dev/null");
    d.dev_link("tty\xff" "USB1", "/dev/null");  // not UTF-8
    auto list = detect::list_candidates(d.dirs());
    ASSERT_GE(list.size(), 3u);
    EXPECT_EQ(list[0], by_id);
    std::vector<std::string> dev(list.begin() + 1, list.end());
    std::sort(dev.begin(), dev.end());
    EXPECT_EQ(dev, (std::vector<std::string>{d.dirs().dev + "/ttyACM", d.dirs().dev + "/ttyUSB0"}));

    // Folders that do not exist give an empty list rather than an error.
    EXPECT_TRUE(detect::list_candidates(detect::CandidateDirs("/nonexistent/by-id/", "/nonexistent")).empty());
}

// With no candidate, the call fails before logging any probe.
TEST(Detect, NoCandidateFailsWithoutProbing) {
    Dirs d;
    log::Capture c;
    auto r = run(detect::decide_serial(std::nullopt, std::nullopt, d.dirs()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no serial device found in any candidate location");
    EXPECT_FALSE(c.contains("probing serial devices"));
}

// A pinned port and rate are returned as given, even for a path that does not exist, and no device
// is probed.
TEST(Detect, PinnedPortAndRateSkipEverything) {
    log::Capture c;
    auto r = run(detect::decide_serial("/dev/does-not-exist", 9600, {}));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (detect::SerialChoice{"/dev/does-not-exist", 9600}));
    EXPECT_TRUE(c.contains("using env-pinned serial config, skipping detection"));
    EXPECT_FALSE(c.contains("probing serial devices"));
}

// Detection finds the module at 9600 and switches it. The simulator's own rate afterwards proves
// the switch happened, and a single log line records both rates.
TEST(Detect, ModuleAt9600IsSwitchedTo115200) {
    sim::ModuleSim module({.current_baud = 9600});
    log::Capture c;
    auto r = run(detect::decide_serial(module.path(), std::nullopt, {}));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (detect::SerialChoice{module.path(), 115200}));
    EXPECT_EQ(module.current_baud(), 115200u);
    auto lines = c.find("baud negotiated");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].field("from"), "9600");
    EXPECT_EQ(lines[0].field("to"), "115200");
}

TEST(Detect, ModuleAt115200NeedsNoNegotiation) {
    sim::ModuleSim module({.current_baud = 115200});
    log::Capture c;
    auto r = run(detect::decide_serial(module.path(), std::nullopt, {}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->baud, 115200u);
    EXPECT_EQ(count(c, "no response"), 1u);  // 9600 first
    EXPECT_TRUE(c.contains("already at target baud — no negotiation needed"));
    // A module already at the target rate is sent no ChangeBaudrate.
    EXPECT_EQ(module.count(Command::ChangeBaudrate), 0u);
}

// 57600 is not among the probed rates, so there are two probes, both timing out. The error differs
// from the one for having no candidate at all.
TEST(Detect, ModuleAtAnotherRateIsNotFound) {
    sim::ModuleSim module({.current_baud = 57600});
    log::Capture c;
    auto r = run(detect::decide_serial(module.path(), std::nullopt, {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "candidates existed but none responded to Open at any supported baud");
    EXPECT_EQ(count(c, "probe"), 2u);
    EXPECT_EQ(count(c, "no response"), 2u);
    EXPECT_EQ(c.find("no response")[0].field("error"), "timed out waiting for response");
}

// A NACK to Open still shows a module is answering, so detection succeeds at that rate.
TEST(Detect, NackToOpenCountsAsFound) {
    sim::ModuleSim module({.current_baud = 115200});
    module.nack_next(Command::Open, 0x1003, 2);
    auto r = run(detect::auto_detect(module.path(), {}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->baud, 115200u);
}

// When the module refuses the switch, the warning carries the NACK's parameter. A re-probe then
// finds the module still at 9600, and that rate is kept.
TEST(Detect, RefusedSwitchStaysAtTheReprobedRate) {
    sim::ModuleSim module({.current_baud = 9600});
    module.nack_next(Command::ChangeBaudrate, 0x1002);
    log::Capture c;
    auto r = run(detect::decide_serial(module.path(), std::nullopt, {}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->baud, 9600u);
    auto warn = c.find("baud negotiation failed — re-probing to recover");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].field("error"), "reader NACKed ChangeBaudrate (parameter 0x1002)");
    auto stay = c.find("staying at re-probed baud after failed negotiation");
    ASSERT_EQ(stay.size(), 1u);
    EXPECT_EQ(stay[0].field("baud"), "9600");
}

TEST(Detect, SilentAfterTheSwitchKeepsTheDetectedRate) {
    sim::ModuleSim module({.current_baud = 9600});
    // Answers the ChangeBaudrate and then goes silent, so the re-probe finds nothing at any rate
    // and the rate detected earlier is kept.
    module.on_answer([&module](const sim::ReceivedCommand& cmd, protocol::ResponseCode, std::uint32_t) {
        if (cmd.code == static_cast<std::uint16_t>(Command::ChangeBaudrate)) module.set_silent(true);
    });
    log::Capture c;
    auto r = run(detect::decide_serial(module.path(), std::nullopt, {}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->baud, 9600u);
    auto warn = c.find("baud negotiation failed — re-probing to recover");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].field("error"),
              "reader did not answer at the new rate: timed out waiting for response");
    auto kept = c.find("no response at any rate after failed negotiation — keeping detected baud");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].field("baud"), "9600");
}

// Both links lead to the same simulator at 9600. With a rate override, the module is still probed
// and found, but no switch is sent and the configured 57600 is returned, with both rates logged.
TEST(Detect, RateOverrideUsesTheConfiguredRateOnTheDetectedPath) {
    sim::ModuleSim module({.current_baud = 9600});
    Dirs d;
    auto by_id = d.by_id_link("usb-Module-if00", module.path());
    d.dev_link("ttyUSB0", module.path());
    log::Capture c;
    auto r = run(detect::decide_serial(std::nullopt, 57600, d.dirs()));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (detect::SerialChoice{by_id, 57600}));  // the by-id path is probed first
    auto line = c.find("baud override provided; using env value");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field("env_baud"), "57600");
    EXPECT_EQ(line[0].field("detected_baud"), "9600");
    EXPECT_EQ(module.count(Command::ChangeBaudrate), 0u);
}

// A failed open keeps the system's message after a fixed prefix, and a path that is not UTF-8 is
// refused before opening. A stray byte from the module is a framing error naming its offset and
// the expected start code.
TEST(Detect, ProbeErrorsNameTheirCause) {
    auto missing = run(detect::probe("/dev/does-not-exist", 9600));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("open failed: ")) << missing.error().message();
    auto bad = run(detect::probe("/dev/\xff", 9600));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "path is not valid UTF-8");

    sim::ModuleSim module;
    module.send_garbage(Bytes{0x00});
    auto framing = run(detect::probe(module.path(), 9600));
    ASSERT_FALSE(framing);
    EXPECT_EQ(framing.error().message(),
              "bad response framing: bad start code at offset 0: expected 0x55, got 0x00");
}
