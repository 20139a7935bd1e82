/*
 * Keeps one shared byte count against a fixed limit. ByteBudget hands out Share objects: each
 * share adds its bytes to a common Counter, can grow later, and subtracts its bytes when
 * destroyed. The budget and every share hold the Counter through shared_ptr, so the shares and the
 * budget may be destroyed in any order. Updates use relaxed atomics and a compare-and-swap loop
 * instead of a lock.
 */
#include "core/byte_budget.hpp"

#include <utility>

namespace rz {

struct ByteBudget::Counter {
    explicit Counter(uint64_t l) : limit(l) {}

    bool add(uint64_t n) {
        uint64_t cur = used.load(std::memory_order_relaxed);
        do {
            // The test is written as n > limit - cur so that it cannot wrap; cur stays at or below
            // limit because every addition passes this test first.
            if (n > limit - cur) return false;
        } while (!used.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
        return true;
    }
    void remove(uint64_t n) { used.fetch_sub(n, std::memory_order_relaxed); }

    const uint64_t limit;
    std::atomic<uint64_t> used{0};
};

ByteBudget::Share::Share(std::shared_ptr<Counter> counter, uint64_t bytes)
    : counter_(std::move(counter)), bytes_(bytes) {}

ByteBudget::Share::~Share() { counter_->remove(bytes_); }

bool ByteBudget::Share::grow_to(uint64_t bytes) {
    // A smaller size gives nothing back; the share keeps its larger count.
    if (bytes <= bytes_) return true;
    if (!counter_->add(bytes - bytes_)) return false;
    bytes_ = bytes;
    return true;
}

ByteBudget::ByteBudget(uint64_t limit) : counter_(std::make_shared<Counter>(limit)) {}

std::shared_ptr<ByteBudget::Share> ByteBudget::take(uint64_t bytes) {
    if (!counter_->add(bytes)) return nullptr;
    std::unique_ptr<Share> share;
    try {
        share.reset(new Share(counter_, bytes));
    } catch (...) {
        // The bytes were counted before the share existed, so they are returned here if allocating
        // the share throws.
        counter_->remove(bytes);
        throw;
    }
    // From here on the share gives its bytes back, however this ends.
    return std::shared_ptr<Share>(std::move(share));
}

uint64_t ByteBudget::held() const { return counter_->used.load(std::memory_order_relaxed); }

uint64_t ByteBudget::limit() const { return counter_->limit; }

}  // namespace rz
