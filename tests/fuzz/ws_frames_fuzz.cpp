// The WebSocket frame reader in both roles with small limits: arbitrary
// bytes fed in arbitrary pieces, and messages written by the other side's
// encoder, fragmented and interleaved with pings, read back whole.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.hpp"
#include "core/ws_codec.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace rz;

constexpr const char* kFailure = "websocket frame check failed";

// Feeds `bytes` in pieces of the given sizes, through feed() or through
// prepare()/commit(), and collects every frame until more input is needed
// or the reader faults.
struct Reader {
    // Decoder under test, built with the same limits the frames are checked against.
    WsDecoder dec;
    WsLimits limits;
    std::vector<WsFrame> frames;
    // Set once the decoder faults; feed and pump stop at that point.
    bool faulted = false;

    Reader(WsRole role, WsLimits l) : dec(role, l), limits(l) {}

    // Drains decoded frames until the decoder needs more input or faults, checking each frame's
    // size against its type.
    void pump() {
        while (!faulted) {
            WsFrame f;
            auto step = dec.next(f);
            if (step == WsDecoder::Step::NeedMore) return;
            if (step == WsDecoder::Step::Fault) {
                // A fault carries a code and is sticky: the next call must report Fault again.
                CHECK(dec.fault() != WsFault::None);
                faulted = true;
                WsFrame again;
                CHECK(dec.next(again) == WsDecoder::Step::Fault);
                return;
            }
            // Text and binary messages stay within max_message, control frames within the
            // protocol's 125-byte limit, and fragment steps carry no payload.
            switch (f.type) {
                case WsFrame::Type::Text:
                    CHECK(is_valid_utf8(f.payload));
                    [[fallthrough]];
                case WsFrame::Type::Binary:
                    CHECK(f.payload.size() <= limits.max_message);
                    break;
                case WsFrame::Type::Ping:
                case WsFrame::Type::Pong:
                case WsFrame::Type::Close:
                    CHECK(f.payload.size() <= 125);
                    break;
                case WsFrame::Type::Fragment:
                    CHECK(f.payload.empty());
                    break;
            }
            // Only whole messages and control frames are kept, so round_trip can compare them in
            // order.
            if (f.type != WsFrame::Type::Fragment) frames.push_back(std::move(f));
        }
    }

    void feed(std::string_view bytes, FuzzedDataProvider& in) {
        while (!bytes.empty() && !faulted) {
            // Each piece is 1 to 300 bytes, clamped to what is left.
            size_t n = std::min<size_t>(bytes.size(), in.ConsumeIntegralInRange<size_t>(1, 300));
            // The size the reader asks for never exceeds one frame at the limit.
            const size_t hint = dec.read_size_hint(64);
            // 14 is the largest frame header: 2 bytes, an 8-byte length and a 4-byte mask; e.g.
            // max_frame 400 keeps the hint within 64..414.
            CHECK(hint >= 64 && hint <= std::max<uint64_t>(64, 14 + limits.max_frame));
            // Both input paths are used at random, so each must decode the same bytes.
            if (in.ConsumeBool()) {
                dec.feed(bytes.substr(0, n));
            } else {
                char* dst = dec.prepare(n);
                std::memcpy(dst, bytes.data(), n);
                dec.commit(n);
            }
            bytes.remove_prefix(n);
            pump();
        }
    }
};

// Limits go down to 0, so even a one-byte payload can exceed them.
WsLimits small_limits(FuzzedDataProvider& in) {
    WsLimits l;
    l.max_frame = in.ConsumeIntegralInRange<uint64_t>(0, 400);
    l.max_message = in.ConsumeIntegralInRange<uint64_t>(0, 1200);
    return l;
}

// Arbitrary bytes may fault, but must never produce a frame that breaks the checks in pump.
void raw_bytes(FuzzedDataProvider& in, WsRole role) {
    Reader r(role, small_limits(in));
    std::string bytes = in.ConsumeRandomLengthString(4000);
    r.feed(bytes, in);
}

struct Expected {
    bool text;
    std::string payload;
};

// Messages written by the other side's encoder must come back unchanged,
// unless one breaks a limit or is text that is not UTF-8: then the reader
// faults with the matching code at that message and nothing after it counts.
void round_trip(FuzzedDataProvider& in, WsRole role) {
    // Frames are written in the opposite role, so they carry the masking the reading role expects.
    const WsRole writer = role == WsRole::Server ? WsRole::Client : WsRole::Server;
    const WsLimits limits = small_limits(in);
    std::string wire;
    std::vector<Expected> want;
    std::vector<std::string> pings;
    WsFault want_fault = WsFault::None;

    const int count = in.ConsumeIntegralInRange<int>(0, 8);
    for (int m = 0; m < count; ++m) {
        const bool text = in.ConsumeBool();
        std::string payload = in.ConsumeRandomLengthString(1500);
        // A message is split into 1 to 4 frames, and only the last one sets the final bit.
        const size_t pieces = in.ConsumeIntegralInRange<size_t>(1, 4);
        uint64_t total = 0;
        size_t at = 0;
        for (size_t k = 0; k < pieces; ++k) {
            const bool last = k + 1 == pieces;
            // Non-final pieces take 0 to the remaining bytes, so empty fragments occur; e.g. 10
            // bytes in 3 pieces could be split 4, 0, 6.
            size_t n = last ? payload.size() - at
                            : in.ConsumeIntegralInRange<size_t>(0, payload.size() - at);
            WsOpcode op = k == 0 ? (text ? WsOpcode::Text : WsOpcode::Binary) : WsOpcode::Continuation;
            append_ws_frame(wire, op, std::string_view(payload).substr(at, n), writer, last);
            total += n;
            // Only the first breach is recorded; e.g. with max_frame 5 and max_message 8, pieces
            // of 4 and 6 fault on the 6, which is over the frame limit.
            if (want_fault == WsFault::None && (n > limits.max_frame || total > limits.max_message))
                want_fault = WsFault::TooBig;
            at += n;
            // Pings go only between fragments of a message, never after its last frame.
            if (!last && in.ConsumeBool()) {
                std::string ping = in.ConsumeRandomLengthString(125);
                append_ws_frame(wire, WsOpcode::Ping, ping, writer);
                // The frame limit holds for control frames too.
                if (want_fault == WsFault::None && ping.size() > limits.max_frame)
                    want_fault = WsFault::TooBig;
                // Pings written after the expected fault are not expected back, because the reader
                // stops at the fault.
                if (want_fault == WsFault::None) pings.push_back(ping);
            }
        }
        // A text message is checked for UTF-8 as a whole, and only when no size fault came first.
        if (want_fault == WsFault::None && text && !is_valid_utf8(payload)) want_fault = WsFault::BadData;
        if (want_fault == WsFault::None) want.push_back({text, std::move(payload)});
    }

    Reader r(role, limits);
    r.feed(wire, in);
    // Setting RZ_FUZZ_VERBOSE prints a one-line summary of what was expected and what was read.
    if (std::getenv("RZ_FUZZ_VERBOSE")) {
        std::fprintf(stderr, "limits %llu/%llu, want %zu messages, fault %u; got %zu frames, fault %u\n",
                     static_cast<unsigned long long>(limits.max_frame),
                     static_cast<unsigned long long>(limits.max_message), want.size(),
                     static_cast<unsigned>(want_fault), r.frames.size(),
                     static_cast<unsigned>(r.dec.fault()));
    }
    CHECK(r.faulted == (want_fault != WsFault::None));
    if (r.faulted) CHECK(r.dec.fault() == want_fault);
    // Without a fault, every byte fed must have been consumed.
    if (!r.faulted) CHECK(r.dec.buffered() == 0);

    // w walks the expected messages and p the pings, which arrive interleaved in wire order.
    size_t w = 0, p = 0;
    for (const WsFrame& f : r.frames) {
        if (f.type == WsFrame::Type::Ping) {
            CHECK(p < pings.size() && f.payload == pings[p]);
            ++p;
            continue;
        }
        CHECK(w < want.size());
        CHECK((f.type == WsFrame::Type::Text) == want[w].text);
        CHECK(f.payload == want[w].payload);
        ++w;
    }
    // Nothing expected may be missing at the end.
    CHECK(w == want.size() && p == pings.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // Bit 0 picks the role and bit 1 the mode; e.g. 3 reads as Client in round_trip.
    const uint8_t mode = in.ConsumeIntegral<uint8_t>();
    const WsRole role = (mode & 1) ? WsRole::Client : WsRole::Server;
    if (mode & 2) {
        round_trip(in, role);
    } else {
        raw_bytes(in, role);
    }
    return 0;
}
