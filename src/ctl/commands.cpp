/*
 * Turns each subcommand into v2 requests over a Session and prints the outcome for a person at a
 * terminal or for a script. Session opens its Client on the first request and keeps it, and its
 * calls build on one another: post sends, collect waits for the reply, ask does both and hands
 * back error replies too, and call also turns an error reply into Failed and gives only the
 * result. Every failure is printed on standard error once, at the layer that sees it, and becomes
 * an Exit. The run_ functions pass event handlers that guide the person at the sensor or draw
 * progress, and add patience for requests that wait for a finger.
 */
#include "ctl/commands.hpp"

#include <unistd.h>

#include <iostream>
#include <string>

#include <fmt/format.h>

#include "ctl/progress.hpp"
#include "dispatcher/context.hpp"

namespace tamsor::ctl {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Gives member `name` as text: a string as it stands, any other value as its JSON text (the number
// 5 becomes "5"), and `fallback` when the member is missing or null.
std::string text_or(const json::Json& j, const char* name, std::string fallback = "?") {
    auto it = j.find(name);
    if (it == j.end() || it->is_null()) return fallback;
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// The static empty object keeps the returned reference valid after the call, so a missing or
// non-object section reads like an empty one and every lookup in it falls back instead of
// throwing.
const json::Json& member(const json::Json& j, const char* name) {
    static const json::Json empty = json::Json::object();
    auto it = j.is_object() ? j.find(name) : j.end();
    return it == j.end() || !it->is_object() ? empty : *it;
}

// Anything but a non-negative integer gives "?". From an hour up seconds are dropped: 90061 s is
// 90061/86400 = 1 day, 3661/3600 = 1 hour, 61/60 = 1 minute, so "1d 1h 1m".
std::string uptime_text(const json::Json& status) {
    auto it = status.find("uptime_s");
    if (it == status.end() || !it->is_number_unsigned()) return "?";
    auto s = it->get<std::uint64_t>();
    if (s < 60) return fmt::format("{}s", s);
    if (s < 3600) return fmt::format("{}m {}s", s / 60, s % 60);
    if (s < 86400) return fmt::format("{}h {}m", s / 3600, (s % 3600) / 60);
    return fmt::format("{}d {}h {}m", s / 86400, (s % 86400) / 3600, (s % 3600) / 60);
}

}  // namespace

// Six lines, one per section; an absent enrolled count reads as a busy or silent module, absent
// sync counts as 0, and every other absent field prints "?".
std::string format_status(const json::Json& status) {
    const auto& module = member(status, "module");
    const auto& couch = member(status, "couchdb");
    const auto& sync = member(status, "sync");
    std::string out = fmt::format("zelvo-tamsor {} ({} mode), up {}\n", text_or(status, "version"),
                                  text_or(status, "mode"), uptime_text(status));
    out += fmt::format("module     {} at {} baud, {} of {} slots used, security level {}\n",
                       text_or(module, "port"), text_or(module, "baud"),
                       text_or(module, "enrolled", "? (module busy or silent)"),
                       text_or(module, "capacity"), text_or(module, "security_level"));
    // A missing `reachable` counts as not reachable; `value` can be used here because `member`
    // always gives an object.
    bool reachable = couch.value("reachable", false);
    out += reachable ? fmt::format("couchdb    reachable ({} ms)\n", text_or(couch, "latency_ms"))
                     : std::string("couchdb    NOT reachable\n");
    bool uploading = sync.value("uploading", false);
    out += fmt::format("sync       {} ({}/{})\n", uploading ? "uploading" : "idle, last upload",
                       text_or(sync, "done", "0"), text_or(sync, "total", "0"));
    out += fmt::format("session    {}\n", text_or(status, "session"));
    out += fmt::format("errors     {} module commands in a row unanswered, {} retained requests ignored\n",
                       text_or(status, "transport_errors"), text_or(status, "retained_ignored"));
    return out;
}

Session::Session(asio::any_io_executor executor, Settings settings)
    : executor_(std::move(executor)), settings_(std::move(settings)) {}

// A failed connection leaves client_ empty, so a later call tries again; the broker's address goes
// into the message because the error alone does not name it.
awaitable<std::expected<Client*, Exit>> Session::client() {
    if (!client_) {
        auto connected = co_await Client::connect(executor_, settings_.broker, settings_.timeout);
        if (!connected) {
            fmt::print(stderr, "zelvo-tamsor-ctl: cannot use the broker at {}:{}: {}\n",
                       settings_.broker.host, settings_.broker.port, connected.error());
            co_return std::unexpected(Exit::NoReply);
        }
        client_ = std::move(*connected);
    }
    co_return client_.get();
}

// BadEvent means the service did answer, so the hint about whether it runs is left out and the
// status is Failed; any other kind is NoReply.
Exit Session::failure(std::string_view name, const RequestError& error) const {
    if (error.kind == RequestError::Kind::BadEvent) {
        fmt::print(stderr, "zelvo-tamsor-ctl: {}: {}\n", name, error.text);
        return Exit::Failed;
    }
    fmt::print(stderr, "zelvo-tamsor-ctl: {}: {} (is zelvo-tamsor running and connected to {}:{}?)\n",
               name, error.text, settings_.broker.host, settings_.broker.port);
    return Exit::NoReply;
}

awaitable<std::expected<std::string, Exit>> Session::post(json::OrderedJson command) {
    auto c = co_await client();
    if (!c) co_return std::unexpected(c.error());
    // Taken before `command` is moved into send, for the messages; a command without a "command"
    // member is named "".
    const std::string name = command.value("command", "");
    auto sent = co_await (*c)->send(std::move(command));
    if (!sent) co_return std::unexpected(failure(name, sent.error()));
    co_return std::move(*sent);
}

awaitable<std::expected<Reply, Exit>> Session::collect(std::string sent, std::string_view name,
                                                       EventHandler on_event,
                                                       std::chrono::milliseconds patience) {
    // Uses client_ without connecting, so a successful post must come first: that is what sets
    // client_.
    auto reply = co_await client_->receive(std::move(sent), std::move(on_event), patience);
    if (!reply) co_return std::unexpected(failure(name, reply.error()));
    co_return std::move(*reply);
}

awaitable<std::expected<Reply, Exit>> Session::ask(json::OrderedJson command, EventHandler on_event,
                                                   std::chrono::milliseconds patience) {
    const std::string name = command.value("command", "");
    auto sent = co_await post(std::move(command));
    if (!sent) co_return std::unexpected(sent.error());
    auto reply = co_await collect(std::move(*sent), name, std::move(on_event), patience);
    co_return reply;
}

awaitable<std::expected<json::Json, Exit>> Session::call(json::OrderedJson command,
                                                         EventHandler on_event,
                                                         std::chrono::milliseconds patience) {
    const std::string name = command.value("command", "");
    auto reply = co_await ask(std::move(command), std::move(on_event), patience);
    if (!reply) co_return std::unexpected(reply.error());
    // An error reply is printed here with its code and message, so callers of `call` print nothing
    // more on failure.
    if (!reply->ok) {
        fmt::print(stderr, "zelvo-tamsor-ctl: {} failed: {}: {}\n", name, reply->code, reply->message);
        co_return std::unexpected(Exit::Failed);
    }
    co_return std::move(reply->result);
}

awaitable<void> Session::close() {
    if (client_) co_await client_->close();
}

// End of input or a read error counts as no, as does anything but "y", "Y" or "yes" (so "YES"
// refuses).
bool confirm(const std::string& question) {
    fmt::print(stderr, "{} [y/N] ", question);
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    return answer == "y" || answer == "Y" || answer == "yes";
}

awaitable<Exit> run_status(Session& s, bool raw_json) {
    // `ask`, not `call`, so that --json can print an error reply's raw payload as well; the exit
    // status still tells it apart.
    auto c = co_await s.ask(request("status"));
    if (!c) co_return c.error();
    if (raw_json) {
        fmt::print("{}\n", c->raw);
        co_return c->ok ? Exit::Ok : Exit::Failed;
    }
    if (!c->ok) {
        fmt::print(stderr, "zelvo-tamsor-ctl: status failed: {}: {}\n", c->code, c->message);
        co_return Exit::Failed;
    }
    fmt::print("{}", format_status(c->result));
    co_return Exit::Ok;
}

awaitable<Exit> run_simple(Session& s, std::string command) {
    auto r = co_await s.call(request(command));
    if (!r) co_return r.error();
    // The result's kind chooses what to print: a count, a slot ("none" when the reply has no
    // position), or for any other kind the kind itself.
    const std::string kind = text_or(*r, "kind");
    if (kind == "enroll_count")
        fmt::print("{}\n", text_or(*r, "count"));
    else if (kind == "free_slot")
        fmt::print("{}\n", text_or(*r, "position", "none"));
    else
        fmt::print("{}\n", kind);
    co_return Exit::Ok;
}

awaitable<Exit> run_led(Session& s, bool on) {
    auto r = co_await s.call(request("set_led", "on", on));
    if (!r) co_return r.error();
    fmt::print("light {}\n", on ? "on" : "off");
    co_return Exit::Ok;
}

awaitable<Exit> run_security_level(Session& s, unsigned level) {
    auto r = co_await s.call(request("set_security_level", "level", level));
    if (!r) co_return r.error();
    fmt::print("security level {}\n", level);
    co_return Exit::Ok;
}

namespace {

// What the person at the sensor is asked to do, from the events of an identification or an
// enrollment.
EventHandler guide(bool enrolling) {
    // Only events that belong to the mode print; any other event returns before the flush. A
    // missing step prints as "?", and step 3's completion drops the request to lift the finger.
    return [enrolling](std::string_view type, const json::Json& payload) {
        auto step = text_or(payload, "step");
        if (type == "enroll_waiting" && enrolling)
            fmt::print("step {} of 3: place your finger\n", step);
        else if (type == "enroll_step_complete" && enrolling)
            fmt::print("step {} of 3: done{}\n", step, step == "3" ? "" : ", lift your finger");
        else if (type == "enroll_step_retrying" && enrolling)
            fmt::print("step {} of 3: again ({})\n", step, text_or(payload, "reason"));
        else if (type == "finger_touched" && !enrolling)
            fmt::print("finger on the sensor\n");
        else
            return;
        // Flushed so each instruction shows the moment its event arrives, even when standard
        // output is a pipe.
        std::fflush(stdout);
    };
}

}  // namespace

awaitable<Exit> run_identify(Session& s, std::optional<unsigned> level) {
    json::OrderedJson command = request("identify_once");
    // Only set when --level was given, so the module's own level applies otherwise.
    if (level) command["security_level"] = *level;
    fmt::print("place a finger on the sensor\n");
    std::fflush(stdout);
    // PRESS_TIMEOUT is added to the silence allowed, since nothing arrives while the service waits
    // for a finger.
    auto r = co_await s.call(std::move(command), guide(false), dispatcher::PRESS_TIMEOUT);
    if (!r) co_return r.error();
    // A successful reply of any other kind still fails the command, with exit status 1.
    if (text_or(*r, "kind") != "identified") {
        fmt::print("not identified\n");
        co_return Exit::Failed;
    }
    fmt::print("identified {} (slot {})\n", text_or(*r, "user_id"), text_or(*r, "position"));
    co_return Exit::Ok;
}

awaitable<Exit> run_verify(Session& s, json::OrderedJson command) {
    fmt::print("place the finger on the sensor\n");
    std::fflush(stdout);
    auto r = co_await s.call(std::move(command), guide(false), dispatcher::PRESS_TIMEOUT);
    if (!r) co_return r.error();
    // Any successful reply counts as verified: only an error reply or no reply makes this fail.
    fmt::print("verified\n");
    co_return Exit::Ok;
}

awaitable<Exit> run_enroll(Session& s, json::OrderedJson command, std::string who) {
    // Enrollment waits for a finger at each of its three steps, hence ENROLL_FINGER_TIMEOUT as
    // patience.
    auto r = co_await s.call(std::move(command), guide(true), dispatcher::ENROLL_FINGER_TIMEOUT);
    if (!r) co_return r.error();
    fmt::print("enrolled {} in slot {}\n", who, text_or(*r, "position"));
    co_return Exit::Ok;
}

awaitable<Exit> run_delete(Session& s, json::OrderedJson command, std::string what) {
    auto r = co_await s.call(std::move(command));
    if (!r) co_return r.error();
    fmt::print("deleted {}\n", what);
    co_return Exit::Ok;
}

awaitable<Exit> run_sync(Session& s, std::string command) {
    Progress progress(command == "reconcile" ? "reconcile" : "sync", s.settings().terminal_out);
    // Captures `progress` by reference, which holds because `call` is awaited inside this scope;
    // missing done or total counts as 0.
    auto on_event = [&progress](std::string_view type, const json::Json& payload) {
        if (type != "sync_progress") return;
        progress.update(payload.value("done", std::size_t{0}), payload.value("total", std::size_t{0}));
    };
    auto r = co_await s.call(request(command), on_event);
    // Finished before the reply is checked, so the bar also ends when the request fails.
    progress.finish();
    if (!r) co_return r.error();
    // On the non-const result `operator[]` adds a null member when "failed" is missing, and null
    // has size 0 and is empty, so that case prints 0 failed and exits Ok.
    const auto& failed = (*r)["failed"];
    fmt::print("{} templates uploaded, {} failed\n", text_or(*r, "total"), failed.size());
    if (failed.empty()) co_return Exit::Ok;
    fmt::print(stderr, "zelvo-tamsor-ctl: slots not written: {} (the service's log says why)\n",
               failed.dump());
    co_return Exit::Failed;
}

}  // namespace tamsor::ctl
