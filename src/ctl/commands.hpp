// What each subcommand of zelvo-tamsor-ctl does, over a lazily opened connection to the broker.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/config.hpp"
#include "common/json.hpp"
#include "ctl/client.hpp"

namespace tamsor::ctl {

// The exit status: what a script calling the tool can tell apart.
enum class Exit : int {
    Ok = 0,
    Failed = 1,   // the service answered with an error, or the work did not succeed
    Usage = 2,    // the command line (or a refused confirmation) asked for nothing to run
    NoReply = 3,  // no reply came: the service or the broker is away
};

struct Settings {
    app::BrokerSettings broker;
    std::string couchdb_url;  // credentials inside: never printed
    std::string couchdb_db;
    std::chrono::milliseconds timeout{10'000};
    bool terminal_out = false;  // standard output is a terminal: progress bars
};

inline void add_members(json::OrderedJson&) {}
template <class Value, class... Rest>
void add_members(json::OrderedJson& command, const char* name, const Value& value,
                 const Rest&... rest) {
    command[name] = value;
    add_members(command, rest...);
}
// {"command":NAME} with the members given as name, value, name, value, ... Built outside the
// coroutines: g++ 12 mishandles a braced list's backing array held across a co_await.
template <class... Members>
json::OrderedJson request(std::string_view name, const Members&... members) {
    json::OrderedJson command = json::OrderedJson::object();
    command["command"] = name;
    add_members(command, members...);
    return command;
}

// The readable summary of a `status` result.
std::string format_status(const json::Json& status);

class Session {
public:
    Session(boost::asio::any_io_executor executor, Settings settings);

    const Settings& settings() const { return settings_; }

    // The result of a successful reply. Anything else is printed on standard error and becomes
    // the exit status: an error reply Failed, no reply or no broker NoReply.
    boost::asio::awaitable<std::expected<json::Json, Exit>> call(
        json::OrderedJson command, EventHandler on_event = {},
        std::chrono::milliseconds patience = std::chrono::milliseconds(0));
    // The reply as it came, error replies included (only no reply is an exit status).
    boost::asio::awaitable<std::expected<Reply, Exit>> ask(
        json::OrderedJson command, EventHandler on_event = {},
        std::chrono::milliseconds patience = std::chrono::milliseconds(0));

    // `ask` in two steps, so that several requests can be in flight: `post` sends and gives the
    // handle `collect` takes the reply with (the exit statuses as for `ask`).
    boost::asio::awaitable<std::expected<std::string, Exit>> post(json::OrderedJson command);
    boost::asio::awaitable<std::expected<Reply, Exit>> collect(
        std::string sent, std::string_view name, EventHandler on_event = {},
        std::chrono::milliseconds patience = std::chrono::milliseconds(0));

    boost::asio::awaitable<void> close();

private:
    // Prints why a request got no reply; the exit status.
    Exit failure(std::string_view name, const RequestError& error) const;

    boost::asio::awaitable<std::expected<Client*, Exit>> client();

    boost::asio::any_io_executor executor_;
    Settings settings_;
    std::shared_ptr<Client> client_;
};

// Asks on standard error and reads the answer from standard input (a terminal: the caller
// refuses without one); true only for "y" or "yes".
bool confirm(const std::string& question);

boost::asio::awaitable<Exit> run_status(Session& s, bool raw_json);
boost::asio::awaitable<Exit> run_simple(Session& s, std::string command);  // ping, count, free-slot
boost::asio::awaitable<Exit> run_led(Session& s, bool on);
boost::asio::awaitable<Exit> run_security_level(Session& s, unsigned level);
boost::asio::awaitable<Exit> run_identify(Session& s, std::optional<unsigned> level);
boost::asio::awaitable<Exit> run_verify(Session& s, json::OrderedJson command);
boost::asio::awaitable<Exit> run_enroll(Session& s, json::OrderedJson command, std::string who);
boost::asio::awaitable<Exit> run_delete(Session& s, json::OrderedJson command, std::string what);
boost::asio::awaitable<Exit> run_sync(Session& s, std::string command);  // reconcile, sync_from_storage
boost::asio::awaitable<Exit> run_backup(Session& s, std::filesystem::path dir, bool force);
boost::asio::awaitable<Exit> run_restore(Session& s, std::filesystem::path dir, bool dry_run);

}  // namespace tamsor::ctl
