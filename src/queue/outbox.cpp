/*
 * Encodes each outgoing message once as a server WebSocket frame and queues shared references to
 * it per connection. Producers push under mu_: each push counts wire bytes, coalesces keyed
 * messages once 64 are pending, and hands out the writer's wake-up only after the lock is
 * released. The writer alternates drain_or_wait with socket writes. Sequence numbers tie
 * coalescing keys to slots: pending_[i] has number base_seq_ + i, so a key whose number fell below
 * base_seq_ names a message already taken. An overflow while the writer is blocked moves the queue
 * into dropped_, which the writer frees on its next drain_or_wait.
 */
#include "queue/outbox.hpp"

#include <iterator>

#include "core/utf8.hpp"
#include "core/ws_codec.hpp"

namespace rz {

namespace {

// Below this pending count a keyed push is simply appended and its key is not recorded, so only
// messages queued from here on can be replaced.
constexpr size_t kCoalesceFrom = 64;

std::string encode_server_frame(MsgKind kind, std::string_view payload, uint8_t& header_len) {
    WsOpcode op = kind == MsgKind::Text     ? WsOpcode::Text
                  : kind == MsgKind::Binary ? WsOpcode::Binary
                                            : WsOpcode::Close;
    std::string out = encode_ws_frame(op, payload, WsRole::Server);
    // The header is whatever the codec put before the payload; Frame::payload() later skips
    // exactly this many bytes.
    header_len = static_cast<uint8_t>(out.size() - payload.size());
    return out;
}

}  // namespace

std::optional<std::string_view> parse_frame_name(std::string_view frame) {
    if (frame.size() < 2) return std::nullopt;
    size_t len = static_cast<unsigned char>(frame[1]);
    if (2 + len > frame.size()) return std::nullopt;
    std::string_view name = frame.substr(2, len);
    if (!is_valid_utf8(name)) return std::nullopt;
    return name;
}

// header_len_ is declared before bytes_, so it is initialized to 0 first and then set by
// encode_server_frame while bytes_ is built; reordering these members would break that.
Frame::Frame(MsgKind kind, std::string_view payload, std::string coalesce_key)
    : kind_(kind),
      header_len_(0),
      bytes_(encode_server_frame(kind, payload, header_len_)),
      key_(std::move(coalesce_key)) {}

// This frame has no coalescing key, and bounded_by_producer_ makes wire_size count it as 0 bytes.
Frame::Frame(MsgKind kind, std::string wire, size_t header_len)
    : kind_(kind),
      header_len_(static_cast<uint8_t>(header_len)),
      bounded_by_producer_(true),
      bytes_(std::move(wire)) {}

std::shared_ptr<const Frame> make_text_frame(std::string_view payload, std::string coalesce_key) {
    return std::make_shared<const Frame>(MsgKind::Text, payload, std::move(coalesce_key));
}

std::shared_ptr<const Frame> make_binary_frame(std::string_view payload, std::string coalesce_key) {
    return std::make_shared<const Frame>(MsgKind::Binary, payload, std::move(coalesce_key));
}

OutMsg OutMsg::text(std::string_view payload, std::string coalesce_key) {
    return {MsgKind::Text, make_text_frame(payload, std::move(coalesce_key))};
}
OutMsg OutMsg::binary(std::string_view payload, std::string coalesce_key) {
    return {MsgKind::Binary, make_binary_frame(payload, std::move(coalesce_key))};
}
// A bare close marker: having no frame, it does not set closing_, so later messages are still
// queued.
OutMsg OutMsg::close() { return {MsgKind::Close, nullptr}; }
OutMsg OutMsg::close(uint16_t code, std::string_view reason) {
    std::string payload(2, '\0');
    // The status goes first, high byte first; for example, 1008 becomes bytes 0x03 0xF0. The
    // reason is cut to 123 bytes so that the payload stays within 125 bytes, the WebSocket limit
    // for a control frame.
    payload[0] = static_cast<char>(code >> 8);
    payload[1] = static_cast<char>(code & 0xFF);
    payload.append(reason.substr(0, 123));
    return {MsgKind::Close, std::make_shared<const Frame>(MsgKind::Close, payload)};
}
// The frame must be non-null, since its kind is read from it.
OutMsg OutMsg::shared(std::shared_ptr<const Frame> frame) {
    MsgKind k = frame->kind();
    return {k, std::move(frame)};
}

namespace {
// Bare close markers and producer-bounded frames count 0 toward pending_bytes_ and kOutboxLimit.
uint64_t wire_size(const OutMsg& m) {
    return m.frame && !m.frame->bounded_by_producer() ? m.frame->wire().size() : 0;
}
}  // namespace

void Outbox::push(OutMsg msg, WakeBatch* wakes) {
    std::shared_ptr<Waker> wake;
    std::function<void()> overflowed;
    {
        std::lock_guard lk(mu_);
        // The connection is being closed: only its close marker still goes.
        if ((overflowed_ || closing_.load(std::memory_order_relaxed)) && msg.kind != MsgKind::Close) return;
        // Only a close carrying a status sets closing_; from then on every non-close push returns
        // early.
        if (msg.kind == MsgKind::Close && msg.frame) closing_.store(true, std::memory_order_relaxed);
        const std::string* key = nullptr;
        if (pending_.size() >= kCoalesceFrom && msg.kind != MsgKind::Close && msg.frame) {
            key = msg.frame->coalesce_key();
        }
        // The new message is counted first, so that subtracting a replaced message's size below
        // leaves the net change.
        pending_bytes_ += wire_size(msg);
        if (key) {
            auto it = coalesce_keys_.find(*key);
            // A stored number is live only inside [base_seq_, next_seq_). For example, with
            // base_seq_ 100 and next_seq_ 170, a key at 95 was already taken by the writer, so the
            // new message is appended and the key moves to its number.
            if (it != coalesce_keys_.end() && it->second >= base_seq_ && it->second < next_seq_) {
                OutMsg& older = pending_[it->second - base_seq_];
                pending_bytes_ -= wire_size(older);
                // The newer message takes the older one's position in sending order.
                older = std::move(msg);
            } else {
                uint64_t seq = next_seq_++;
                pending_.push_back(std::move(msg));
                if (it != coalesce_keys_.end()) {
                    it->second = seq;
                } else {
                    coalesce_keys_.emplace(*key, seq);
                }
            }
        } else {
            // Unkeyed messages still use up a number, so that slot positions and base_seq_ stay in
            // step.
            ++next_seq_;
            pending_.push_back(std::move(msg));
        }
        // The limit is enforced only while the writer waits on the socket; a running writer may
        // have more than kOutboxLimit queued.
        if (pending_bytes_ > kOutboxLimit && writer_blocked_.load(std::memory_order_relaxed))
            overflow_locked(overflowed);
        // waiting_ is set only when drain_or_wait found nothing, and clearing it here means only
        // one push per wait calls the waker.
        if (waiting_ && waker_) {
            waiting_ = false;
            wake = waker_;
        }
    }
    // The wake-up and the overflow handler run with mu_ released.
    if (wake) {
        if (wakes) {
            wakes->add(std::move(wake));
        } else {
            wake->wake();
        }
    }
    if (overflowed) overflowed();
}

void Outbox::overflow_locked(std::function<void()>& notify) {
    overflowed_ = true;
    // The queued messages move to dropped_, to be freed by the writer rather than under this
    // producer's locks.
    dropped_.swap(pending_);
    pending_.clear();
    coalesce_keys_.clear();
    pending_bytes_ = 0;
    // Moving base_seq_ to next_seq_ keeps numbering consistent with the now-empty pending_, so no
    // stored key can match.
    base_seq_ = next_seq_;
    // The handler is only copied here and is called by push after the lock is released.
    notify = overflow_handler_;
}

std::vector<OutMsg> Outbox::drain() {
    std::vector<OutMsg> out;
    // Each call appends to out until nothing is pending.
    while (drain_or_wait(out)) {
    }
    std::lock_guard lk(mu_);
    // The final drain_or_wait marked a writer as waiting; clearing that keeps pushes from calling
    // the waker for this caller.
    waiting_ = false;
    return out;
}

bool Outbox::drain_or_wait(std::vector<OutMsg>& out) {
    // Declared before the lock guard, so it is destroyed after the lock is released.
    std::vector<OutMsg> dropped;  // freed after the lock is let go
    std::lock_guard lk(mu_);
    dropped.swap(dropped_);
    if (pending_bytes_ > kWriterBatchBytes && pending_.size() > 1) {
        // A backed-up queue: only its head goes, and the rest keeps counting
        // toward the limit. The keys of what went now point before
        // base_seq_, where push() no longer looks.
        size_t n = 0;
        uint64_t taken = 0;
        for (; n < pending_.size(); ++n) {
            const uint64_t size = wire_size(pending_[n]);
            // The first message is always taken, even when it alone exceeds kWriterBatchBytes. For
            // example, sizes of 3, 2 and 1 MiB take only the 3 MiB message, since 3 + 2 exceeds 4.
            if (n > 0 && taken + size > kWriterBatchBytes) break;
            taken += size;
        }
        const auto head_end = pending_.begin() + static_cast<std::ptrdiff_t>(n);
        out.insert(out.end(), std::make_move_iterator(pending_.begin()), std::make_move_iterator(head_end));
        pending_.erase(pending_.begin(), head_end);
        pending_bytes_ -= taken;
        // Advancing by n keeps pending_[i] numbered base_seq_ + i.
        base_seq_ += n;
        return true;
    }
    // Everything goes now, so every key is forgotten and the byte count restarts at zero.
    coalesce_keys_.clear();
    pending_bytes_ = 0;
    if (pending_.empty()) {
        waiting_ = true;
        return false;
    }
    if (out.empty()) {
        // Trading vectors gives the writer pending_'s storage and leaves pending_ with the
        // writer's emptied one.
        out.swap(pending_);
    } else {
        out.reserve(out.size() + pending_.size());
        for (auto& m : pending_) out.push_back(std::move(m));
    }
    pending_.clear();
    base_seq_ = next_seq_;
    return true;
}

void Outbox::set_waker(std::shared_ptr<Waker> waker) {
    std::lock_guard lk(mu_);
    waker_ = std::move(waker);
    // With no waker, nobody could be woken, so a stale waiting_ is cleared.
    if (!waker_) waiting_ = false;
}

void Outbox::set_overflow_handler(std::function<void()> handler) {
    std::lock_guard lk(mu_);
    overflow_handler_ = std::move(handler);
}

bool Outbox::overflowed() const {
    std::lock_guard lk(mu_);
    return overflowed_;
}

size_t Outbox::pending_count() const {
    std::lock_guard lk(mu_);
    return pending_.size();
}

uint64_t Outbox::pending_bytes() const {
    std::lock_guard lk(mu_);
    return pending_bytes_;
}

uint64_t Outbox::next_seq() const {
    std::lock_guard lk(mu_);
    return next_seq_;
}

std::shared_ptr<Outbox> new_outbox() { return std::make_shared<Outbox>(); }

void push_outbox(const std::shared_ptr<Outbox>& outbox, OutMsg msg) { outbox->push(std::move(msg)); }

}  // namespace rz
