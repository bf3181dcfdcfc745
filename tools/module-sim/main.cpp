// tamsor-module-sim: serves a simulated fingerprint module on a pseudo-terminal until `quit`
// (or an interrupt once standard input is closed). Control lines on standard input.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "module_sim.hpp"

namespace {

using tamsor::sim::ModuleSim;
using tamsor::sim::ReceivedCommand;

// Command names given to `nack` are matched by command_by_name against the protocol's own command
// names, so they must be written exactly as those names are spelled.
constexpr const char* HELP =
    "commands:\n"
    "  press <finger>             a finger is on the sensor\n"
    "  lift                       no finger on the sensor\n"
    "  cooperative <finger>|off   a user who presses and lifts as an enrollment asks\n"
    "  slots                      list the occupied slots\n"
    "  nack <command> <param>     NACK the next <command> with <param> (hex 0x... or decimal)\n"
    "  silent on|off              read commands but answer nothing\n"
    "  help                       this text\n"
    "  quit                       stop the simulator\n";

// The hooks registered in main run on the simulator's serving thread while the main thread answers
// console input, so both write through say() and lines from the two threads never interleave.
std::mutex out_mutex;

template <class... Args>
void say(const char* format, Args... args) {
    std::lock_guard lock(out_mutex);
    // Flushing after every line lets a process reading this output through a pipe see each event
    // at once instead of when the stdio buffer fills.
    std::printf(format, args...);
    std::fflush(stdout);
}

// Codes the protocol does not know are shown as four hex digits, so code 0x1234 prints as
// "0x1234".
std::string command_text(std::uint16_t code) {
    if (auto command = tamsor::protocol::command_from_code(code))
        return std::string(tamsor::protocol::command_name(*command));
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", code);
    return buf;
}

std::optional<tamsor::protocol::Command> command_by_name(std::string_view name) {
    // Only codes 0 to 0xFF are searched, so a command whose code lies above that range cannot be
    // named here.
    for (unsigned code = 0; code < 0x100; ++code) {
        auto command = tamsor::protocol::command_from_code(static_cast<std::uint16_t>(code));
        if (command && tamsor::protocol::command_name(*command) == name) return command;
    }
    return std::nullopt;
}

// A leading "0x" or "0X" switches to base 16, so "0x100C" gives 4108 and "4108" gives the same
// value. Empty text, a bare "0x", trailing characters such as "12ab" and values beyond 32 bits all
// give nullopt.
std::optional<std::uint32_t> parse_number(std::string_view text) {
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

int usage() {
    std::fprintf(stderr,
                 "usage: tamsor-module-sim [--baud-emulation <rate>] [--module-baud <rate>]\n"
                 "  --baud-emulation <rate>  delay each answer by its wire time at <rate>\n"
                 "  --module-baud <rate>     answer only while the line is set to <rate>;\n"
                 "                           ChangeBaudrate moves the module to a new rate\n");
    // Exit status 2 for bad arguments.
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    tamsor::sim::SimOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Both flags take a number parsed like the console's, so hex is accepted. A flag missing
        // its value falls to usage().
        if ((arg == "--baud-emulation" || arg == "--module-baud") && i + 1 < argc) {
            auto rate = parse_number(argv[++i]);
            if (!rate) return usage();
            (arg == "--baud-emulation" ? options.wire_baud : options.current_baud) = *rate;
        } else {
            return usage();
        }
    }

    // Constructing the simulator opens the pty and starts its serving thread at once.
    ModuleSim sim(options);
    // Hooks first: a client may send its first command the moment it learns the path.
    sim.on_command([](ModuleSim&, const ReceivedCommand& rc) {
        // The command's parameter is printed in both decimal and hex.
        say("<- %s %u (0x%08X)\n", command_text(rc.code).c_str(), rc.parameter, rc.parameter);
    });
    sim.on_answer([](const ReceivedCommand& rc, tamsor::protocol::ResponseCode code,
                     std::uint32_t parameter) {
        // An Ack's parameter is printed as a number. A Nack's parameter is decoded into its error
        // description.
        if (code == tamsor::protocol::ResponseCode::Ack)
            say("-> %s Ack %u\n", command_text(rc.code).c_str(), parameter);
        else
            say("-> %s Nack %s\n", command_text(rc.code).c_str(),
                tamsor::protocol::NackError::decode(parameter).to_string().c_str());
    });

    // The pty path is the first line printed, so a driving script can read it before anything
    // else. Zero for either option means that feature is off, so it is not announced.
    say("%s\n", sim.path().c_str());
    if (options.wire_baud) say("wire-time emulation at %u baud\n", options.wire_baud);
    if (options.current_baud) say("module listening at %u baud\n", options.current_baud);
    say("type 'help' for commands\n");

    std::string line;
    while (std::getline(std::cin, line)) {
        // Only the first two words are read here; `nack` reads a third, and any further words on a
        // line are ignored.
        std::istringstream words(line);
        std::string verb, arg, extra;
        words >> verb >> arg;
        if (verb.empty()) continue;
        if (verb == "quit") {
            say("bye\n");
            return 0;
        } else if (verb == "help") {
            say("%s", HELP);
        } else if (verb == "press" && !arg.empty()) {
            sim.press(arg);
            say("finger '%s' pressed\n", arg.c_str());
        } else if (verb == "lift") {
            sim.lift();
            say("finger lifted\n");
        } else if (verb == "cooperative" && !arg.empty()) {
            if (arg == "off") {
                sim.set_cooperative(std::nullopt);
                say("cooperative user off\n");
            } else {
                sim.set_cooperative(arg);
                say("cooperative user with finger '%s'\n", arg.c_str());
            }
        } else if (verb == "slots") {
            auto slots = sim.occupied();
            std::string list;
            // Slots come out in ascending order because occupied() walks an ordered map.
            for (auto slot : slots) list += " " + std::to_string(slot);
            say("%zu occupied slot(s):%s\n", slots.size(), list.c_str());
        } else if (verb == "nack") {
            words >> extra;
            auto command = command_by_name(arg);
            auto parameter = parse_number(extra);
            if (!command || !parameter) {
                say("usage: nack <command-name> <hex-or-dec-param>, e.g. nack Capture 0x100C\n");
                continue;
            }
            // From now on the next command with this code is answered with this raw parameter as a
            // Nack, without the module's state being consulted.
            sim.nack_next(*command, *parameter);
            say("next %s answered with Nack %s\n", arg.c_str(),
                tamsor::protocol::NackError::decode(*parameter).to_string().c_str());
        } else if (verb == "silent" && (arg == "on" || arg == "off")) {
            sim.set_silent(arg == "on");
            say("silent %s\n", arg.c_str());
        } else {
            say("unknown command: %s (type 'help')\n", line.c_str());
        }
    }

    // Standard input closed (started in the background): serve until a signal ends the
    // process; the kernel closes the pty.
    say("stdin closed; serving until interrupted\n");
    // The serving thread keeps answering while the main thread waits here; only a signal ends the
    // process.
    for (;;) pause();
}
