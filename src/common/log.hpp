// Structured, target-filtered logging: one line per event with time, level, target, message
// and name=value fields. Output goes to standard output through spdlog and is flushed per line.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsor::log {

// Higher value = more verbose; a directive at level L shows L and everything less verbose.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

struct Field {
    std::string_view name;
    std::string value;
};

// A field whose value is shown with fmt's `{}` formatting.
template <class T>
Field kv(std::string_view name, const T& value) {
    return Field{name, fmt::format("{}", value)};
}
inline Field kv(std::string_view name, std::string value) { return Field{name, std::move(value)}; }
inline Field kv(std::string_view name, std::string_view value) {
    return Field{name, std::string(value)};
}
inline Field kv(std::string_view name, const char* value) { return Field{name, std::string(value)}; }

// `target=level,...` directives; a bare level sets the default for every target and a bare
// target enables it at trace. Targets match on `::` path boundaries, the longest match wins.
class Filter {
public:
    struct Directive {
        std::string target;  // empty: the default for every target
        Level level;
    };

    static std::optional<Filter> parse(std::string_view directives);
    static Filter default_filter();

    bool enabled(std::string_view target, Level level) const;
    const std::vector<Directive>& directives() const { return directives_; }
    // The directives in the accepted syntax, one form each ("tamsor::driver=trace", "debug"):
    // what parses back into this filter.
    std::string text() const;

private:
    std::vector<Directive> directives_;
};

// Where standard output goes decides the form of a line. A terminal, a file or a pipe gets
// "<time> <LEVEL> <target>: <message> <fields>", coloured on request. The journal gets
// "<priority><LEVEL> <target>: ..." with the syslog prefix (<3> error, <4> warn, <6> info,
// <7> debug and trace), from which journald takes the level, and neither time stamp (journald
// stamps each line) nor colour.
enum class Destination : std::uint8_t { Stream, Journal };

// Installs the output: lines the filter lets through.
void init(Filter filter, bool colour, Destination destination = Destination::Stream);

// Replaces the filter while the process runs and returns the one it replaces. Call it from the
// thread that logs (the service's one loop): `enabled` reads the filter without a lock, since
// it runs for every event.
Filter set_filter(Filter filter);
Filter current_filter();

bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message,
           std::initializer_list<Field> fields = {});

// The formatted line without time stamp or colour, as written after the level word.
std::string render(std::string_view target, std::string_view message,
                   std::initializer_list<Field> fields);

// Records every event while alive, whatever the filter says; for tests and diagnostics.
struct Record {
    std::string target;
    Level level;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;

    std::optional<std::string> field(std::string_view name) const;
};

class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Record> records() const;
    // Records whose message equals `message` exactly.
    std::vector<Record> find(std::string_view message) const;
    bool contains(std::string_view message) const { return !find(message).empty(); }
    void clear();

private:
    friend void write(std::string_view, Level, std::string_view, std::initializer_list<Field>);
    void add(Record record);
    struct State;
    State* state_;
};

}  // namespace tamsor::log

// Fields are only formatted when the event is enabled.
#define TLOG(level, target, message, ...)                                              \
    do {                                                                               \
        if (::tamsor::log::enabled((target), (level)))                                 \
            ::tamsor::log::write((target), (level), (message), {__VA_ARGS__});         \
    } while (0)
#define TLOG_ERROR(target, message, ...) \
    TLOG(::tamsor::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
#define TLOG_WARN(target, message, ...) \
    TLOG(::tamsor::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define TLOG_INFO(target, message, ...) \
    TLOG(::tamsor::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define TLOG_DEBUG(target, message, ...) \
    TLOG(::tamsor::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define TLOG_TRACE(target, message, ...) \
    TLOG(::tamsor::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
