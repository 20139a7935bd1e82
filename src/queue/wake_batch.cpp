#include "queue/wake_batch.hpp"

#include <utility>

namespace rz {

namespace {
void wake_alone(Waker& w) {
    try {
        w.wake();
    } catch (...) {
        // Out of memory: the writer wakes with its next message instead.
    }
}
}  // namespace

void WakeBatch::add(std::shared_ptr<Waker> waker) {
    try {
        wakers_.push_back(std::move(waker));
    } catch (...) {
        wake_alone(*waker);
    }
}

void WakeBatch::flush() {
    if (wakers_.empty()) return;
    std::vector<std::shared_ptr<Waker>> pending;
    pending.swap(wakers_);
    // Few loops: one pass per loop, keeping the first-seen order of loops
    // and the given order within each.
    std::vector<std::shared_ptr<Waker>> group;
    try {
        group.reserve(pending.size());
    } catch (...) {
        for (auto& w : pending) wake_alone(*w);
        return;
    }
    for (size_t i = 0; i < pending.size(); ++i) {
        if (!pending[i]) continue;
        const void* loop = pending[i]->loop();
        group.clear();
        for (size_t j = i; j < pending.size(); ++j) {
            if (pending[j] && pending[j]->loop() == loop) group.push_back(std::move(pending[j]));
        }
        try {
            std::shared_ptr<Waker> head = group.front();
            head->wake_together(group);
        } catch (...) {
            // Out of memory while handing over: those writers wake with their
            // next message instead.
        }
    }
}

}  // namespace rz
