// Who a request names, whether an enrolled person may still be admitted, and their document.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "storage/enrollment_store.hpp"

namespace tamsor::resolver {

struct BadgeInput {
    std::string badge;
    std::string contract;
};
// A user id (normal mode) or a badge within a contract (vamo mode).
using ResolverInput = std::variant<UserId, BadgeInput>;

struct ResolvedUser {
    UserId user_id;
    std::optional<std::string> name;
    std::optional<std::string> badge;
    std::optional<std::string> contract;
    bool operator==(const ResolvedUser&) const = default;
};

struct UserResolverError {
    struct BadgeNotFound {
        std::string badge;
        std::string contract;
    };
    struct UserNotFound {
        UserId user_id;
    };
    struct UserDisabled {
        UserId user_id;
    };
    struct InputMismatch {
        std::string expected;  // "user_id (normal mode)" or "badge+contract (vamo mode)"
    };
    struct Backend {
        std::string error;
    };
    std::variant<BadgeNotFound, UserNotFound, UserDisabled, InputMismatch, Backend> kind;

    std::string message() const {
        return std::visit(
            [](const auto& k) -> std::string {
                using K = std::decay_t<decltype(k)>;
                if constexpr (std::is_same_v<K, BadgeNotFound>)
                    return "badge not found: " + k.contract + "::" + k.badge;
                else if constexpr (std::is_same_v<K, UserNotFound>)
                    return "user not found: " + k.user_id;
                else if constexpr (std::is_same_v<K, UserDisabled>)
                    return "user disabled: " + k.user_id;
                else if constexpr (std::is_same_v<K, InputMismatch>)
                    return "resolver input mismatch: expected " + k.expected + " for this mode";
                else
                    return "resolver backend error: " + k.error;
            },
            kind);
    }
};

template <class T>
using ResolverResult = std::expected<T, UserResolverError>;

class UserResolver {
public:
    virtual ~UserResolver() = default;
    virtual boost::asio::awaitable<ResolverResult<ResolvedUser>> resolve(ResolverInput input) = 0;
    virtual boost::asio::awaitable<ResolverResult<bool>> is_enabled(const UserId& user_id) = 0;
    // `is_enabled` of many people, the answers in the order asked. A sync checks every enrolled
    // person: one request per person would cost a server thousands of requests per board and
    // change. This default asks one by one; a resolver that can ask in bulk does.
    virtual boost::asio::awaitable<std::vector<ResolverResult<bool>>> are_enabled(
        std::span<const UserId> user_ids) {
        std::vector<ResolverResult<bool>> answers;
        answers.reserve(user_ids.size());
        for (const auto& user_id : user_ids) answers.push_back(co_await is_enabled(user_id));
        co_return answers;
    }
    virtual boost::asio::awaitable<ResolverResult<std::optional<json::Json>>> fetch_user_doc(
        const UserId& user_id) = 0;
    // `is_enabled` answered from the person's document as a change feed delivered it (null when
    // deleted), without asking anyone.
    virtual ResolverResult<bool> enabled_in(const UserId& user_id, const json::Json& doc) const = 0;
};

}  // namespace tamsor::resolver
