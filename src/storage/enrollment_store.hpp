// The slot-to-person mapping as the dispatcher sees it. CouchDbStorage implements it; tests use
// in-memory implementations.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/bytes.hpp"
#include "couchdb/error.hpp"

namespace tamsor {

using SlotPosition = std::uint16_t;  // valid 0..2999
using UserId = std::string;
inline constexpr std::uint32_t SLOT_COUNT = 3000;

}  // namespace tamsor

namespace tamsor::storage {

struct Enrollment {
    UserId user_id;
    SlotPosition position;
    std::optional<Bytes> template_;  // `template` in documents and logs
    bool operator==(const Enrollment&) const = default;
};

struct EnrollmentStoreError {
    struct SlotOccupied {
        SlotPosition slot;
    };
    struct UserAlreadyEnrolled {
        UserId user_id;
    };
    struct Backend {
        couchdb::CouchDbError error;
    };
    std::variant<SlotOccupied, UserAlreadyEnrolled, Backend> kind;

    std::string message() const {
        return std::visit(
            [](const auto& k) -> std::string {
                using K = std::decay_t<decltype(k)>;
                if constexpr (std::is_same_v<K, SlotOccupied>)
                    return fmt::format("slot {} is already occupied", k.slot);
                else if constexpr (std::is_same_v<K, UserAlreadyEnrolled>)
                    return fmt::format("user {} is already enrolled", k.user_id);
                else
                    return "backend error: " + k.error.message();
            },
            kind);
    }
};

template <class T>
using StoreResult = std::expected<T, EnrollmentStoreError>;

class EnrollmentStore {
public:
    virtual ~EnrollmentStore() = default;
    // Reads (1-3, 7, 8) answer from memory and never wait for the network.
    virtual boost::asio::awaitable<StoreResult<std::vector<Enrollment>>> list() = 0;
    virtual boost::asio::awaitable<StoreResult<std::optional<Enrollment>>> get_by_position(
        SlotPosition slot) = 0;
    virtual boost::asio::awaitable<StoreResult<std::optional<Enrollment>>> get_by_user(
        const UserId& user_id) = 0;
    virtual boost::asio::awaitable<StoreResult<void>> insert(Enrollment enrollment) = 0;
    virtual boost::asio::awaitable<StoreResult<void>> delete_by_position(SlotPosition slot) = 0;
    virtual boost::asio::awaitable<StoreResult<void>> delete_by_user(const UserId& user_id) = 0;
    virtual boost::asio::awaitable<StoreResult<std::optional<SlotPosition>>> find_free_slot() = 0;
    virtual boost::asio::awaitable<StoreResult<std::size_t>> count() = 0;
};

}  // namespace tamsor::storage
