// The module's byte stream as the driver reads it. The driver has no parsing or resynchronising
// of its own: it reads exactly one 12-byte response after each command and exactly the expected
// length of a data packet, and leaves the bytes to protocol::parse_response and parse_data. So
// the real Driver runs here over a scripted line instead of a serial port: a sequence of
// commands against arbitrary received bytes, delivered in arbitrary pieces, and every result is
// compared with what the protocol parsers make of the same bytes taken in the driver's order.
//
// Input: one byte with the number of operations (1 + n % 8), then 9 bytes per operation
//   kind (% 3: plain command, command then data packet out, command then data packet in),
//   command code, parameter (4 bytes, little-endian), length (2 bytes, little-endian: payload
//   out, or data packet in minus its frame), piece size (bytes per read and write, 0: all),
// then the bytes the module sends, all of them. A short script ends the operations early.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "driver/driver.hpp"
#include "harness.hpp"
#include "protocol/data_packet.hpp"
#include "protocol/packet.hpp"

namespace tamsor::fuzz_stream {

namespace asio = boost::asio;
using fuzz::check;

struct Wire {
    std::span<const std::uint8_t> in;  // what the module sends
    std::size_t pos = 0;               // how much of it the driver has read
    std::vector<std::uint8_t> out;     // what the driver sent
    std::size_t piece = 0;             // at most this many bytes per read or write; 0: any
};

// A byte stream over `Wire`: reads take what is left, in pieces, and end with end-of-file;
// writes always succeed. Completions are posted, never run inside the call.
class ScriptedLine {
public:
    using executor_type = asio::io_context::executor_type;

    ScriptedLine(asio::io_context& context, Wire& wire) : executor_(context.get_executor()), wire_(&wire) {}

    executor_type get_executor() const { return executor_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& to) {
                boost::system::error_code error;
                std::size_t n = 0;
                Wire& w = *wire_;
                if (w.pos >= w.in.size()) {
                    error = asio::error::eof;
                } else {
                    n = std::min(asio::buffer_size(to), w.in.size() - w.pos);
                    if (w.piece != 0) n = std::min(n, w.piece);
                    n = asio::buffer_copy(to, asio::buffer(w.in.data() + w.pos, n));
                    w.pos += n;
                }
                complete(std::move(handler), error, n);
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& from) {
                std::size_t n = take(from);
                complete(std::move(handler), boost::system::error_code(), n);
            },
            token, buffers);
    }

    void cancel(boost::system::error_code& error) { error = {}; }

    // write_now: a line that takes one piece at once, the rest through the bounded write.
    template <class ConstBuffers>
    std::size_t take(const ConstBuffers& from) {
        Wire& w = *wire_;
        std::size_t n = asio::buffer_size(from);
        if (w.piece != 0) n = std::min(n, w.piece);
        std::size_t at = w.out.size();
        w.out.resize(at + n);
        return asio::buffer_copy(asio::buffer(w.out.data() + at, n), from);
    }

private:
    template <class Handler>
    void complete(Handler handler, boost::system::error_code error, std::size_t n) {
        auto executor = asio::get_associated_executor(handler, executor_);
        asio::post(executor, [handler = std::move(handler), error, n]() mutable {
            std::move(handler)(error, n);
        });
    }

    executor_type executor_;
    Wire* wire_;
};

// Found by the driver's unqualified call (the customization point).
inline std::size_t write_now(ScriptedLine& line, std::span<const std::uint8_t> bytes) {
    return line.take(asio::buffer(bytes.data(), bytes.size()));
}

using Driver = driver::Driver<ScriptedLine>;
using driver::DriverError;

// Runs one driver operation to its end on the shared context.
template <class T>
T run(asio::io_context& context, asio::awaitable<T> operation) {
    std::optional<T> result;
    asio::co_spawn(context, std::move(operation), [&result](std::exception_ptr e, T r) {
        if (e) fuzz::fail("driver operation threw");
        result = std::move(r);
    });
    context.restart();
    context.run();
    check(result.has_value(), "driver operation never completed");
    return std::move(*result);
}

// What the driver must make of the next `n` received bytes: nothing when fewer are left (the
// read fails and takes what there was).
std::optional<std::span<const std::uint8_t>> next(Wire& model, std::size_t n) {
    if (model.in.size() - model.pos < n) {
        model.pos = model.in.size();
        return std::nullopt;
    }
    auto bytes = model.in.subspan(model.pos, n);
    model.pos += n;
    return bytes;
}

void check_io(const DriverError& e) {
    check(std::holds_alternative<DriverError::Io>(e.kind), "end of the stream is not an I/O error",
          e.message());
    check(e.is_transport() && !e.message().empty(), "I/O error misreported");
}

void check_protocol(const DriverError& e, const protocol::PacketError& expected) {
    auto* p = std::get_if<DriverError::Protocol>(&e.kind);
    check(p && p->error == expected, "packet error differs from the parser's", e.message());
    check(e.message() == "protocol error: " + expected.message(), "protocol error text");
}

// The response to `command`: the parameter of an Ack, the error otherwise, as the parser sees
// the next 12 bytes. Nothing when the driver must go on (an Ack).
template <class T>
std::optional<std::uint32_t> check_response(const std::expected<T, DriverError>& got,
                                            Wire& model, protocol::Command command, bool final_ack) {
    auto bytes = next(model, protocol::PACKET_LEN);
    if (!bytes) {
        check(!got, "answer without 12 bytes");
        check_io(got.error());
        return std::nullopt;
    }
    auto response = protocol::parse_response(*bytes);
    if (!response) {
        check(!got, "malformed response accepted");
        check_protocol(got.error(), response.error());
        return std::nullopt;
    }
    if (response->code == protocol::ResponseCode::Nack) {
        check(!got, "NACK taken for an answer");
        const auto* nack = got.error().nack();
        check(nack && nack->command == command &&
                  nack->error == protocol::NackError::decode(response->parameter),
              "NACK misreported", got.error().message());
        return std::nullopt;
    }
    if (final_ack) check(got.has_value(), "ACK refused", got ? "" : got.error().message());
    return response->parameter;
}

struct Op {
    std::uint8_t kind;
    protocol::Command command;
    std::uint32_t parameter;
    std::uint16_t length;
    std::uint8_t piece;
};

void one(std::span<const std::uint8_t> input) {
    if (input.empty()) return;
    const std::size_t count = 1 + input[0] % 8;
    std::size_t at = 1;
    std::vector<Op> ops;
    while (ops.size() < count && input.size() - at >= 9) {
        const auto* r = input.data() + at;
        Op op{};
        op.kind = r[0] % 3;
        op.command = protocol::command_from_code(r[1]).value_or(protocol::Command::Open);
        op.parameter = static_cast<std::uint32_t>(r[2]) | (static_cast<std::uint32_t>(r[3]) << 8) |
                       (static_cast<std::uint32_t>(r[4]) << 16) |
                       (static_cast<std::uint32_t>(r[5]) << 24);
        op.length = static_cast<std::uint16_t>(r[6] | (r[7] << 8));
        op.piece = r[8];
        ops.push_back(op);
        at += 9;
    }

    static asio::io_context context;
    Wire wire;
    wire.in = input.subspan(at);
    Wire model;  // the same bytes, consumed the way the driver must consume them
    model.in = wire.in;
    Driver driver(ScriptedLine(context, wire), std::chrono::seconds(30));

    for (const Op& op : ops) {
        wire.piece = op.piece;
        const std::size_t sent_before = wire.out.size();
        std::vector<std::uint8_t> expected_out;
        auto command = protocol::encode_command(op.command, op.parameter);
        expected_out.assign(command.begin(), command.end());

        if (op.kind == 0) {
            auto got = run(context, driver.execute(op.command, op.parameter));
            auto ack = check_response(got, model, op.command, true);
            if (ack) check(*got == *ack, "ACK parameter differs");
        } else if (op.kind == 1) {
            std::vector<std::uint8_t> payload(op.length % 1024);
            for (std::size_t i = 0; i < payload.size(); ++i)
                payload[i] = static_cast<std::uint8_t>(i * 31 + op.parameter);
            auto got = run(context, driver.execute_with_data(op.command, op.parameter, payload));
            // The command's own answer first; the data packet goes out only after an ACK.
            auto acked = check_response(std::expected<std::uint32_t, DriverError>(
                                            got ? std::expected<std::uint32_t, DriverError>(0)
                                                : std::unexpected(got.error())),
                                        model, op.command, false);
            if (acked) {
                auto data = protocol::encode_data(payload);
                expected_out.insert(expected_out.end(), data.begin(), data.end());
                check_response(got, model, op.command, true);
            }
        } else {
            const std::size_t data_len = protocol::DATA_FRAME_OVERHEAD + op.length % 1024;
            auto got = run(context, driver.execute_read_data(op.command, op.parameter, data_len));
            std::expected<std::uint32_t, DriverError> first =
                got ? std::expected<std::uint32_t, DriverError>(0) : std::unexpected(got.error());
            if (check_response(first, model, op.command, false)) {
                auto bytes = next(model, data_len);
                if (!bytes) {
                    check(!got, "data packet without its bytes");
                    check_io(got.error());
                } else if (auto packet = protocol::parse_data(*bytes); !packet) {
                    check(!got, "malformed data packet accepted");
                    check_protocol(got.error(), packet.error());
                } else {
                    check(got && *got == *packet, "data packet differs from the parser's");
                }
            }
        }
        // Exactly the command (and the data packet after an ACK) went out, and the driver read
        // exactly as far as the parsers needed: never into the next answer.
        check(std::equal(wire.out.begin() + static_cast<std::ptrdiff_t>(sent_before), wire.out.end(),
                         expected_out.begin(), expected_out.end()),
              "driver sent something else");
        check(wire.pos == model.pos, "driver read past its packet");
    }
}

}  // namespace tamsor::fuzz_stream

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tamsor::fuzz_stream::one({data, size});
    return 0;
}
