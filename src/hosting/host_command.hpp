// One host action ("host_lan", "host_lan_off", "host_tunnel",
// "host_tunnel_off") between two broadcasts of the hosting status.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "hub/state.hpp"

namespace rz {

/// Runs the action on the calling thread (it may block up to the tunnel's
/// URL wait); the outcome shows only in the hosting status. The LAN server
/// serves on `exec`.
void run_host_command(const std::string& action, const StatePtr& sp,
                      const boost::asio::any_io_executor& exec);

/// Runs host commands one at a time, in the order they were queued, on a
/// thread of its own, so that no command's blocking work lands on an I/O
/// thread and no two commands interleave.
class HostCommandQueue : public std::enable_shared_from_this<HostCommandQueue> {
public:
    explicit HostCommandQueue(boost::asio::any_io_executor exec) : exec_(std::move(exec)) {}
    void enqueue(StatePtr sp, std::string action);

private:
    void drain();

    boost::asio::any_io_executor exec_;
    std::mutex mu_;
    std::deque<std::pair<StatePtr, std::string>> queue_;
    bool worker_running_ = false;
};

}  // namespace rz
