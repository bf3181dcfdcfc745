// What the dispatcher's flow files share: their log target and the error-value shorthand.
#pragma once

#include <expected>
#include <string_view>
#include <utility>

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

#include "dispatcher/core_task.hpp"

namespace tamsor::dispatcher::flow {

// Every flow logs as the task that runs it.
inline constexpr std::string_view T = CORE_TASK_TARGET;

template <class K>
std::unexpected<DispatcherError> fail(K kind) {
    return std::unexpected(DispatcherError(std::move(kind)));
}

// Sync loads and uploads hold thousands of short-lived templates. glibc keeps the chunks they
// leave behind inside its arenas, resident for the life of the process; once such work is done
// they go back to the system.
inline void release_free_memory() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

}  // namespace tamsor::dispatcher::flow
