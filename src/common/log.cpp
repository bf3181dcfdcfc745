/*
 * Keeps one process-wide logging state behind a mutex: the active filter, a spdlog logger built on
 * first need, and the list of live captures. write takes that lock once to hand a copy of the
 * event to every capture and to decide against the filter whether a line goes out. The line is
 * rendered and written after the lock is released, through a copied logger pointer. Filter parses
 * comma-separated directives and, for each check, uses the directive with the longest matching
 * target. If init is never called, write builds an uncoloured stream logger the first time a line
 * passes the filter.
 */
#include "common/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "common/text.hpp"

namespace tamsor::log {
namespace {

// Only ASCII 'A'..'Z' are lowered (adding 32), so "DEBUG" and "Debug" both give Debug; any other
// word, including an empty one, gives nullopt.
std::optional<Level> parse_level(std::string_view s) {
    std::string lower;
    for (char c : s) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    if (lower == "off") return Level::Off;
    if (lower == "error") return Level::Error;
    if (lower == "warn") return Level::Warn;
    if (lower == "info") return Level::Info;
    if (lower == "debug") return Level::Debug;
    if (lower == "trace") return Level::Trace;
    return std::nullopt;
}

// "tamsor::driver" and "zelvo-x_1" pass; "a b", "a.b" and the empty string fail.
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == ':' || c == '-';
    });
}

// "tamsor" covers "tamsor" and "tamsor::x", not "tamsorx".
bool target_matches(std::string_view directive, std::string_view target) {
    if (!target.starts_with(directive)) return false;
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

// Off maps to spdlog's off, and so does any value outside the named cases.
spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Error: return spdlog::level::err;
        case Level::Warn: return spdlog::level::warn;
        case Level::Info: return spdlog::level::info;
        case Level::Debug: return spdlog::level::debug;
        case Level::Trace: return spdlog::level::trace;
        case Level::Off: break;
    }
    return spdlog::level::off;
}

// The level at the start of a line: padded to five characters for a terminal or a file; for the
// journal, unpadded behind the syslog priority journald reads from the start of a line.
class LevelPrefix final : public spdlog::custom_flag_formatter {
public:
    explicit LevelPrefix(bool journal) : journal_(journal) {}

    // Levels other than err, warn, info and debug, trace among them, keep the TRACE defaults. The
    // stream words are all five characters wide (" WARN", " INFO"), so messages start in the same
    // column.
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        std::string_view stream = "TRACE", journal = "<7>TRACE";
        switch (msg.level) {
            case spdlog::level::err: stream = "ERROR", journal = "<3>ERROR"; break;
            case spdlog::level::warn: stream = " WARN", journal = "<4>WARN"; break;
            case spdlog::level::info: stream = " INFO", journal = "<6>INFO"; break;
            case spdlog::level::debug: stream = "DEBUG", journal = "<7>DEBUG"; break;
            default: break;
        }
        const std::string_view prefix = journal_ ? journal : stream;
        dest.append(prefix.data(), prefix.data() + prefix.size());
    }
    // The clone carries journal_, so a copied formatter writes the same form as the original.
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelPrefix>(journal_);
    }

private:
    bool journal_;
};

// The mutex guards filter, logger and captures. capture_count changes together with captures, so
// enabled can test for live captures without the lock.
struct Global {
    std::mutex mutex;
    Filter filter = Filter::default_filter();
    std::shared_ptr<spdlog::logger> logger;
    std::vector<Capture*> captures;
    std::atomic<int> capture_count{0};
};

Global& global() {
    static Global* g = new Global();  // never destroyed: tasks may log during exit
    return *g;
}

// Colour is only ever on for the stream form. The logger itself passes trace and above, so Filter
// alone decides which events appear; %f gives microseconds of a UTC time.
std::shared_ptr<spdlog::logger> make_logger(bool colour, Destination destination) {
    bool journal = destination == Destination::Journal;
    auto sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(
        colour && !journal ? spdlog::color_mode::always : spdlog::color_mode::never);
    auto logger = std::make_shared<spdlog::logger>("tamsor", std::move(sink));
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    formatter->add_flag<LevelPrefix>('*', journal)
        .set_pattern(journal ? "%* %v" : "%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
    logger->set_formatter(std::move(formatter));
    logger->set_level(spdlog::level::trace);
    // Every line reaches stdout as it is written, also when stdout is a pipe.
    logger->flush_on(spdlog::level::trace);
    return logger;
}

// Quotes only when needed: abc stays abc, the empty value becomes "", and a b becomes "a b". A
// backslash is escaped only inside quotes, so an unquoted C:\x is written unchanged.
void append_value(std::string& out, std::string_view value) {
    bool quote = value.empty() || std::any_of(value.begin(), value.end(), [](char c) {
                     return c == ' ' || c == '"' || c == '=' || c == '\t' || c == '\n' ||
                            c == '\r';
                 });
    if (!quote) {
        out.append(value);
        return;
    }
    out.push_back('"');
    for (char c : value) {
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default: out.push_back(c);
        }
    }
    out.push_back('"');
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
        case Level::Off: break;
    }
    return "OFF";
}

// "info, tamsor::driver=debug" gives {"", Info} then {"tamsor::driver", Debug}. Parts are trimmed
// and empty parts skipped, and order is kept because ties in enabled depend on it. One bad part
// rejects the whole string. An input with no directives, such as "" or ",", gives nullopt.
std::optional<Filter> Filter::parse(std::string_view directives) {
    Filter f;
    for (std::string_view part : text::split(directives, ',')) {
        part = text::trim_ascii(part);
        if (part.empty()) continue;
        auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            // A bare word is tried as a level first, so "debug" is always the default level and
            // never a target.
            if (auto level = parse_level(part)) {
                f.directives_.push_back({"", *level});
            } else if (valid_target(part)) {
                f.directives_.push_back({std::string(part), Level::Trace});
            } else {
                return std::nullopt;
            }
            continue;
        }
        auto target = text::trim_ascii(part.substr(0, eq));
        auto level = parse_level(text::trim_ascii(part.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        f.directives_.push_back({std::string(target), *level});
    }
    if (f.directives_.empty()) return std::nullopt;
    return f;
}

// There is no empty-target directive, so targets outside these three prefixes are off.
Filter Filter::default_filter() {
    Filter f;
    f.directives_ = {{"zelvo_tamsor", Level::Info}, {"tamsor", Level::Info},
                     {"mosquitto", Level::Warn}};
    return f;
}

// With {"", Info} and {"tamsor::driver", Debug}, target "tamsor::driver::io" at Debug picks the
// second directive, and 4 <= 4 lets it through. Because of >=, a later directive of equal length
// wins: "info,debug" means debug. No match means disabled, and Level::Off is never enabled.
bool Filter::enabled(std::string_view target, Level level) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        bool match = d.target.empty() || target_matches(d.target, target);
        if (match && (!best || d.target.size() >= best->target.size())) best = &d;
    }
    return best && level != Level::Off && static_cast<int>(level) <= static_cast<int>(best->level);
}

// Writes levels in lowercase and an empty target as a bare level, which parse reads back because
// level words are case-insensitive.
std::string Filter::text() const {
    std::string out;
    for (const auto& d : directives_) {
        if (!out.empty()) out.push_back(',');
        if (!d.target.empty()) out.append(d.target).push_back('=');
        for (char c : level_name(d.level))
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    }
    return out;
}

// A write that has already copied the old logger pointer still finishes its line through that
// logger.
void init(Filter filter, bool colour, Destination destination) {
    auto& g = global();
    std::lock_guard lock(g.mutex);
    g.filter = std::move(filter);
    g.logger = make_logger(colour, destination);
}

Filter set_filter(Filter filter) {
    auto& g = global();
    std::lock_guard lock(g.mutex);
    return std::exchange(g.filter, std::move(filter));
}

Filter current_filter() {
    auto& g = global();
    std::lock_guard lock(g.mutex);
    return g.filter;
}

// While any Capture lives this returns true, so TLOG always reaches write; write then applies the
// filter to stdout itself.
bool enabled(std::string_view target, Level level) {
    auto& g = global();
    if (g.capture_count.load(std::memory_order_relaxed) > 0) return true;
    return g.filter.enabled(target, level);
}

// The reserve is only a size hint (about 16 bytes per field). The line has the form "target:
// message name=value ...".
std::string render(std::string_view target, std::string_view message,
                   std::initializer_list<Field> fields) {
    std::string line;
    line.reserve(target.size() + message.size() + 16 * fields.size() + 4);
    line.append(target).append(": ").append(message);
    for (const auto& f : fields) {
        line.push_back(' ');
        line.append(f.name).push_back('=');
        append_value(line, f.value);
    }
    return line;
}

// Captures receive every event whatever the filter says. Rendering and the spdlog call happen
// outside the lock, and only when the filter passes.
void write(std::string_view target, Level level, std::string_view message,
           std::initializer_list<Field> fields) {
    auto& g = global();
    std::shared_ptr<spdlog::logger> logger;
    bool to_stdout;
    {
        std::lock_guard lock(g.mutex);
        if (!g.captures.empty()) {
            // Record owns its strings, so captured content stays valid after write returns.
            Record r{std::string(target), level, std::string(message), {}};
            for (const auto& f : fields) r.fields.emplace_back(std::string(f.name), f.value);
            // add takes its argument by value, so each capture gets its own copy of r.
            for (auto* c : g.captures) c->add(r);
        }
        to_stdout = g.filter.enabled(target, level);
        if (to_stdout && !g.logger) g.logger = make_logger(false, Destination::Stream);
        logger = g.logger;
    }
    if (to_stdout) logger->log(to_spdlog(level), "{}", render(target, message, fields));
}

// Returns the first field with the given name; later duplicates are not reached.
std::optional<std::string> Record::field(std::string_view name) const {
    for (const auto& [n, v] : fields)
        if (n == name) return v;
    return std::nullopt;
}

struct Capture::State {
    mutable std::mutex mutex;
    std::vector<Record> records;
};

// Registration and the count change under the global lock, so an event can never reach a capture
// that enabled did not count.
Capture::Capture() : state_(new State) {
    auto& g = global();
    std::lock_guard lock(g.mutex);
    g.captures.push_back(this);
    g.capture_count.fetch_add(1);
}

// Unregistering under the global lock before deleting state_ means write, which calls add while
// holding that lock, cannot reach a freed State.
Capture::~Capture() {
    auto& g = global();
    {
        std::lock_guard lock(g.mutex);
        std::erase(g.captures, this);
        g.capture_count.fetch_sub(1);
    }
    delete state_;
}

void Capture::add(Record record) {
    std::lock_guard lock(state_->mutex);
    state_->records.push_back(std::move(record));
}

// Returns a copy taken under the lock, so it is unaffected by events added later.
std::vector<Record> Capture::records() const {
    std::lock_guard lock(state_->mutex);
    return state_->records;
}

std::vector<Record> Capture::find(std::string_view message) const {
    std::lock_guard lock(state_->mutex);
    std::vector<Record> out;
    for (const auto& r : state_->records)
        if (r.message == message) out.push_back(r);
    return out;
}

void Capture::clear() {
    std::lock_guard lock(state_->mutex);
    state_->records.clear();
}

}  // namespace tamsor::log
