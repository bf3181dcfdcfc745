// The retained state on "/tamsor/v2/state", over a connection of its own whose last will says
// "offline": a controller or a monitor that subscribes at any time learns whether the service is
// up, also after a crash or a power cut (the broker then publishes the will).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "mqtt/client.hpp"
#include "mqtt/service_side.hpp"

namespace tamsor::mqtt {

// The main connection's options with the client id "<id>-state" and the retained "offline"
// payload as last will.
MqttOptions state_client_options(const MqttConfig& config, const std::string& version,
                                 const std::string& mode);

class StateConnection {
  public:
    static std::expected<std::shared_ptr<StateConnection>, MqttError> create(
        boost::asio::any_io_executor executor, const MqttConfig& config, std::string version,
        std::string mode);

    // Drives the connection. Ends with the error that ended it, or with success once `close`
    // has said goodbye.
    boost::asio::awaitable<std::expected<void, MqttError>> run();
    // Publishes "online" (retained), unless `close` has begun.
    boost::asio::awaitable<void> online();
    // Publishes "offline" (retained; with the reason of a fatal end), then disconnects cleanly,
    // so that the broker does not publish the last will over it. Waits at most `bound` for the
    // broker, which may be gone.
    boost::asio::awaitable<void> close(std::optional<std::string> reason,
                                       std::chrono::steady_clock::duration bound);

  private:
    StateConnection(std::shared_ptr<MqttClient> client, std::string version, std::string mode,
                    const boost::asio::any_io_executor& executor);

    std::shared_ptr<MqttClient> client_;
    std::string version_;
    std::string mode_;
    bool closing_ = false;
    // Signalled when `run` has ended, whichever way.
    boost::asio::experimental::channel<void(boost::system::error_code)> ended_;
};

}  // namespace tamsor::mqtt
