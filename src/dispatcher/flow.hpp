// What the dispatcher's flow files share: their log target and the error-value shorthand.
#pragma once

#include <expected>
#include <string_view>
#include <utility>

#include "dispatcher/core_task.hpp"

namespace tamsor::dispatcher::flow {

// Every flow logs as the task that runs it.
inline constexpr std::string_view T = CORE_TASK_TARGET;

template <class K>
std::unexpected<DispatcherError> fail(K kind) {
    return std::unexpected(DispatcherError(std::move(kind)));
}

}  // namespace tamsor::dispatcher::flow
