// LAN hosting: a second listener on the machine's outward address, serving
// the same routes over the same State until told to stop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hub/state.hpp"

namespace rz {

class HttpServer;

/// The LAN server's stop channel: one notification, sent or implied by the
/// sender's drop, that the server's stop task waits for.
class LanStopChannel : public std::enable_shared_from_this<LanStopChannel> {
public:
    explicit LanStopChannel(boost::asio::any_io_executor ex);
    /// Never waits; may be called under the State lock.
    void notify();
    boost::asio::strand<boost::asio::any_io_executor>& strand() { return strand_; }

private:
    friend boost::asio::awaitable<void> lan_shutdown_signal(std::shared_ptr<LanStopChannel> rx);
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    boost::asio::steady_timer timer_;
    std::mutex mu_;
    bool sent_ = false;
};

/// Completes once the channel has been notified. Runs on the channel's strand.
boost::asio::awaitable<void> lan_shutdown_signal(std::shared_ptr<LanStopChannel> rx);

/// Serves until the stop, then closes the listener, lets every HTTP
/// connection finish the request it is on and returns once all have ended.
/// Upgraded WebSocket sessions are not connections of the server any more.
boost::asio::awaitable<void> serve_with_shutdown(std::shared_ptr<HttpServer> server,
                                                 std::shared_ptr<LanStopChannel> rx);

/// Nothing when LAN hosting runs afterwards, else the error text. The
/// listener runs on `exec`; its connections are spread over `loops` in turn
/// as the main listener's are (none: they run on `exec`).
std::optional<std::string> start_lan_server(const StatePtr& sp,
                                            const boost::asio::any_io_executor& exec,
                                            const std::vector<boost::asio::any_io_executor>& loops = {});
void stop_lan_server(const StatePtr& sp);

}  // namespace rz
