/*
 * Runs host actions one at a time on a worker thread and broadcasts the hosting status before and
 * after each one. enqueue keeps at most one waiting action per kind, letting a newer one replace
 * it, and starts the worker on first use. work prefers a waiting "_off" action and runs each
 * command outside the queue lock. The destructor sets closing_, drops waiting commands and joins
 * the worker once its current command ends.
 */
#include "hosting/host_command.hpp"

#include <algorithm>

#include "hub/hosting_status.hpp"
#include "hosting/lan_server.hpp"
#include "hosting/tunnel.hpp"

namespace rz {

void run_host_command(const std::string& action, const StatePtr& sp,
                      const boost::asio::any_io_executor& exec,
                      const std::vector<boost::asio::any_io_executor>& loops) {
    {
        std::lock_guard lk(sp->mu);
        State& st = sp->st;
        // The busy mark is set and the old error cleared before the work starts, so viewers see
        // the progress first.
        st.hosting_busy = action;
        st.hosting_error.reset();
        broadcast_hosting_status(st);
    }
    std::optional<std::string> result;
    if (action == "host_lan") {
        result = start_lan_server(sp, exec, loops);
    } else if (action == "host_lan_off") {
        stop_lan_server(sp);
    } else if (action == "host_tunnel") {
        result = start_tunnel(sp);
    } else if (action == "host_tunnel_off") {
        stop_tunnel(sp);
    }
    // A stop, or an unknown action, leaves result empty, so it clears the error along with the
    // busy mark.
    std::lock_guard lk(sp->mu);
    State& st = sp->st;
    st.hosting_busy.reset();
    st.hosting_error = std::move(result);
    broadcast_hosting_status(st);
}

std::string_view host_command_kind(std::string_view action) {
    if (action == "host_lan" || action == "host_lan_off") return "lan";
    if (action == "host_tunnel" || action == "host_tunnel_off") return "tunnel";
    // Two different unknown actions are two kinds, so both can wait at once.
    return action;
}

HostCommandQueue::~HostCommandQueue() {
    {
        std::lock_guard lk(mu_);
        closing_ = true;
        waiting_.clear();
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void HostCommandQueue::enqueue(StatePtr sp, std::string action) {
    {
        std::lock_guard lk(mu_);
        if (closing_) return;
        const std::string_view kind = host_command_kind(action);
        auto same = std::find_if(waiting_.begin(), waiting_.end(), [kind](const Waiting& w) {
            return host_command_kind(w.action) == kind;
        });
        if (same != waiting_.end()) {
            *same = Waiting{std::move(sp), std::move(action)};
        } else {
            waiting_.push_back(Waiting{std::move(sp), std::move(action)});
        }
        // Started under the lock after a joinable check, so a second thread is never created; the
        // worker only returns on closing.
        if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
    }
    cv_.notify_one();
}

void HostCommandQueue::work() {
    for (;;) {
        Waiting job;
        {
            std::unique_lock lk(mu_);
            cv_.wait(lk, [this] { return closing_ || !waiting_.empty(); });
            if (closing_) return;
            auto next = std::find_if(waiting_.begin(), waiting_.end(), [](const Waiting& w) {
                // Example: with [host_tunnel, host_lan_off] waiting, host_lan_off runs first and
                // host_tunnel after it.
                return w.action.ends_with("_off");
            });
            if (next == waiting_.end()) next = waiting_.begin();
            job = std::move(*next);
            waiting_.erase(next);
        }
        try {
            run_host_command(job.action, job.sp, exec_, loops_);
        } catch (...) {
            // A failure inside one command (memory, thread limits) must not
            // stop the commands queued behind it.
        }
    }
}

}  // namespace rz
