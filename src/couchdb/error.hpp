// The error of the CouchDB layer, shared by every component that talks to CouchDB.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <fmt/format.h>

namespace tamsor::couchdb {

// "409 Conflict", "500 Internal Server Error": the code and its standard reason phrase.
std::string status_text(unsigned status);

struct CouchDbError {
    struct Http {
        std::string error;  // the HTTP client's own text (transport, unreadable body)
    };
    struct UnexpectedStatus {
        unsigned status;
        std::string body;
    };
    struct InvalidSlot {
        std::uint64_t slot;
    };
    struct Base64 {
        std::string error;
    };
    std::variant<Http, UnexpectedStatus, InvalidSlot, Base64> kind;

    std::string message() const {
        return std::visit(
            [](const auto& k) -> std::string {
                using K = std::decay_t<decltype(k)>;
                if constexpr (std::is_same_v<K, Http>)
                    return "HTTP error: " + k.error;
                else if constexpr (std::is_same_v<K, UnexpectedStatus>)
                    return fmt::format("CouchDB returned {}: {}", status_text(k.status), k.body);
                else if constexpr (std::is_same_v<K, InvalidSlot>)
                    return fmt::format("stored slot {} is out of range — DB corruption?", k.slot);
                else
                    return "base64 decode failed: " + k.error;
            },
            kind);
    }
};

}  // namespace tamsor::couchdb
