/*
 * Queues the WebSocket frames bound for one connection until its writer drains them. Messages are
 * encoded once as server frames and shared by pointer, so one message can sit in many outboxes.
 * Outbox::push appends under a mutex and, once the queue is long, replaces an older queued message
 * that has the same coalesce key. It counts bytes, and if the limit is passed while the writer is
 * blocked, it drops everything except the close marker. drain and drain_or_wait hand the whole
 * queue over, and the waker runs when a push meets a writer that found the queue empty. WakeBatch
 * gathers such wakes on one thread and hands them over in groups when the outermost batch ends.
 */
#include "hub/outbox.hpp"

#include "core/json.hpp"
#include "core/ws_codec.hpp"

namespace rz {

namespace {

// Queue length from which push starts looking up coalesce keys; a shorter queue takes every
// message as it comes, without parsing it.
constexpr size_t kCoalesceFrom = 64;

std::string encode_server_frame(MsgKind kind, std::string_view payload, uint8_t& header_len) {
    // Any kind other than Text or Binary is sent as a close frame.
    WsOpcode op = kind == MsgKind::Text     ? WsOpcode::Text
                  : kind == MsgKind::Binary ? WsOpcode::Binary
                                            : WsOpcode::Close;
    std::string out = encode_ws_frame(op, payload, WsRole::Server);
    // Whatever encode_ws_frame puts before the payload is counted as the header.
    header_len = static_cast<uint8_t>(out.size() - payload.size());
    return out;
}

}  // namespace

// Byte 1 of a binary payload gives the length of the name that follows it, so {k, 3, 'a', 'b',
// 'c', ...} gives "abc"; a length running past the end, or a name that is not UTF-8, gives
// nothing.
std::optional<std::string_view> parse_frame_name(std::string_view frame) {
    if (frame.size() < 2) return std::nullopt;
    size_t len = static_cast<unsigned char>(frame[1]);
    if (2 + len > frame.size()) return std::nullopt;
    std::string_view name = frame.substr(2, len);
    if (!is_valid_utf8(name)) return std::nullopt;
    return name;
}

std::optional<std::string> coalesce_key_of(MsgKind kind, std::string_view payload) {
    if (kind == MsgKind::Text) {
        // Cheap refusal before parsing: the string "update" ends in a quote,
        // so a text without `update"` (a draw with its "updated" member, say)
        // cannot be an "update" and is not parsed.
        if (payload.find("update\"") == std::string_view::npos) return std::nullopt;
        auto v = parse_json(payload);
        if (!v || !v->is_object()) return std::nullopt;
        const std::string* type = get_string(*v, "type");
        if (!type || *type != "update") return std::nullopt;
        const std::string* id = get_string(*v, "id");
        if (!id) return std::nullopt;
        // For example, {"type":"update","id":"p1",...} gives "u:p1", so a later update of p1 can
        // replace this one in the queue.
        return "u:" + *id;
    }
    if (kind == MsgKind::Binary) {
        // At least the kind byte and the length byte must be present; a kind byte of 6 never gets
        // a key.
        if (payload.size() < 2) return std::nullopt;
        auto k = static_cast<unsigned char>(payload[0]);
        if (k == 6) return std::nullopt;
        auto name = parse_frame_name(payload);
        if (!name) return std::nullopt;
        // The key is kind plus name, so {3, 2, 'a', 'b', ...} gives "b:3:ab"; the "u:" and "b:"
        // prefixes keep text keys and binary keys apart.
        std::string key = "b:";
        key += std::to_string(k);
        key += ':';
        key.append(name->data(), name->size());
        return key;
    }
    return std::nullopt;
}

Frame::Frame(MsgKind kind, std::string_view payload)
    : kind_(kind), header_len_(0), bytes_(encode_server_frame(kind, payload, header_len_)) {}

// Takes bytes the producer already encoded; bounded_by_producer_ makes wire_size count them as 0
// against the outbox limit.
Frame::Frame(MsgKind kind, std::string wire, size_t header_len)
    : kind_(kind),
      header_len_(static_cast<uint8_t>(header_len)),
      bounded_by_producer_(true),
      bytes_(std::move(wire)) {}

Frame::Frame(MsgKind kind, std::string_view payload, std::string coalesce_key)
    : Frame(kind, payload) {
    // Stores the given key through key_once_, so coalesce_key() never computes one from the
    // payload afterwards.
    std::call_once(key_once_, [&] { key_ = std::move(coalesce_key); });
}

const std::string* Frame::coalesce_key() const {
    // Computed from the payload the first time it is asked for, and only once even across threads;
    // null when the frame has no key.
    std::call_once(key_once_, [this] { key_ = coalesce_key_of(kind_, payload()); });
    return key_ ? &*key_ : nullptr;
}

std::shared_ptr<const Frame> make_text_frame(std::string_view payload) {
    return std::make_shared<const Frame>(MsgKind::Text, payload);
}

std::shared_ptr<const Frame> make_text_frame(std::string_view payload, std::string coalesce_key) {
    return std::make_shared<const Frame>(MsgKind::Text, payload, std::move(coalesce_key));
}

std::shared_ptr<const Frame> make_binary_frame(std::string_view payload) {
    return std::make_shared<const Frame>(MsgKind::Binary, payload);
}

OutMsg OutMsg::text(std::string_view payload) { return {MsgKind::Text, make_text_frame(payload)}; }
OutMsg OutMsg::binary(std::string_view payload) {
    return {MsgKind::Binary, make_binary_frame(payload)};
}
OutMsg OutMsg::close() { return {MsgKind::Close, nullptr}; }
OutMsg OutMsg::close(uint16_t code, std::string_view reason) {
    std::string payload(2, '\0');
    payload[0] = static_cast<char>(code >> 8);
    payload[1] = static_cast<char>(code & 0xFF);
    // The status code goes big-endian, then at most 123 bytes of reason: 125 bytes in all, the
    // WebSocket limit for a control frame's payload. Code 1000 gives the bytes 0x03 0xE8.
    payload.append(reason.substr(0, 123));
    return {MsgKind::Close, std::make_shared<const Frame>(MsgKind::Close, payload)};
}
OutMsg OutMsg::shared(std::shared_ptr<const Frame> frame) {
    // frame must not be null, since the message takes its kind from it.
    MsgKind k = frame->kind();
    return {k, std::move(frame)};
}

namespace {
// Bytes counted against kOutboxLimit: none for a close without a frame, and none for frames whose
// producer bounds them.
uint64_t wire_size(const OutMsg& m) {
    return m.frame && !m.frame->bounded_by_producer() ? m.frame->wire().size() : 0;
}
}  // namespace

void Outbox::push(OutMsg msg) {
    std::function<void()> wake;
    std::function<void()> overflowed;
    {
        std::lock_guard lk(mu_);
        // The connection is being closed: only its close marker still goes.
        if (overflowed_ && msg.kind != MsgKind::Close) return;
        const std::string* key = nullptr;
        // Close markers and frameless messages are never coalesced, and no key is computed while
        // the queue is under kCoalesceFrom.
        if (pending_.size() >= kCoalesceFrom && msg.kind != MsgKind::Close && msg.frame) {
            key = msg.frame->coalesce_key();
        }
        pending_bytes_ += wire_size(msg);
        if (key) {
            auto it = coalesce_keys_.find(*key);
            // pending_[i] holds sequence base_seq_ + i, so a key whose sequence lies in
            // [base_seq_, next_seq_) still names a queued message. For example, base 100 and
            // sequence 130 is pending_[30]. The newer message takes that slot and its place in
            // line, and the older message's bytes come off.
            if (it != coalesce_keys_.end() && it->second >= base_seq_ && it->second < next_seq_) {
                OutMsg& older = pending_[it->second - base_seq_];
                pending_bytes_ -= wire_size(older);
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
            // A sequence is used up even without a key, so pending_[seq - base_seq_] stays
            // aligned.
            ++next_seq_;
            pending_.push_back(std::move(msg));
        }
        // Overflow needs both too many bytes and a blocked writer; a writer that keeps moving may
        // run past the limit.
        if (pending_bytes_ > kOutboxLimit && writer_blocked_.load(std::memory_order_relaxed))
            overflow_locked(overflowed);
        // Clearing waiting_ here means a writer that found the queue empty is woken once, however
        // many pushes follow.
        if (waiting_ && waker_) {
            waiting_ = false;
            wake = waker_;
        }
    }
    // Both callbacks run after the lock is released, so they may call back into this Outbox
    // without finding mu_ held.
    if (wake) wake();
    if (overflowed) overflowed();
}

void Outbox::overflow_locked(std::function<void()>& notify) {
    overflowed_ = true;
    // The queued messages move to dropped_, to be freed by the next drain_or_wait outside the
    // lock; setting base_seq_ to next_seq_ puts every earlier sequence out of range.
    dropped_.swap(pending_);
    pending_.clear();
    coalesce_keys_.clear();
    pending_bytes_ = 0;
    base_seq_ = next_seq_;
    notify = overflow_handler_;
}

std::vector<OutMsg> Outbox::drain() {
    std::vector<OutMsg> out;
    drain_or_wait(out);
    // drain never leaves waiting_ set, even when it found nothing, so it does not arm the waker.
    std::lock_guard lk(mu_);
    waiting_ = false;
    return out;
}

bool Outbox::drain_or_wait(std::vector<OutMsg>& out) {
    // Declared before lk, so it is destroyed after the lock is released.
    std::vector<OutMsg> dropped;  // freed after the lock is let go
    std::lock_guard lk(mu_);
    dropped.swap(dropped_);
    // Keys and the byte count reset on every call, the empty case included, because the queue is
    // empty once this returns.
    coalesce_keys_.clear();
    pending_bytes_ = 0;
    if (pending_.empty()) {
        // Nothing is queued, so the next push calls the waker.
        waiting_ = true;
        return false;
    }
    // An empty out takes the queue by swap without moving each message; otherwise the messages are
    // appended after what out already holds.
    if (out.empty()) {
        out.swap(pending_);
    } else {
        out.reserve(out.size() + pending_.size());
        for (auto& m : pending_) out.push_back(std::move(m));
    }
    pending_.clear();
    base_seq_ = next_seq_;
    return true;
}

void Outbox::set_waker(std::function<void()> waker) {
    std::lock_guard lk(mu_);
    waker_ = std::move(waker);
    // Without a waker nobody can be woken, so the writer is not marked as waiting.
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

namespace {
// The outermost WakeBatch on this thread; nested ones leave this pointer as it is and collect
// nothing themselves.
thread_local WakeBatch* active_batch = nullptr;
}

WakeBatch::WakeBatch() : outer_(active_batch == nullptr) {
    if (outer_) active_batch = this;
}

WakeBatch::~WakeBatch() {
    if (!outer_) return;
    active_batch = nullptr;
    // Group by (flush, loop), keeping the first-seen order of the groups.
    std::vector<std::shared_ptr<void>> group;
    // Groups by (loop, flush) in first-seen order, resetting each target taken so later passes
    // skip it. For example, entries A(L1,f), B(L2,f) and C(L1,f) give f({A,C}) and then f({B}).
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (!entries_[i].target) continue;
        const Entry head = entries_[i];
        group.clear();
        for (size_t j = i; j < entries_.size(); ++j) {
            if (entries_[j].target && entries_[j].loop == head.loop &&
                entries_[j].flush == head.flush) {
                group.push_back(std::move(entries_[j].target));
                entries_[j].target.reset();
            }
        }
        try {
            head.flush(group);
        } catch (...) {
            // Out of memory while handing over: those writers wake with their
            // next message instead.
        }
    }
}

// Returns false when no batch is active on this thread or the entry cannot be stored; the caller
// then has to wake the target itself.
bool WakeBatch::defer(const void* loop, Flush flush, std::shared_ptr<void> target) {
    WakeBatch* b = active_batch;
    if (b == nullptr) return false;
    try {
        b->entries_.push_back({loop, flush, std::move(target)});
    } catch (...) {
        return false;
    }
    return true;
}

std::shared_ptr<Outbox> new_outbox() { return std::make_shared<Outbox>(); }

void push_outbox(const std::shared_ptr<Outbox>& outbox, OutMsg msg) { outbox->push(std::move(msg)); }

std::vector<OutMsg> drain_outbox(const std::shared_ptr<Outbox>& outbox) { return outbox->drain(); }

}  // namespace rz
