// Finding the module's serial device and rate before the driver exists: candidate paths, a probe
// with `Open` at each rate, and the switch to 115200 baud with its fallbacks.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamsor::detect {

inline constexpr std::array<std::uint32_t, 2> PROBE_RATES{9600, 115200};
inline constexpr std::uint32_t TARGET_BAUD = 115200;
inline constexpr std::chrono::milliseconds PROBE_TIMEOUT{500};

struct ProbeError {
    enum class Kind { InvalidPath, OpenFailed, Timeout, Io, Framing };
    Kind kind;
    std::string detail;  // the serial library's, I/O or packet error text
    std::string message() const;
};

struct NegotiateError {
    enum class Kind { InvalidPath, OpenFailed, Timeout, Io, Framing, Nacked, NoAnswerAtNewRate };
    Kind kind;
    std::string detail;           // as in ProbeError; the probe's text for NoAnswerAtNewRate
    std::uint32_t parameter = 0;  // Nacked
    std::string message() const;
};

struct DetectError {
    enum class Kind { NoDevice, NoneResponded };
    Kind kind;
    std::string message() const;
};

// Where candidates are searched; tests point these at a folder of links to simulator ptys.
// Not an aggregate on purpose, so that no braced temporary of it reaches a coroutine
// (DEVELOPERS.md, compiler pitfalls).
struct CandidateDirs {
    CandidateDirs() : by_id("/dev/serial/by-id/"), dev("/dev") {}
    CandidateDirs(std::string by_id_dir, std::string dev_dir)
        : by_id(std::move(by_id_dir)), dev(std::move(dev_dir)) {}
    std::string by_id;
    std::string dev;
};

struct SerialChoice {
    std::string path;
    std::uint32_t baud;
    bool operator==(const SerialChoice&) const = default;
};

// By-id entries first, then ttyUSB*/ttyACM* of the device folder, each in listing order.
std::vector<std::string> list_candidates(const CandidateDirs& dirs = {});

boost::asio::awaitable<std::expected<void, ProbeError>> probe(std::string path, std::uint32_t rate);

boost::asio::awaitable<std::expected<SerialChoice, DetectError>> auto_detect(
    std::optional<std::string> explicit_path, CandidateDirs dirs = {});

// Never fails: the rate to open the driver's port at.
boost::asio::awaitable<std::uint32_t> negotiate_baud(std::string path, std::uint32_t old_rate);

// Pinned, restricted, overridden or fully automatic, from the two serial settings.
boost::asio::awaitable<std::expected<SerialChoice, DetectError>> decide_serial(
    std::optional<std::string> port, std::optional<std::uint32_t> baud, CandidateDirs dirs = {});

}  // namespace tamsor::detect
