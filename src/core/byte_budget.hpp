// An allowance of bytes shared by many holders at once (upload bodies across
// connections): shares are taken and grown without a lock, and come back
// when their holder ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace rz {

class ByteBudget {
    struct Counter;

public:
    /// One holder's share; given back when it is destroyed.
    class Share {
    public:
        ~Share();
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;

        /// Grows the share to `bytes` (nothing to do when it is that large
        /// already); false, and the share unchanged, when the budget has not
        /// that much left.
        bool grow_to(uint64_t bytes);
        uint64_t bytes() const { return bytes_; }

    private:
        friend class ByteBudget;
        Share(std::shared_ptr<Counter> counter, uint64_t bytes);

        std::shared_ptr<Counter> counter_;
        uint64_t bytes_;
    };

    explicit ByteBudget(uint64_t limit);

    /// A share of `bytes`, or nullptr when the budget has not that much left.
    /// Shares keep what they count alive, so they may outlive the budget.
    std::shared_ptr<Share> take(uint64_t bytes);
    /// Bytes held by the shares alive now.
    uint64_t held() const;
    uint64_t limit() const;

private:
    std::shared_ptr<Counter> counter_;
};

}  // namespace rz
