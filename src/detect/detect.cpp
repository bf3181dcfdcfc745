/*
 * Finds the module's serial device and rate with coroutines on Boost.Asio. exchange opens a port,
 * writes one command and reads one fixed-length response, each step raced against a timer; probe
 * and attempt_switch build on it. auto_detect tries candidate paths, either the explicit one or a
 * directory listing, at each rate in PROBE_RATES and keeps the first that answers. negotiate_baud
 * then asks the module to move to TARGET_BAUD and re-probes if that fails. decide_serial chooses
 * among these by which settings were given.
 */
#include "detect/detect.hpp"

#include <dirent.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "driver/serial_port.hpp"
#include "protocol/packet.hpp"

namespace tamsor::detect {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kTarget = "tamsor::detect";
constexpr const char* kStartTarget = "zelvo_tamsor";

// One command and its response on a freshly opened port; the kinds are ProbeError's.
struct ExchangeFailure {
    ProbeError::Kind kind;
    std::string detail;
};

// Each call opens its own port, which is closed when port is destroyed on return, so nothing stays
// open between probes; a path that is not valid UTF-8 is refused before any open.
asio::awaitable<std::expected<protocol::ResponsePacket, ExchangeFailure>> exchange(
    std::string path, std::uint32_t rate, protocol::CommandPacket packet) {
    using Failure = ExchangeFailure;
    if (!text::is_valid_utf8(path)) co_return std::unexpected(Failure{ProbeError::Kind::InvalidPath, {}});
    auto executor = co_await asio::this_coro::executor;
    auto opened = driver::open_serial(executor, path, rate);
    if (!opened) co_return std::unexpected(Failure{ProbeError::Kind::OpenFailed, opened.error()});
    asio::serial_port port = std::move(*opened);
    asio::steady_timer timer(executor);
    auto tuple = asio::as_tuple(asio::use_awaitable);

    timer.expires_after(PROBE_TIMEOUT);
    // The || operator runs both operations and cancels the one that loses; index 1 means the timer
    // finished first, reported as Timeout, otherwise the first tuple element is the write's error
    // code.
    auto written = co_await (asio::async_write(port, asio::buffer(packet), tuple) ||
                             timer.async_wait(tuple));
    if (written.index() == 1) co_return std::unexpected(Failure{ProbeError::Kind::Timeout, {}});
    if (auto ec = std::get<0>(std::get<0>(written)))
        co_return std::unexpected(Failure{ProbeError::Kind::Io, ec.message()});

    // async_read completes only once all PACKET_LEN bytes have arrived, so a short reply ends as
    // Timeout rather than a framing error.
    std::array<std::uint8_t, protocol::PACKET_LEN> answer{};
    timer.expires_after(PROBE_TIMEOUT);
    auto read = co_await (asio::async_read(port, asio::buffer(answer), tuple) ||
                          timer.async_wait(tuple));
    if (read.index() == 1) co_return std::unexpected(Failure{ProbeError::Kind::Timeout, {}});
    if (auto ec = std::get<0>(std::get<0>(read)))
        co_return std::unexpected(Failure{ProbeError::Kind::Io, ec.message()});

    auto parsed = protocol::parse_response(answer);
    if (!parsed) co_return std::unexpected(Failure{ProbeError::Kind::Framing, parsed.error().message()});
    co_return *parsed;
}

std::string join_dir(const std::string& dir, const char* name) {
    // Avoids a doubled slash: the default by-id directory ends in '/', the default device
    // directory does not.
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    // Names come in readdir order, which is not sorted; a directory that cannot be opened yields
    // an empty list rather than an error.
    while (dirent* e = ::readdir(d)) {
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(d);
    return names;
}

std::string candidates_text(const std::vector<std::string>& paths) {
    std::string out = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i) out += ", ";
        out += paths[i];
    }
    return out + "]";
}

}  // namespace

std::string ProbeError::message() const {
    switch (kind) {
        case Kind::InvalidPath: return "path is not valid UTF-8";
        case Kind::OpenFailed: return "open failed: " + detail;
        case Kind::Timeout: return "timed out waiting for response";
        case Kind::Io: return "I/O error: " + detail;
        case Kind::Framing: return "bad response framing: " + detail;
    }
    return "probe failed";
}

std::string NegotiateError::message() const {
    switch (kind) {
        case Kind::InvalidPath: return "path is not valid UTF-8";
        case Kind::OpenFailed: return "open failed: " + detail;
        case Kind::Timeout: return "timed out waiting for ChangeBaudrate reply";
        case Kind::Io: return "I/O error: " + detail;
        case Kind::Framing: return "bad response framing: " + detail;
        case Kind::Nacked: return fmt::format("reader NACKed ChangeBaudrate (parameter {:#06x})", parameter);
        case Kind::NoAnswerAtNewRate: return "reader did not answer at the new rate: " + detail;
    }
    return "negotiation failed";
}

std::string DetectError::message() const {
    if (kind == Kind::NoDevice) return "no serial device found in any candidate location";
    return "candidates existed but none responded to Open at any supported baud";
}

std::vector<std::string> list_candidates(const CandidateDirs& dirs) {
    std::vector<std::string> out;
    // By-id entries are taken unfiltered, while device-folder names are kept only if valid UTF-8
    // and starting with ttyUSB or ttyACM; the same device may be listed under both names, and each
    // path is probed.
    for (auto& name : list_dir(dirs.by_id)) out.push_back(join_dir(dirs.by_id, name.c_str()));
    for (auto& name : list_dir(dirs.dev)) {
        if (!text::is_valid_utf8(name)) continue;
        if (name.starts_with("ttyUSB") || name.starts_with("ttyACM"))
            out.push_back(join_dir(dirs.dev, name.c_str()));
    }
    return out;
}

asio::awaitable<std::expected<void, ProbeError>> probe(std::string path, std::uint32_t rate) {
    auto r = co_await exchange(std::move(path), rate, protocol::encode_command(protocol::Command::Open, 0));
    if (!r) {
        // The failure keeps its kind, since ExchangeFailure uses ProbeError's enumerators
        // directly.
        ProbeError e{r.error().kind, r.error().detail};
        co_return std::unexpected(std::move(e));
    }
    // Ack or Nack alike: the module speaks the protocol at this rate.
    co_return std::expected<void, ProbeError>{};
}

asio::awaitable<std::expected<SerialChoice, DetectError>> auto_detect(
    std::optional<std::string> explicit_path, CandidateDirs dirs) {
    std::vector<std::string> candidates;
    // An explicit path is the only candidate even if it does not exist, so NoDevice comes only
    // from an empty listing.
    if (explicit_path)
        candidates.push_back(*explicit_path);
    else
        candidates = list_candidates(dirs);
    if (candidates.empty()) {
        DetectError e{DetectError::Kind::NoDevice};
        co_return std::unexpected(e);
    }
    TLOG_INFO(kTarget, "probing serial devices", log::kv("candidates", candidates_text(candidates)));
    // Paths form the outer loop: each path is tried at 9600 and then 115200 before the next path,
    // and the first success ends the search.
    for (const auto& path : candidates) {
        for (auto rate : PROBE_RATES) {
            TLOG_DEBUG(kTarget, "probe", log::kv("path", path), log::kv("baud", rate));
            auto r = co_await probe(path, rate);
            if (r) {
                TLOG_INFO(kTarget, "device responded — using this", log::kv("path", path),
                          log::kv("baud", rate));
                SerialChoice choice{path, rate};
                co_return choice;
            }
            TLOG_DEBUG(kTarget, "no response", log::kv("path", path), log::kv("baud", rate),
                       log::kv("error", r.error().message()));
        }
    }
    DetectError e{DetectError::Kind::NoneResponded};
    co_return std::unexpected(e);
}

namespace {

asio::awaitable<std::expected<void, NegotiateError>> attempt_switch(std::string path,
                                                                    std::uint32_t old_rate) {
    auto r = co_await exchange(path, old_rate,
                               protocol::encode_command(protocol::Command::ChangeBaudrate, TARGET_BAUD));
    if (!r) {
        // The cast relies on NegotiateError::Kind listing ProbeError's five kinds first, in the
        // same order.
        NegotiateError e{static_cast<NegotiateError::Kind>(r.error().kind), r.error().detail};
        co_return std::unexpected(std::move(e));
    }
    if (r->code == protocol::ResponseCode::Nack) {
        NegotiateError e{NegotiateError::Kind::Nacked, {}, r->parameter};
        co_return std::unexpected(std::move(e));
    }
    // The module acknowledged at the old rate and now listens at the new one: ask it there,
    // without a pause.
    auto answered = co_await probe(path, TARGET_BAUD);
    if (!answered) {
        NegotiateError e{NegotiateError::Kind::NoAnswerAtNewRate, answered.error().message()};
        co_return std::unexpected(std::move(e));
    }
    co_return std::expected<void, NegotiateError>{};
}

}  // namespace

asio::awaitable<std::uint32_t> negotiate_baud(std::string path, std::uint32_t old_rate) {
    // With PROBE_RATES of 9600 and 115200, this skips negotiation only for a module detected at
    // 115200.
    if (old_rate >= TARGET_BAUD) {
        TLOG_DEBUG(kTarget, "already at target baud — no negotiation needed", log::kv("baud", old_rate));
        co_return old_rate;
    }
    auto switched = co_await attempt_switch(path, old_rate);
    if (switched) {
        TLOG_INFO(kTarget, "baud negotiated", log::kv("from", old_rate), log::kv("to", TARGET_BAUD));
        co_return TARGET_BAUD;
    }
    TLOG_WARN(kTarget, "baud negotiation failed — re-probing to recover",
              log::kv("error", switched.error().message()), log::kv("from", old_rate),
              log::kv("to", TARGET_BAUD));
    // After a failed switch the module may listen at either rate, so it is probed again in
    // PROBE_RATES order and the first rate that answers is used; if none answers, the detected
    // rate is returned so the caller still has a rate to open at.
    for (auto rate : PROBE_RATES) {
        if (co_await probe(path, rate)) {
            TLOG_WARN(kTarget, "staying at re-probed baud after failed negotiation", log::kv("baud", rate));
            co_return rate;
        }
    }
    TLOG_WARN(kTarget, "no response at any rate after failed negotiation — keeping detected baud",
              log::kv("baud", old_rate));
    co_return old_rate;
}

asio::awaitable<std::expected<SerialChoice, DetectError>> decide_serial(
    std::optional<std::string> port, std::optional<std::uint32_t> baud, CandidateDirs dirs) {
    // Both settings given: nothing is opened here. Port only: detection is limited to that path,
    // then negotiation follows. Baud only or neither: candidates are listed, and a given baud
    // replaces the detected one and skips negotiation.
    if (port && baud) {
        TLOG_INFO(kStartTarget, "using env-pinned serial config, skipping detection",
                  log::kv("path", *port), log::kv("baud", *baud));
        SerialChoice choice{*port, *baud};
        co_return choice;
    }
    auto found = co_await auto_detect(port, dirs);
    if (!found) co_return std::unexpected(found.error());
    if (baud) {
        TLOG_INFO(kStartTarget, "baud override provided; using env value", log::kv("path", found->path),
                  log::kv("env_baud", *baud), log::kv("detected_baud", found->baud));
        // The module was found at found->baud, yet the given baud is returned unchanged and no
        // switch command is sent.
        SerialChoice choice{found->path, *baud};
        co_return choice;
    }
    auto rate = co_await negotiate_baud(found->path, found->baud);
    SerialChoice choice{found->path, rate};
    co_return choice;
}

}  // namespace tamsor::detect
