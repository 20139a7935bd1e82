// WebSocket framing (RFC 6455) for both ends of a connection. No extension
// is ever negotiated, so every RSV bit must be 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rz {

enum class WsRole : uint8_t {
    Server,  // reads masked frames, writes unmasked ones
    Client,  // reads unmasked frames, writes masked ones
};

struct WsLimits {
    uint64_t max_frame = 0;    // payload bytes of one frame
    uint64_t max_message = 0;  // payload bytes of one (reassembled) message
};

/// Connections accepted on /ws: sources send large images and files whole.
inline constexpr WsLimits kServerWsLimits{268'435'456, 268'435'456};
/// Outgoing connections to another daemon: what the peer's /ws accepts from
/// its own sources and viewers comes back whole, each message in one frame
/// (a newcomer's sync carries the host canvas, up to 64 MiB, in one).
inline constexpr WsLimits kClientWsLimits{268'435'456, 268'435'456};

enum class WsOpcode : uint8_t {
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xA,
};

/// Why a connection's input was refused; the value is the close status.
enum class WsFault : uint16_t {
    None = 0,
    Protocol = 1002,
    BadData = 1007,
    TooBig = 1009,
};

/// One complete frame as the decoder hands it out.
struct WsFrame {
    enum class Type : uint8_t {
        Text,      // last frame of a text message: payload is the whole message
        Binary,    // last frame of a binary message: payload is the whole message
        Fragment,  // a non-final data frame; its bytes are kept until the message ends
        Ping,
        Pong,
        Close,
    };
    Type type = Type::Fragment;
    std::string payload;
};

/// Incremental frame decoder over a byte stream. Feed it bytes (either with
/// feed(), or by reading straight into prepare() and then commit()), then
/// take frames with next() until it asks for more. A fault is final.
class WsDecoder {
public:
    enum class Step : uint8_t { NeedMore, Frame, Fault };

    WsDecoder(WsRole role, WsLimits limits);

    void feed(std::string_view bytes);
    /// Room for at least `n` bytes at the end of the input.
    char* prepare(size_t n);
    void commit(size_t n);
    /// How many bytes the next read should ask for: `dflt`, or more of a large
    /// frame whose header is already in, at most as much again as has come of
    /// it. The buffer grows with the bytes that arrive, never to the length a
    /// header announces.
    size_t read_size_hint(size_t dflt) const;

    Step next(WsFrame& out);
    WsFault fault() const { return fault_; }
    /// Bytes received but not yet taken as frames.
    size_t buffered() const { return len_ - pos_; }
    /// Bytes of the data message under way, headers included: its frames
    /// taken so far and what has come of its next one. 0 between messages.
    /// Meant for when next() has asked for more.
    uint64_t message_bytes() const;
    /// Gives the input buffer back when it is empty and larger than `keep`.
    void trim(size_t keep);
    /// Bytes the input buffer holds room for (what it costs the connection).
    size_t buffer_size() const { return buf_.capacity(); }

private:
    Step fail(WsFault f);

    WsRole role_;
    WsLimits limits_;
    std::string buf_;  // bytes [pos_, len_) are unread input
    size_t pos_ = 0;
    size_t len_ = 0;
    uint64_t want_ = 0;  // whole size of the frame being received, once its header is in
    bool in_message_ = false;
    bool message_is_text_ = false;
    std::string message_;  // fragments of the message being reassembled
    uint64_t message_wire_ = 0;  // bytes of those fragments' frames
    WsFault fault_ = WsFault::None;
};

/// One whole frame: header and payload, masked with a fresh random key in the
/// client role.
std::string encode_ws_frame(WsOpcode op, std::string_view payload, WsRole role, bool fin = true);
/// Appends one whole frame to `out`.
void append_ws_frame(std::string& out, WsOpcode op, std::string_view payload, WsRole role,
                     bool fin = true);

/// The longest header of an unmasked frame: 2 bytes and a 64-bit length.
inline constexpr size_t kMaxWsServerHeader = 10;
/// The header of a whole unmasked frame (server role) whose payload has
/// `payload_size` bytes, for a producer that lays the payload out itself.
std::string ws_server_frame_header(WsOpcode op, uint64_t payload_size);

/// XORs `data` with the 4-byte `key`, as if it started at payload offset 0.
void apply_ws_mask(char* data, size_t n, const unsigned char key[4]);

/// Bytes from the operating system's random source.
void ws_random_bytes(void* out, size_t n);

/// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string ws_accept_key(std::string_view key);

}  // namespace rz
