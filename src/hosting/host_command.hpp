// One host action ("host_lan", "host_lan_off", "host_tunnel",
// "host_tunnel_off") between two broadcasts of the hosting status.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hub/state.hpp"

namespace rz {

/// Runs the action on the calling thread (it may block up to the tunnel's
/// URL wait); the outcome shows only in the hosting status. The LAN server
/// listens on `exec` and spreads its connections over `loops` in turn (none:
/// they run on `exec`).
void run_host_command(const std::string& action, const StatePtr& sp,
                      const boost::asio::any_io_executor& exec,
                      const std::vector<boost::asio::any_io_executor>& loops = {});

/// What a command acts on: "lan" for host_lan and host_lan_off, "tunnel"
/// for host_tunnel and host_tunnel_off; any other action is its own kind.
std::string_view host_command_kind(std::string_view action);

/// Runs host commands one at a time on a thread of its own, so that no
/// command's blocking work lands on an I/O thread and no two commands
/// interleave. At most one command of each kind waits: a newer one takes
/// its place. A waiting "_off" command runs before waiting starts, so that
/// stopping never waits behind a start of the other kind.
///
/// The thread stays once started, for as long as the queue lives: the
/// tunnel tool it starts is ended by the kernel when that thread ends.
class HostCommandQueue {
public:
    explicit HostCommandQueue(boost::asio::any_io_executor exec,
                              std::vector<boost::asio::any_io_executor> loops = {})
        : exec_(std::move(exec)), loops_(std::move(loops)) {}
    /// Waits for the command in progress; drops those still waiting.
    ~HostCommandQueue();
    HostCommandQueue(const HostCommandQueue&) = delete;
    HostCommandQueue& operator=(const HostCommandQueue&) = delete;

    void enqueue(StatePtr sp, std::string action);

private:
    struct Waiting {
        StatePtr sp;
        std::string action;
    };

    void work();

    const boost::asio::any_io_executor exec_;
    const std::vector<boost::asio::any_io_executor> loops_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Waiting> waiting_;  // one per kind at most, in order of arrival
    bool closing_ = false;
    std::thread worker_;  // started by the first command
};

}  // namespace rz
