#include "server/presence_flush.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <mutex>

#include "hub/presence.hpp"

namespace rz {

namespace asio = boost::asio;

void install_presence_flush(const StatePtr& sp, const asio::any_io_executor& exec) {
    // Weak: State holds the scheduler, which must not keep State alive.
    std::weak_ptr<Shared> weak = sp;
    auto schedule = [weak, exec](std::chrono::nanoseconds delay) {
        auto timer = std::make_shared<asio::steady_timer>(exec, delay);
        timer->async_wait([weak, timer](const boost::system::error_code&) {
            // Also when cancelled: a change left unsent would never go.
            auto sp = weak.lock();
            if (!sp) return;
            try {
                std::lock_guard lk(sp->mu);
                flush_presence(sp->st);
            } catch (...) {
                // Out of memory: the next change sends the list again.
            }
        });
    };
    std::lock_guard lk(sp->mu);
    sp->st.schedule_presence_flush = std::move(schedule);
}

}  // namespace rz
