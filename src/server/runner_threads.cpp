#include "server/runner_threads.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

#include "server/startup.hpp"

namespace rz {

RunnerThreads::RunnerThreads(boost::asio::io_context& ctx, unsigned n) : ctx_(ctx), n_(std::max(n, 1u)) {
    std::lock_guard lk(mu_);
    for (unsigned i = 0; i < n_; ++i) start_thread();
}

RunnerThreads::~RunnerThreads() {
    stop();
    join();
}

void RunnerThreads::start_thread() { threads_.emplace_back([this] { work(); }); }

void RunnerThreads::stop() {
    std::lock_guard lk(mu_);
    stopping_ = true;
    ctx_.stop();
    cv_.notify_all();
}

void RunnerThreads::join() {
    for (;;) {
        std::list<std::thread> batch;
        {
            std::lock_guard lk(mu_);
            batch.swap(threads_);
        }
        if (batch.empty()) return;
        for (auto& t : batch) {
            if (t.joinable()) t.join();
        }
    }
}

void RunnerThreads::work() {
    for (;;) {
        run_until_stopped(ctx_);
        std::unique_lock lk(mu_);
        if (stopping_ || !handover_) return;
        if (++left_ < n_) {
            // Not the last: end now; the last one starts the successors.
        } else {
            left_ = 0;
            handover_ = false;
            ctx_.restart();
            unsigned started = 0;
            try {
                for (; started < n_; ++started) start_thread();
            } catch (...) {
                // No new thread at all: this one goes on with the loop.
                if (started == 0) {
                    cv_.notify_all();
                    continue;
                }
            }
            ++handovers_;
            cv_.notify_all();
        }
        // This thread's place is taken: it runs out on its own, handing back
        // what it cached.
        auto self = std::find_if(threads_.begin(), threads_.end(),
                                 [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
        if (self != threads_.end()) {
            self->detach();
            threads_.erase(self);
        }
        return;
    }
}

bool RunnerThreads::refresh(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    if (stopping_) return false;
    unsigned long target = handovers_ + 1;
    if (!handover_) {
        handover_ = true;
        boost::asio::post(ctx_, [this] {
            std::lock_guard lk(mu_);
            // A request served already (or the loop going away) needs no stop.
            if (handover_ && !stopping_) ctx_.stop();
        });
    }
    cv_.wait_for(lk, limit, [&] { return handovers_ >= target || stopping_; });
    return handovers_ >= target;
}

unsigned long RunnerThreads::handovers() const {
    std::lock_guard lk(mu_);
    return handovers_;
}

}  // namespace rz
