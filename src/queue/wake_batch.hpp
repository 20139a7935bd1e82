// Waking the writers of a fan-out together. The transport implements a
// Waker per writer; a fan-out owns a WakeBatch, hands it every wake-up its
// pushes give, and the batch hands them over per event loop when it ends.
#pragma once

#include <memory>
#include <vector>

namespace rz {

/// Wakes one connection's writer; implemented by the transport.
class Waker {
public:
    virtual ~Waker() = default;
    /// Wakes the writer from any thread, never inside the caller (who may
    /// hold the State lock).
    virtual void wake() = 0;
    /// Writers whose wakers give the same loop are woken together, by the
    /// first one's wake_together; wakers of one loop are of one type.
    virtual const void* loop() const = 0;
    /// Wakes every writer of `group` (this one's loop): one crossing to the
    /// loop instead of one per writer. May take the group's elements.
    virtual void wake_together(std::vector<std::shared_ptr<Waker>>& group) = 0;
};

/// The wake-ups of one fan-out, held back until it ends and then handed
/// over grouped by loop, in the order the loops were first seen.
class WakeBatch {
public:
    WakeBatch() = default;
    ~WakeBatch() { flush(); }
    WakeBatch(const WakeBatch&) = delete;
    WakeBatch& operator=(const WakeBatch&) = delete;

    /// Holds back a wake-up; on failure (out of memory) wakes at once.
    void add(std::shared_ptr<Waker> waker);
    /// Hands over what is held back now.
    void flush();

private:
    std::vector<std::shared_ptr<Waker>> wakers_;
};

}  // namespace rz
