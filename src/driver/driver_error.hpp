// The failures of one driver operation.
#pragma once

#include <string>
#include <variant>

#include <fmt/format.h>

#include "protocol/packet.hpp"

namespace tamsor::driver {

struct DriverError {
    struct Protocol {
        protocol::PacketError error;
    };
    struct Io {
        std::string text;  // the stream's own error text
    };
    struct Nack {
        protocol::Command command;
        protocol::NackError error;
    };
    struct Timeout {};

    std::variant<Protocol, Io, Nack, Timeout> kind;

    std::string message() const {
        return std::visit(
            [](const auto& k) -> std::string {
                using K = std::decay_t<decltype(k)>;
                if constexpr (std::is_same_v<K, Protocol>)
                    return "protocol error: " + k.error.message();
                else if constexpr (std::is_same_v<K, Io>)
                    return "transport I/O error: " + k.text;
                else if constexpr (std::is_same_v<K, Nack>)
                    return fmt::format("device NACK for {}: {}", protocol::command_name(k.command),
                                       k.error.to_string());
                else
                    return "driver operation timed out";
            },
            kind);
    }

    // The stream failed or the module did not answer in time (counts towards the fatal budget).
    bool is_transport() const {
        return std::holds_alternative<Io>(kind) || std::holds_alternative<Timeout>(kind);
    }
    // The module answered with this negative acknowledgement.
    const Nack* nack() const { return std::get_if<Nack>(&kind); }
    bool is_nack(protocol::NackError::Kind k) const {
        auto* n = nack();
        return n && n->error.kind == k;
    }
};

}  // namespace tamsor::driver
