/*
 * Implements WebSocket framing in both directions. WsDecoder keeps received bytes in one buffer
 * with a read position. Callers either feed bytes or write through prepare() and commit(), then
 * call next() repeatedly. next() checks one frame header, waits for the whole frame, unmasks it in
 * place, and returns a control frame, a completed text or binary message, or a marker that a
 * fragment was joined; a protocol breach sets a fault that stays. The encoder writes the shortest
 * length form, masks client payloads with random keys, and ws_accept_key derives the handshake
 * reply from SHA-1 and Base64.
 */
#include "core/ws_codec.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <random>

#include "core/base64.hpp"
#include "core/sha1.hpp"
#include "core/utf8.hpp"


namespace rz {

namespace {

// Above this the input buffer is given back once it runs empty, so one huge
// frame does not pin its memory for the rest of the connection.
constexpr size_t kKeepBuffer = 1 << 20;

// Opcodes 0 to 2 are continuation, text and binary, and 8 to 10 are close, ping and pong; every
// other value is refused.
bool valid_opcode(unsigned op) { return op <= 2 || (op >= 8 && op <= 10); }

bool valid_close_code(unsigned code) {
    // Codes below 1000, 1004 to 1006, 1015 to 2999 and 5000 upward are refused.
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
           (code >= 3000 && code <= 4999);
}

uint64_t read_be(const unsigned char* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

WsDecoder::WsDecoder(WsRole role, WsLimits limits) : role_(role), limits_(limits) {}

void WsDecoder::feed(std::string_view bytes) {
    if (bytes.empty()) return;
    std::memcpy(prepare(bytes.size()), bytes.data(), bytes.size());
    commit(bytes.size());
}

// Unread bytes are first slid to the front, and buf_ grows only if that does not free enough room.
// The returned pointer is valid only until the next call that moves or resizes buf_.
char* WsDecoder::prepare(size_t n) {
    if (buf_.size() - len_ < n) {
        if (pos_ > 0) {
            std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
            len_ -= pos_;
            pos_ = 0;
        }
        if (buf_.size() - len_ < n) buf_.resize(len_ + n);
    }
    return buf_.data() + len_;
}

// n must not exceed the size passed to the preceding prepare().
void WsDecoder::commit(size_t n) { len_ += n; }

void WsDecoder::trim(size_t keep) {
    // Acts only when everything buffered has been consumed and the buffer is larger than keep.
    if (pos_ != len_ || buf_.size() <= keep) return;
    std::string().swap(buf_);  // assigning "" would keep the allocation
    pos_ = len_ = 0;
}

size_t WsDecoder::read_size_hint(size_t dflt) const {
    size_t have = len_ - pos_;
    // want_ holds the size of the frame next() is waiting for. With want_ at 1,000,000, 10,000
    // buffered and dflt 16384, the hint is min(990000, 16384) = 16384; with 500,000 buffered it is
    // min(500000, 500000) = 500000.
    if (want_ <= have || want_ - have <= dflt) return dflt;
    // Doubling what has come keeps the copies amortised, and a header that
    // announces 256 MiB and sends ten bytes costs ten bytes, not 256 MiB.
    return static_cast<size_t>(std::min<uint64_t>(want_ - have, std::max(dflt, have)));
}

uint64_t WsDecoder::message_bytes() const {
    // Wire bytes of the fragments already joined, plus buffered input when the next frame in the
    // buffer is a data frame.
    uint64_t n = in_message_ ? message_wire_ : 0;
    // Data opcodes (0, 1, 2) have bit 3 clear, control opcodes have it set.
    if (len_ > pos_ && (static_cast<unsigned char>(buf_[pos_]) & 0x08) == 0) n += len_ - pos_;
    return n;
}

WsDecoder::Step WsDecoder::fail(WsFault f) {
    // The fault persists: every later next() returns Fault at once. The partial message is dropped
    // and its memory released.
    fault_ = f;
    message_.clear();
    message_.shrink_to_fit();
    message_wire_ = 0;
    return Step::Fault;
}

WsDecoder::Step WsDecoder::next(WsFrame& out) {
    if (fault_ != WsFault::None) return Step::Fault;
    size_t avail = len_ - pos_;
    if (avail < 2) return Step::NeedMore;
    auto* p = reinterpret_cast<unsigned char*>(buf_.data() + pos_);
    bool fin = (p[0] & 0x80) != 0;
    unsigned op = p[0] & 0x0F;
    // A frame with any of the three reserved bits set is refused.
    if ((p[0] & 0x70) != 0) return fail(WsFault::Protocol);
    if (!valid_opcode(op)) return fail(WsFault::Protocol);
    bool control = (op & 0x8) != 0;
    bool masked = (p[1] & 0x80) != 0;
    // The decoder for a server expects masked frames and the decoder for a client expects unmasked
    // ones.
    if (masked != (role_ == WsRole::Server)) return fail(WsFault::Protocol);
    unsigned len7 = p[1] & 0x7F;
    // Control frames may not be fragmented and carry at most 125 payload bytes.
    if (control && (!fin || len7 > 125)) return fail(WsFault::Protocol);

    size_t hdr = 2;
    uint64_t len = len7;
    if (len7 == 126) {
        if (avail < 4) return Step::NeedMore;
        len = read_be(p + 2, 2);
        // A 16-bit length under 126 could have used the 7-bit form, so it is refused. Likewise a
        // 64-bit length must exceed 0xFFFF and keep its top bit clear.
        if (len < 126) return fail(WsFault::Protocol);  // lengths use the shortest form
        hdr = 4;
    } else if (len7 == 127) {
        if (avail < 10) return Step::NeedMore;
        len = read_be(p + 2, 8);
        if ((len >> 63) != 0 || len <= 0xFFFF) return fail(WsFault::Protocol);
        hdr = 10;
    }
    // The four-byte mask key follows the length.
    if (masked) hdr += 4;

    // A continuation needs an open message, and a new text or binary frame cannot start inside
    // one.
    if (op == 0 && !in_message_) return fail(WsFault::Protocol);
    if ((op == 1 || op == 2) && in_message_) return fail(WsFault::Protocol);
    // Refuse oversized input from the header alone, before buffering it.
    if (len > limits_.max_frame) return fail(WsFault::TooBig);
    // The remaining message allowance: with max_message 1000 and 900 bytes already joined, a data
    // frame over 100 bytes fails. The min keeps the subtraction from wrapping.
    if (!control && len > limits_.max_message - std::min<uint64_t>(message_.size(), limits_.max_message))
        return fail(WsFault::TooBig);

    // Recording the full frame size lets read_size_hint size reads before the frame is complete.
    want_ = hdr + len;
    if (avail < want_) return Step::NeedMore;

    char* payload = reinterpret_cast<char*>(p) + hdr;
    size_t n = static_cast<size_t>(len);
    // Unmasked in place inside buf_, with the key in the four bytes just before the payload.
    if (masked) apply_ws_mask(payload, n, p + hdr - 4);
    std::string_view body(payload, n);
    const uint64_t frame_wire = want_;
    // The frame is consumed before its payload is copied; body stays valid because nothing in the
    // switch resizes buf_.
    pos_ += static_cast<size_t>(want_);
    want_ = 0;

    Step result = Step::Frame;
    switch (op) {
        case 0x9:
            out.type = WsFrame::Type::Ping;
            out.payload.assign(body);
            break;
        case 0xA:
            out.type = WsFrame::Type::Pong;
            out.payload.assign(body);
            break;
        case 0x8:
            // One byte cannot hold the two-byte status code; an empty close payload is allowed.
            if (n == 1) {
                result = fail(WsFault::Protocol);
                break;
            }
            if (n >= 2) {
                unsigned code = read_be(reinterpret_cast<const unsigned char*>(payload), 2);
                if (!valid_close_code(code)) {
                    result = fail(WsFault::Protocol);
                    break;
                }
                // The reason text after the code must be valid UTF-8.
                if (!is_valid_utf8(body.substr(2))) {
                    result = fail(WsFault::BadData);
                    break;
                }
            }
            out.type = WsFrame::Type::Close;
            out.payload.assign(body);
            break;
        default:
            // Opcode 1 or 2 starts a message, and message_is_text_ keeps its kind through the
            // continuations, which carry opcode 0.
            if (op != 0) {
                message_is_text_ = op == 1;
                if (!fin) {
                    in_message_ = true;
                    // The first fragment's wire size starts the count that message_bytes()
                    // reports.
                    message_wire_ = frame_wire;
                    message_.assign(body);
                    out.type = WsFrame::Type::Fragment;
                    // Fragment frames carry no payload; the data waits in message_ until the final
                    // frame.
                    out.payload.clear();
                    break;
                }
                // An unfragmented message goes straight to out without passing through message_.
                out.payload.assign(body);
            } else {
                message_.append(body);
                message_wire_ += frame_wire;
                if (!fin) {
                    out.type = WsFrame::Type::Fragment;
                    out.payload.clear();
                    break;
                }
                in_message_ = false;
                message_wire_ = 0;
                out.payload = std::move(message_);
                // Reassigning after the move leaves message_ empty for the next message.
                message_ = std::string();
            }
            if (message_is_text_) {
                // Text is checked only once the message is whole, since a fragment may end inside
                // a character.
                if (!is_valid_utf8(out.payload)) {
                    result = fail(WsFault::BadData);
                    break;
                }
                out.type = WsFrame::Type::Text;
            } else {
                out.type = WsFrame::Type::Binary;
            }
            break;
    }
    // Everything is consumed, so reading restarts at the front, and an oversized buffer is freed.
    if (pos_ == len_) {
        pos_ = len_ = 0;
        if (buf_.size() > kKeepBuffer) std::string().swap(buf_);
    } else if (buf_.size() > kKeepBuffer && len_ - pos_ <= kKeepBuffer / 2) {
        // A large frame has gone and only the start of the next is left:
        // move that into a buffer of its own size rather than keep the
        // large one for a connection that may now send little.
        std::string rest(buf_, pos_, len_ - pos_);
        // With a 4 MiB buffer and 300 bytes of the next frame left, those 300 bytes move into a
        // string of their own and the large allocation is freed.
        buf_.swap(rest);
        len_ -= pos_;
        pos_ = 0;
    }
    return result;
}

void apply_ws_mask(char* data, size_t n, const unsigned char key[4]) {
    size_t i = 0;
    // Longer payloads are XORed eight bytes at a time with the key repeated twice; memcpy avoids
    // unaligned access. Because 8 is a multiple of 4, the key phase still matches i & 3 in the
    // tail loop.
    if (n >= 16) {
        unsigned char k8[8];
        for (int j = 0; j < 8; ++j) k8[j] = key[j & 3];
        uint64_t k;
        std::memcpy(&k, k8, 8);
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            std::memcpy(&w, data + i, 8);
            w ^= k;
            std::memcpy(data + i, &w, 8);
        }
    }
    // The remaining bytes, or all of them for short payloads; i & 3 picks the key byte by
    // position.
    for (; i < n; ++i) data[i] = static_cast<char>(data[i] ^ key[i & 3]);
}

void ws_random_bytes(void* out, size_t n) {
    // One random_device per thread, so concurrent callers do not share one.
    thread_local std::random_device rd;
    auto* p = static_cast<unsigned char*>(out);
    while (n > 0) {
        uint32_t r = rd();
        // Each draw yields four bytes, and the last copy takes only what is left.
        size_t k = n < 4 ? n : 4;
        std::memcpy(p, &r, k);
        p += k;
        n -= k;
    }
}

namespace {

// The header up to the mask key: opcode, then the length in its shortest
// form. Returns the bytes written (at most 10).
size_t put_ws_header(unsigned char* hdr, WsOpcode op, uint64_t n, bool masked, bool fin) {
    size_t h = 0;
    // fin sets the top bit and the opcode fills the low four bits.
    hdr[h++] = static_cast<unsigned char>((fin ? 0x80 : 0x00) | static_cast<unsigned>(op));
    unsigned char mask_bit = masked ? 0x80 : 0x00;
    // Up to 125 fits the 7-bit field, up to 65535 uses 126 plus two bytes, and larger sizes use
    // 127 plus eight big-endian bytes. For example, 300 gives 126, 0x01, 0x2C.
    if (n < 126) {
        hdr[h++] = static_cast<unsigned char>(mask_bit | n);
    } else if (n <= 0xFFFF) {
        hdr[h++] = mask_bit | 126;
        hdr[h++] = static_cast<unsigned char>(n >> 8);
        hdr[h++] = static_cast<unsigned char>(n);
    } else {
        hdr[h++] = mask_bit | 127;
        for (int i = 7; i >= 0; --i) hdr[h++] = static_cast<unsigned char>(n >> (8 * i));
    }
    return h;
}

}  // namespace

std::string ws_server_frame_header(WsOpcode op, uint64_t payload_size) {
    unsigned char hdr[kMaxWsServerHeader];
    size_t h = put_ws_header(hdr, op, payload_size, false, true);
    return std::string(reinterpret_cast<const char*>(hdr), h);
}

void append_ws_frame(std::string& out, WsOpcode op, std::string_view payload, WsRole role,
                     bool fin) {
    // At most 10 header bytes plus a 4-byte mask key.
    unsigned char hdr[14];
    size_t h = put_ws_header(hdr, op, payload.size(), role == WsRole::Client, fin);
    // For the server role the key is not used and the payload goes out unmasked.
    unsigned char key[4] = {0, 0, 0, 0};
    if (role == WsRole::Client) {
        ws_random_bytes(key, 4);
        std::memcpy(hdr + h, key, 4);
        h += 4;
    }
    size_t start = out.size();
    out.append(reinterpret_cast<const char*>(hdr), h);
    out.append(payload.data(), payload.size());
    // Masking happens on the appended copy, so the caller's payload is left untouched.
    if (role == WsRole::Client) apply_ws_mask(out.data() + start + h, payload.size(), key);
}

std::string encode_ws_frame(WsOpcode op, std::string_view payload, WsRole role, bool fin) {
    std::string out;
    out.reserve(payload.size() + 14);
    append_ws_frame(out, op, payload, role, fin);
    return out;
}

std::string ws_accept_key(std::string_view key) {
    // The fixed GUID appended to the client's key; the accept value is the Base64 of the SHA-1 of
    // the two joined.
    static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string text;
    text.reserve(key.size() + kGuid.size());
    text.append(key).append(kGuid);
    auto digest = sha1(text);
    // The 20-byte digest gives a 28-character Base64 string, ending in one "=".
    return base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace rz
