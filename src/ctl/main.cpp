// zelvo-tamsor-ctl: the operator's command line for the service, over the service's v2 API.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "app/config.hpp"
#include "common/log.hpp"
#include "ctl/commands.hpp"
#include "ctl/env_file.hpp"

namespace asio = boost::asio;
using namespace tamsor;
using ctl::Exit;

namespace {

// Set at build time; used unless --env-file is given.
constexpr const char* kDefaultEnvFile = TAMSOR_DEFAULT_ENV_FILE;

// The settings file fills in what the environment leaves unset: a variable given on the
// command line wins over the file. The default file is skipped when it cannot be read (it is
// the service's, readable by root and the service's group only).
std::expected<void, std::string> load_env_file(const std::string& path, bool explicit_path) {
    std::ifstream in(path);
    if (!in) {
        // An unreadable default file is skipped without a word; only a path the operator named is
        // an error, with errno's text.
        if (!explicit_path) return {};
        return std::unexpected(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
    }
    std::stringstream text;
    text << in.rdbuf();
    auto assignments = ctl::parse_env_file(text.str());
    if (!assignments) return std::unexpected(fmt::format("{}: {}", path, assignments.error()));
    // setenv's last argument 0 leaves a variable already in the environment as it is, so the
    // command line's variables win over the file.
    for (const auto& a : *assignments) ::setenv(a.name.c_str(), a.value.c_str(), 0);
    return {};
}

// The usage of the subcommand that was being read when the command line went wrong.
std::string usage_of(const CLI::App* app, const CLI::Error& e) {
    // Follows the first parsed subcommand down each level to the deepest one, so the help shown is
    // that subcommand's; with none parsed it is the tool's own.
    const CLI::App* deepest = app;
    for (;;) {
        auto parsed = deepest->get_subcommands();
        if (parsed.empty()) break;
        deepest = parsed.front();
    }
    return fmt::format("zelvo-tamsor-ctl: {}\n\n{}", e.what(), deepest->help());
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Drives the zelvo-tamsor fingerprint service over MQTT (its v2 requests).\n"
        "Exit status: 0 success, 1 error reply or failed work, 2 usage, 3 no reply (service or "
        "broker away).",
        "zelvo-tamsor-ctl"};
    app.require_subcommand(1);
    app.failure_message(usage_of);
    // Seconds, allowed from 0.1 to 86400; turned into milliseconds once the settings are read.
    double timeout_s = 10;
    std::string env_file = kDefaultEnvFile;
    app.add_option("--timeout", timeout_s, "Seconds to wait for a reply while the service is silent")
        ->check(CLI::Range(0.1, 86400.0))
        ->capture_default_str();
    auto* env_option = app.add_option("--env-file", env_file,
                                      "Settings file to read TAMSOR_MQTT_* and TAMSOR_COUCHDB_* from "
                                      "(variables already set win)")
                           ->capture_default_str();

    // Set by the subcommand that was chosen; run once the settings are read.
    std::function<asio::awaitable<Exit>(ctl::Session&)> job;
    // Set when delete's confirmation is refused, so that main exits with its status before reading
    // any settings or reaching the broker.
    std::optional<Exit> refused;

    bool raw_json = false;
    // The callbacks run inside app.parse and only store `job`; references such as raw_json are
    // read later, when `job` runs, and these locals outlive that.
    app.add_subcommand("status", "The service's state: module, CouchDB, sync, session")
        ->callback([&] { job = [&](ctl::Session& s) { return ctl::run_status(s, raw_json); }; })
        ->add_flag("--json", raw_json, "Print the raw reply");
    app.add_subcommand("ping", "Asks the service (and the module) whether it answers")
        ->callback([&] { job = [](ctl::Session& s) { return ctl::run_simple(s, "ping"); }; });
    app.add_subcommand("count", "Number of templates on the module")
        ->callback([&] { job = [](ctl::Session& s) { return ctl::run_simple(s, "enroll_count"); }; });
    app.add_subcommand("free-slot", "The lowest slot nobody owns (\"none\" when full)")
        ->callback([&] { job = [](ctl::Session& s) { return ctl::run_simple(s, "find_free_slot"); }; });

    std::string led_state;
    auto* led = app.add_subcommand("led", "Switches the sensor's light");
    led->add_option("STATE", led_state, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
    led->callback([&] { job = [&](ctl::Session& s) { return ctl::run_led(s, led_state == "on"); }; });

    unsigned level = 0;
    auto* security = app.add_subcommand("security-level", "Sets the module's matching level");
    // The check lets 0 to 255 through and the level is sent as given, so the module decides what
    // it accepts.
    security->add_option("N", level, "Level (the module accepts 1 to 5)")->required()->check(CLI::Range(0, 255));
    security->callback([&] { job = [&](ctl::Session& s) { return ctl::run_security_level(s, level); }; });

    // Shared by identify, verify and verify-badge; only the chosen subcommand's option can set it.
    std::optional<unsigned> match_level;
    auto add_level = [&](CLI::App* command) {
        command->add_option("--level", match_level, "Security level for this match only")
            ->check(CLI::Range(0, 255));
    };
    auto* identify = app.add_subcommand("identify", "Waits for a finger and says whose it is");
    add_level(identify);
    identify->callback([&] { job = [&](ctl::Session& s) { return ctl::run_identify(s, match_level); }; });

    // Shared by several subcommands for the same reason: only one subcommand is parsed per run.
    std::string user, badge, contract;
    // Adds security_level only when --level was given.
    auto with_level = [&](json::OrderedJson command) {
        if (match_level) command["security_level"] = *match_level;
        return command;
    };
    auto* verify = app.add_subcommand("verify", "Waits for a finger and checks that it is USER's");
    verify->add_option("USER", user, "User id")->required();
    add_level(verify);
    verify->callback([&] {
        job = [&](ctl::Session& s) {
            return ctl::run_verify(s, with_level(ctl::request("verify_user", "user_id", user)));
        };
    });
    auto* verify_badge = app.add_subcommand("verify-badge", "Checks a finger against a badge's owner");
    verify_badge->add_option("BADGE", badge, "Badge")->required();
    verify_badge->add_option("CONTRACT", contract, "Contract")->required();
    add_level(verify_badge);
    verify_badge->callback([&] {
        job = [&](ctl::Session& s) {
            return ctl::run_verify(
                s, with_level(ctl::request("verify_by_badge", "badge", badge, "contract", contract)));
        };
    });

    auto* enroll = app.add_subcommand("enroll", "Enrolls USER's finger, guiding them step by step");
    enroll->add_option("USER", user, "User id")->required();
    enroll->callback([&] {
        job = [&](ctl::Session& s) {
            return ctl::run_enroll(s, ctl::request("enroll_user", "user_id", user), user);
        };
    });
    auto* enroll_badge = app.add_subcommand("enroll-badge", "Enrolls the finger of a badge's owner");
    enroll_badge->add_option("BADGE", badge, "Badge")->required();
    enroll_badge->add_option("CONTRACT", contract, "Contract")->required();
    enroll_badge->callback([&] {
        job = [&](ctl::Session& s) {
            return ctl::run_enroll(
                s, ctl::request("enroll_by_badge", "badge", badge, "contract", contract),
                "badge " + badge);
        };
    });

    std::optional<unsigned> position;
    bool all = false, yes = false;
    auto* del = app.add_subcommand("delete", "Deletes a slot, a user's template or everything");
    auto* del_position = del->add_option("POSITION", position, "Slot")->check(CLI::Range(0, 2999));
    auto* del_user = del->add_option("--user", user, "Delete USER's template and mapping");
    auto* del_all = del->add_flag("--all", all, "Delete every template and every mapping");
    // POSITION, --user and --all exclude one another; the callback rejects giving none of them.
    del_position->excludes(del_user)->excludes(del_all);
    del_user->excludes(del_all);
    del->add_flag("--yes", yes, "Do not ask for confirmation");
    del->callback([&] {
        json::OrderedJson command;
        std::string what;
        if (position) {
            command = ctl::request("delete_by_position", "position", *position);
            what = fmt::format("slot {}", *position);
        } else if (!del_user->empty()) {
            command = ctl::request("delete_by_user", "user_id", user);
            what = "the template and mapping of " + user;
        } else if (all) {
            command = ctl::request("delete_all");
            what = "every template and every mapping";
        } else {
            // Thrown from within app.parse, so it reaches the ParseError handler below and ends
            // with the usage status 2.
            throw CLI::ValidationError("delete", "give a POSITION, --user USER or --all");
        }
        // Asked during parsing, before any settings are read or the broker is reached; without a
        // terminal on standard input there is no one to ask, hence --yes.
        if (!yes) {
            if (!::isatty(STDIN_FILENO)) {
                fmt::print(stderr, "zelvo-tamsor-ctl: delete needs --yes when standard input is not a terminal\n");
                refused = Exit::Usage;
                return;
            }
            if (!ctl::confirm(fmt::format("Delete {}?", what))) {
                fmt::print(stderr, "zelvo-tamsor-ctl: nothing deleted\n");
                refused = Exit::Usage;
                return;
            }
        }
        // Captured by value: `command` and `what` are locals of this callback, which has returned
        // by the time `job` runs.
        job = [command, what](ctl::Session& s) { return ctl::run_delete(s, command, what); };
    });

    app.add_subcommand("reconcile", "Audits the module against CouchDB, with progress")
        ->callback([&] { job = [](ctl::Session& s) { return ctl::run_sync(s, "reconcile"); }; });
    app.add_subcommand("sync-from-storage", "Loads shared templates that have no slot yet, with progress")
        ->callback([&] { job = [](ctl::Session& s) { return ctl::run_sync(s, "sync_from_storage"); }; });

    std::string dir;
    bool force = false, dry_run = false;
    auto* backup = app.add_subcommand("backup", "Saves every template on the module into DIR");
    backup->add_option("DIR", dir, "Folder (created when missing)")->required();
    backup->add_flag("--force", force, "Replace a backup already in DIR");
    backup->callback([&] { job = [&](ctl::Session& s) { return ctl::run_backup(s, dir, force); }; });
    auto* restore = app.add_subcommand("restore", "Writes a backup's templates back and checks them");
    restore->add_option("DIR", dir, "Folder of a backup")->required()->check(CLI::ExistingDirectory);
    restore->add_flag("--dry-run", dry_run, "Only show what would change");
    restore->callback([&] { job = [&](ctl::Session& s) { return ctl::run_restore(s, dir, dry_run); }; });

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // `app.exit` prints the help or the error; it returns 0 only for requests such as --help,
        // and every other parse error becomes 2.
        int code = app.exit(e);
        return code == 0 ? 0 : static_cast<int>(Exit::Usage);
    }
    if (refused) return static_cast<int>(*refused);

    // Read after parsing so that --env-file's value is known; count() tells a path given by the
    // operator from the default.
    if (auto loaded = load_env_file(env_file, env_option->count() > 0); !loaded) {
        fmt::print(stderr, "zelvo-tamsor-ctl: {}\n", loaded.error());
        return static_cast<int>(Exit::Usage);
    }
    // Reads the broker's settings from the environment, which the file has filled in just above.
    auto broker = app::read_broker_settings();
    if (!broker) {
        fmt::print(stderr, "zelvo-tamsor-ctl: {}\n", broker.error());
        return static_cast<int>(Exit::Usage);
    }
    // The MQTT client's log lines are written for the service's journal; the tool says what
    // went wrong in its own words.
    log::init(log::Filter::parse("off").value(), false, log::Destination::Stream);

    ctl::Settings settings;
    settings.broker = std::move(*broker);
    settings.couchdb_url = app::text_with_default("TAMSOR_COUCHDB_URL", app::DEFAULT_COUCHDB_URL);
    settings.couchdb_db = app::text_with_default("TAMSOR_COUCHDB_DB", "tamsors");
    // Truncated to whole milliseconds: 0.1 s gives 100 ms, 2.5 s gives 2500 ms.
    settings.timeout = std::chrono::milliseconds(static_cast<long long>(timeout_s * 1000));
    settings.terminal_out = ::isatty(STDOUT_FILENO);

    // One thread runs everything, so the coroutine and the client's work never run in parallel.
    asio::io_context io(1);
    Exit result = Exit::Failed;
    ctl::Session session(io.get_executor(), std::move(settings));
    // The completion handler rethrows an exception that escaped the coroutine, so it leaves io.run
    // instead of being lost.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        result = co_await job(session);
        co_await session.close();
        // The client's own waits (its connection's event loop) would keep the loop running.
        io.stop();
    }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    // Returns once the coroutine has stopped the loop, with `result` set by the job.
    io.run();
    return static_cast<int>(result);
}
