/*
 * Fills the State's hook slots: every host action goes through one shared command queue, and each
 * merge request starts its own detached join on `exec`.
 */
#include "hosting/hooks.hpp"

#include <memory>

#include "hosting/host_command.hpp"
#include "hosting/merge_join.hpp"

namespace rz {

void install_hosting_hooks(const StatePtr& sp, const boost::asio::any_io_executor& exec,
                           const std::vector<boost::asio::any_io_executor>& loops) {
    // The lambda's capture keeps this one queue alive for as long as the hook lives.
    auto queue = std::make_shared<HostCommandQueue>(exec, loops);
    sp->hooks.host_command = [queue](const StatePtr& state, std::string action) {
        queue->enqueue(state, std::move(action));
    };
    sp->hooks.merge_join = [exec](const StatePtr& state, MergeJoinRequest req) {
        spawn_merge_join(exec, state, std::move(req));
    };
}

}  // namespace rz
