#include "hosting/host_command.hpp"

#include <thread>

#include "hub/hosting_status.hpp"
#include "hosting/lan_server.hpp"
#include "hosting/tunnel.hpp"

namespace rz {

void run_host_command(const std::string& action, const StatePtr& sp,
                      const boost::asio::any_io_executor& exec) {
    {
        std::lock_guard lk(sp->mu);
        State& st = sp->st;
        st.hosting_busy = action;
        st.hosting_error.reset();
        broadcast_hosting_status(st);
    }
    std::optional<std::string> result;
    if (action == "host_lan") {
        result = start_lan_server(sp, exec);
    } else if (action == "host_lan_off") {
        stop_lan_server(sp);
    } else if (action == "host_tunnel") {
        result = start_tunnel(sp);
    } else if (action == "host_tunnel_off") {
        stop_tunnel(sp);
    }
    std::lock_guard lk(sp->mu);
    State& st = sp->st;
    st.hosting_busy.reset();
    st.hosting_error = std::move(result);
    broadcast_hosting_status(st);
}

void HostCommandQueue::enqueue(StatePtr sp, std::string action) {
    std::lock_guard lk(mu_);
    queue_.emplace_back(std::move(sp), std::move(action));
    if (worker_running_) return;
    worker_running_ = true;
    // The worker ends when the queue is empty; the next command starts a new one.
    std::thread([self = shared_from_this()] { self->drain(); }).detach();
}

void HostCommandQueue::drain() {
    for (;;) {
        std::pair<StatePtr, std::string> job;
        {
            std::lock_guard lk(mu_);
            if (queue_.empty()) {
                worker_running_ = false;
                return;
            }
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            run_host_command(job.second, job.first, exec_);
        } catch (...) {
            // A failure inside one command (memory, thread limits) must not
            // stop the commands queued behind it.
        }
    }
}

}  // namespace rz
