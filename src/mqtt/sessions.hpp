// The identify and enroll sessions: one at a time, started and stopped by the controller's
// legacy commands, each a loop of dispatcher requests with pauses between attempts.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <variant>

#include "common/task_group.hpp"
#include "dispatcher/handle.hpp"
#include "mqtt/client.hpp"
#include "transport/router.hpp"

namespace tamsor::mqtt {

using MqttHandle = std::shared_ptr<MqttClient>;

// The pauses of the identify and enroll sessions.
struct SessionTimings {
    SessionTimings() = default;  // not an aggregate (DEVELOPERS.md, compiler pitfalls)
    SessionTimings(std::chrono::milliseconds identify, std::chrono::milliseconds enroll)
        : identify_retry_delay(identify), enroll_retry_delay(enroll) {}
    std::chrono::milliseconds identify_retry_delay{1000};  // after an identify error
    std::chrono::milliseconds enroll_retry_delay{2000};    // between enroll attempts
};
inline constexpr int ENROLL_MAX_ATTEMPTS = 3;

// Identify and enroll sessions.
enum class SessionKind { Identify, Enroll };

namespace session_command {
struct Enable {};
struct Disable {};
struct StartEnroll {
    dispatcher::Request request;
    transport::Origin origin;
};
}  // namespace session_command
using SessionCommand = std::variant<session_command::Enable, session_command::Disable,
                                    session_command::StartEnroll>;

// An unbounded first-in first-out queue from the ingress loop (sole sender) to the session task.
class SessionQueue;
std::shared_ptr<SessionQueue> make_session_queue(const boost::asio::any_io_executor& executor);
// False when the session task has gone.
bool send_session_command(SessionQueue& queue, SessionCommand command);
void close_session_queue(SessionQueue& queue);
// The session running now, if any.
std::optional<SessionKind> active_session(const SessionQueue& queue);

// Runs until the queue is closed; owns the single session slot. Each session runs as a task of
// `tasks`.
boost::asio::awaitable<void> session_task(std::shared_ptr<SessionQueue> queue, MqttHandle client,
                                          dispatcher::DispatcherHandle handle, TaskGroup tasks,
                                          SessionTimings timings = SessionTimings());

}  // namespace tamsor::mqtt
