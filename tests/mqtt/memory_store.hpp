// An enrollment store held in memory, for tests of the layers above the dispatcher.
#pragma once

#include <map>
#include <mutex>

#include "storage/enrollment_store.hpp"

namespace tamsor::testing {

// Holds one enrollment per slot in an ordered map behind one mutex; no method awaits anything, so
// each call runs to its co_return under the lock.
class MemoryStore : public storage::EnrollmentStore {
public:
    using Result = storage::StoreResult<void>;

    boost::asio::awaitable<storage::StoreResult<std::vector<storage::Enrollment>>> list() override {
        std::lock_guard lock(mutex_);
        std::vector<storage::Enrollment> out;
        // The list comes out sorted by slot, because std::map iterates in key order.
        for (auto& [slot, e] : by_position_) out.push_back(e);
        co_return out;
    }
    boost::asio::awaitable<storage::StoreResult<std::optional<storage::Enrollment>>> get_by_position(
        SlotPosition slot) override {
        std::lock_guard lock(mutex_);
        auto it = by_position_.find(slot);
        co_return it == by_position_.end() ? std::nullopt : std::optional(it->second);
    }
    boost::asio::awaitable<storage::StoreResult<std::optional<storage::Enrollment>>> get_by_user(
        const UserId& user_id) override {
        std::lock_guard lock(mutex_);
        // A linear scan in slot order: if several slots hold the same user, the lowest slot is
        // returned.
        for (auto& [slot, e] : by_position_)
            if (e.user_id == user_id) co_return std::optional(e);
        co_return std::optional<storage::Enrollment>{};
    }
    boost::asio::awaitable<Result> insert(storage::Enrollment enrollment) override {
        std::lock_guard lock(mutex_);
        // Overwrites any enrollment already at that position instead of refusing it.
        by_position_[enrollment.position] = enrollment;
        co_return Result{};
    }
    boost::asio::awaitable<Result> delete_by_position(SlotPosition slot) override {
        std::lock_guard lock(mutex_);
        // Erasing a slot that is not held still reports success.
        by_position_.erase(slot);
        co_return Result{};
    }
    boost::asio::awaitable<Result> delete_by_user(const UserId& user_id) override {
        std::lock_guard lock(mutex_);
        // Removes every slot held by that user, or none, and succeeds either way.
        std::erase_if(by_position_, [&](auto& kv) { return kv.second.user_id == user_id; });
        co_return Result{};
    }
    boost::asio::awaitable<storage::StoreResult<std::optional<SlotPosition>>> find_free_slot() override {
        std::lock_guard lock(mutex_);
        SlotPosition candidate = 0;
        // Keys ascend from the lowest, so the first key that differs from the running count marks
        // the lowest gap: with slots {0, 1, 3}, candidate reaches 2, meets 3 and stops at 2.
        for (auto& [slot, e] : by_position_) {
            if (slot != candidate) break;
            ++candidate;
        }
        // With slots 0 to SLOT_COUNT - 1 all taken, candidate ends at SLOT_COUNT and the store
        // reports no free slot.
        co_return candidate < SLOT_COUNT ? std::optional(candidate) : std::nullopt;
    }
    boost::asio::awaitable<storage::StoreResult<std::size_t>> count() override {
        std::lock_guard lock(mutex_);
        co_return by_position_.size();
    }

private:
    std::mutex mutex_;
    std::map<SlotPosition, storage::Enrollment> by_position_;
};

}  // namespace tamsor::testing
