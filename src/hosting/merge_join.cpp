#include "hosting/merge_join.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <mutex>
#include <string>
#include <utility>

#include "hosting/peer_http.hpp"
#include "hosting/peer_link.hpp"
#include "hub/merge_commands.hpp"

namespace rz {

namespace {

void reply(const MergeJoinRequest& req, const char* type) {
    if (!req.requester) return;
    Json j = Json::object();
    j["label"] = req.label;
    j["type"] = type;
    j["uri"] = req.url;
    push_outbox(req.requester, OutMsg::text(to_text(j)));
}

// The place the hub gave the join among those under way, given back once
// its probe or login is over (or when the join is torn down mid-way).
class JoinPlace {
public:
    JoinPlace(StatePtr sp, std::string peer_key) : sp_(std::move(sp)), peer_key_(std::move(peer_key)) {}
    ~JoinPlace() { release(); }
    JoinPlace(const JoinPlace&) = delete;
    JoinPlace& operator=(const JoinPlace&) = delete;

    void release() {
        if (!sp_) return;
        std::lock_guard lk(sp_->mu);
        end_merge_join(sp_->st, peer_key_);
        sp_.reset();
    }

private:
    StatePtr sp_;
    std::string peer_key_;
};

// Test and insertion under one hold, so two joins for one label start one
// link, and joins that were under way together start no more than the limit.
void record_link(const boost::asio::any_io_executor& exec, const StatePtr& sp,
                 const MergeJoinRequest& req, std::optional<std::string> token) {
    std::lock_guard lk(sp->mu);
    State& st = sp->st;
    if (st.merge_tasks.count(req.label) || st.merge_tasks.size() >= kMaxPeerLinks) return;
    st.merge_tasks.emplace(req.label, start_peer_link(exec, sp, req.url, req.label, std::move(token)));
}

}  // namespace

boost::asio::awaitable<void> run_merge_join(boost::asio::any_io_executor exec, StatePtr sp,
                                            MergeJoinRequest req) {
    // Given back before the requester hears of the outcome, so that it can
    // send a "merge_auth" at once.
    JoinPlace place(sp, req.label);
    auto addr = parse_peer_address(req.url);
    if (req.password) {
        if (!addr) {
            place.release();
            reply(req, "merge_auth_failed");
            co_return;
        }
        auto token = co_await login_to_peer(addr->host, addr->port, *req.password);
        place.release();
        if (!token) {
            reply(req, "merge_auth_failed");
            co_return;
        }
        record_link(exec, sp, req, std::move(token));
        co_return;
    }
    if (addr) {
        auto status = co_await probe_peer(addr->host, addr->port);
        place.release();
        if (status && *status == 401) {
            reply(req, "merge_auth_required");
            co_return;
        }
    }
    place.release();
    record_link(exec, sp, req, std::nullopt);
}

void spawn_merge_join(const boost::asio::any_io_executor& exec, const StatePtr& sp,
                      MergeJoinRequest req) {
    // A strand of its own: the reply read and its deadline complete in
    // parallel and must not run on two threads at once.
    boost::asio::co_spawn(boost::asio::make_strand(exec), run_merge_join(exec, sp, std::move(req)),
                          [](std::exception_ptr) {});
}

}  // namespace rz
