// The slot-to-person mapping as the dispatcher sees it. CouchDbStorage implements it; tests use
// in-memory implementations.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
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
    // The mappings without their template copies, for a pass over thousands that needs a copy
    // only now and then (`get_by_user`): a full list would hold every copy twice at once. This
    // default strips a full list.
    virtual boost::asio::awaitable<StoreResult<std::vector<Enrollment>>> list_slots() {
        auto all = co_await list();
        if (all)
            for (auto& enrollment : *all) enrollment.template_.reset();
        co_return all;
    }
    virtual boost::asio::awaitable<StoreResult<std::optional<Enrollment>>> get_by_position(
        SlotPosition slot) = 0;
    virtual boost::asio::awaitable<StoreResult<std::optional<Enrollment>>> get_by_user(
        const UserId& user_id) = 0;
    virtual boost::asio::awaitable<StoreResult<void>> insert(Enrollment enrollment) = 0;
    virtual boost::asio::awaitable<StoreResult<void>> delete_by_position(SlotPosition slot) = 0;
    virtual boost::asio::awaitable<StoreResult<void>> delete_by_user(const UserId& user_id) = 0;
    virtual boost::asio::awaitable<StoreResult<std::optional<SlotPosition>>> find_free_slot() = 0;
    virtual boost::asio::awaitable<StoreResult<std::size_t>> count() = 0;
    // Replaces the template copy a person's mapping keeps (the slot stays); nothing happens
    // for a person without a mapping. This default removes the mapping and inserts it again.
    virtual boost::asio::awaitable<StoreResult<void>> replace_copy(const UserId& user_id, Bytes copy) {
        auto held = co_await get_by_user(user_id);
        if (!held) co_return std::unexpected(std::move(held.error()));
        if (!*held) co_return StoreResult<void>{};
        auto removed = co_await delete_by_user(user_id);
        if (!removed) co_return removed;
        Enrollment replaced{user_id, (*held)->position, std::move(copy)};
        co_return co_await insert(std::move(replaced));
    }
    // The shared template revision held by the slot of a person whose mapping keeps no template
    // copy (enrolled at this board), as far as this board knows: what tells a template replaced
    // elsewhere from the one in the slot. Nothing when unknown.
    virtual std::optional<std::string> held_revision(const UserId& user_id) const {
        auto it = revisions.find(user_id);
        if (it == revisions.end()) return std::nullopt;
        return it->second;
    }
    virtual boost::asio::awaitable<StoreResult<void>> note_revisions(
        std::vector<std::pair<UserId, std::string>> held) {
        for (auto& [user_id, rev] : held) revisions[user_id] = std::move(rev);
        co_return StoreResult<void>{};
    }

protected:
    std::map<UserId, std::string> revisions;
};

}  // namespace tamsor::storage
