/*
 * Tests the WebSocket codec: frame encoding and masking, the incremental WsDecoder, its read-size
 * hints and buffer handling, fragment reassembly, size limits, fault reporting, the input-pace
 * deadline, and the SHA-1 and base64 that form the accept key. Test input is built by hand through
 * helpers. bytes writes raw header bytes, masked wraps a payload as a client frame with a fixed
 * key, and decode_all drains the decoder. read_by_hints copies a stream into the decoder through
 * the same hint, prepare and commit sequence a connection uses.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/input_pace.hpp"
#include "core/sha1.hpp"
#include "core/ws_codec.hpp"

namespace rz {
namespace {

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    // Each int is narrowed to a char, so entries such as 0x82 and 'h' can share one list.
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

// A frame as a client would send it, with a fixed mask key so that the test
// controls every byte.
std::string masked(int b0, std::string_view payload, int len_override = -1) {
    std::string out;
    // b0 is written unchanged, so each test chooses FIN, the RSV bits and the opcode directly, for
    // example 0x81 for a final text frame.
    out.push_back(static_cast<char>(b0));
    size_t n = payload.size();
    if (len_override >= 0) {
        out.push_back(static_cast<char>(0x80 | len_override));
    } else if (n < 126) {
        // Setting 0x80 in the second byte marks the frame as masked, as any frame sent to a server
        // must be.
        out.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xFFFF) {
        // 126 announces a 16-bit big-endian length. For example, 300 bytes gives 0xFE, 0x01, 0x2C.
        out.push_back(static_cast<char>(0x80 | 126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xFF));
    } else {
        // 127 announces an 8-byte big-endian length. For example, 3,000,000 ends in 0x2D, 0xC6,
        // 0xC0, with five zero bytes before them.
        out.push_back(static_cast<char>(0x80 | 127));
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((uint64_t(n) >> (8 * i)) & 0xFF));
    }
    const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
    out.append(reinterpret_cast<const char*>(key), 4);
    std::string body(payload);
    // Masking XORs byte i with key[i % 4]. It is applied once to a copy, so the caller's payload
    // is untouched.
    apply_ws_mask(body.data(), body.size(), key);
    return out + body;
}

std::vector<WsFrame> decode_all(WsDecoder& d, WsDecoder::Step* last = nullptr) {
    std::vector<WsFrame> out;
    WsFrame f;
    WsDecoder::Step s;
    while ((s = d.next(f)) == WsDecoder::Step::Frame) out.push_back(f);
    if (last) *last = s;
    return out;
}

TEST(WsCodec, ServerFramesUseTheShortestLengthForm) {
    // Server frames carry no mask bit. Two bytes fit the 7-bit form, 126 needs the 16-bit form,
    // and 65,536 is one past the 16-bit range, so it needs the 64-bit form.
    EXPECT_EQ(encode_ws_frame(WsOpcode::Text, "hi", WsRole::Server), bytes({0x81, 0x02, 'h', 'i'}));
    std::string p126(126, 'a');
    EXPECT_EQ(encode_ws_frame(WsOpcode::Binary, p126, WsRole::Server).substr(0, 4),
              bytes({0x82, 126, 0x00, 126}));
    std::string p64k(65536, 'a');
    EXPECT_EQ(encode_ws_frame(WsOpcode::Binary, p64k, WsRole::Server).substr(0, 10),
              bytes({0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}));
    EXPECT_EQ(encode_ws_frame(WsOpcode::Close, "", WsRole::Server), bytes({0x88, 0x00}));
}

TEST(WsCodec, RoundTripsBothDirectionsAcrossLengthForms) {
    // The lengths sit on each side of the 125/126 and 65,535/65,536 edges. 300,001 makes sure a
    // multi-step length still decodes in one feed.
    for (size_t n : {size_t(0), size_t(1), size_t(125), size_t(126), size_t(65535), size_t(65536),
                     size_t(300001)}) {
        std::string payload(n, '\0');
        for (size_t i = 0; i < n; ++i) payload[i] = static_cast<char>('a' + i % 26);
        for (WsRole writer : {WsRole::Server, WsRole::Client}) {
            WsRole reader = writer == WsRole::Server ? WsRole::Client : WsRole::Server;
            // Each role's output is read back by the opposite role, which is the only direction
            // the decoder accepts.
            std::string wire = encode_ws_frame(WsOpcode::Text, payload, writer);
            if (writer == WsRole::Client && n >= 4) {
                // Equal only under the all-zero key, one chance in 2^32.
                EXPECT_NE(wire.substr(wire.size() - n), payload) << "client payload left unmasked";
            }
            WsDecoder d(reader, kServerWsLimits);
            d.feed(wire);
            WsFrame f;
            ASSERT_EQ(d.next(f), WsDecoder::Step::Frame) << n;
            EXPECT_EQ(f.type, WsFrame::Type::Text);
            EXPECT_EQ(f.payload, payload) << n;
            EXPECT_EQ(d.next(f), WsDecoder::Step::NeedMore);
            // One whole frame leaves nothing behind, so a following next has no stale bytes to
            // misread.
            EXPECT_EQ(d.buffered(), 0u);
        }
    }
}

TEST(WsCodec, ClientMasksWithFreshKeys) {
    std::string a = encode_ws_frame(WsOpcode::Binary, "same payload", WsRole::Client);
    std::string b = encode_ws_frame(WsOpcode::Binary, "same payload", WsRole::Client);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(static_cast<unsigned char>(a[1]) & 0x80, 0x80);
    // A 12-byte payload uses the 2-byte header, so bytes 2 to 5 are the mask key, which must
    // differ between two calls.
    EXPECT_NE(a.substr(2, 4), b.substr(2, 4));
}

TEST(WsCodec, MaskMatchesBytewiseXorAtEveryLength) {
    const unsigned char key[4] = {0x01, 0x80, 0xff, 0x5a};
    // Lengths 0 to 39 reach every remainder modulo 4 several times, and each result is compared
    // with a plain byte-by-byte XOR.
    for (size_t n = 0; n < 40; ++n) {
        std::string data(n, '\0');
        for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 7);
        std::string expect = data;
        for (size_t i = 0; i < n; ++i) expect[i] = static_cast<char>(expect[i] ^ key[i % 4]);
        apply_ws_mask(data.data(), n, key);
        EXPECT_EQ(data, expect) << n;
    }
}

TEST(WsCodec, DecodesAFrameFedOneByteAtATime) {
    // The frame is 2 + 2 + 4 header bytes plus 300 payload bytes. Every prefix short of the last
    // byte must yield NeedMore, never a partial frame.
    std::string wire = masked(0x81, std::string(300, 'x'));
    WsDecoder d(WsRole::Server, kServerWsLimits);
    WsFrame f;
    for (size_t i = 0; i + 1 < wire.size(); ++i) {
        d.feed(wire.substr(i, 1));
        ASSERT_EQ(d.next(f), WsDecoder::Step::NeedMore) << i;
    }
    d.feed(wire.substr(wire.size() - 1));
    ASSERT_EQ(d.next(f), WsDecoder::Step::Frame);
    EXPECT_EQ(f.payload, std::string(300, 'x'));
}

// Reads as the connection makes them: ask for the hint, take what the
// stream has, commit it.
struct HintedReads {
    size_t reads = 0;
    size_t largest_buffer = 0;
};

HintedReads read_by_hints(WsDecoder& d, std::string_view stream, size_t dflt, WsFrame& out) {
    HintedReads r;
    size_t at = 0;
    // Ends when the decoder yields something other than NeedMore, leaving a finished frame in out,
    // or when the stream runs dry. prepare reserves the full hint, but only the bytes actually
    // available are committed.
    while (d.next(out) == WsDecoder::Step::NeedMore && at < stream.size()) {
        size_t want = d.read_size_hint(dflt);
        size_t n = std::min(want, stream.size() - at);
        std::memcpy(d.prepare(want), stream.data() + at, n);
        d.commit(n);
        at += n;
        ++r.reads;
        r.largest_buffer = std::max(r.largest_buffer, d.buffer_size());
    }
    return r;
}

TEST(WsCodec, ReadsOfALargeFrameGrowWithWhatHasComeNotWithItsHeader) {
    // A header that announces 256 MiB and ten bytes: the next read asks for
    // the usual chunk, and the buffer stays small.
    std::string header = bytes({0x82, 0xFF, 0, 0, 0, 0, 0x10, 0x00, 0x00, 0x00, 1, 2, 3, 4});
    WsDecoder lying(WsRole::Server, kServerWsLimits);
    lying.feed(header + std::string(10, 'z'));
    WsFrame f;
    ASSERT_EQ(lying.next(f), WsDecoder::Step::NeedMore);
    EXPECT_EQ(lying.read_size_hint(4096), 4096u);
    lying.prepare(lying.read_size_hint(4096));
    EXPECT_LT(lying.buffer_size(), 64u * 1024);

    // A large frame that really comes: a few reads, each at most doubling
    // what is in, and the buffer never far above the frame.
    const std::string payload(3'000'000, 'x');
    std::string wire = masked(0x82, payload);
    WsDecoder d(WsRole::Server, kServerWsLimits);
    d.feed(wire.substr(0, 1000));
    ASSERT_EQ(d.next(f), WsDecoder::Step::NeedMore);
    EXPECT_EQ(d.read_size_hint(4096), 4096u);
    d.feed(wire.substr(1000, 9000));
    ASSERT_EQ(d.next(f), WsDecoder::Step::NeedMore);
    // With 10,000 bytes in, the hint is 10,000, which follows what has arrived rather than the
    // 3,000,014 bytes the header announces. At that rate the totals run 20,000, 40,000, and so on,
    // and pass the whole wire within nine reads.
    EXPECT_EQ(d.read_size_hint(4096), 10000u);
    auto reads = read_by_hints(d, std::string_view(wire).substr(10000), 4096, f);
    ASSERT_EQ(f.type, WsFrame::Type::Binary);
    EXPECT_EQ(f.payload, payload);
    EXPECT_LE(reads.reads, 10u);
    EXPECT_LE(reads.largest_buffer, 2 * wire.size());
}

// The bytes of the data message under way are what its pace is judged on:
// its frames so far and the part of the next one that is in; control
// frames in between do not count, and a finished message leaves nothing.
TEST(WsCodec, CountsTheBytesOfTheMessageUnderWay) {
    // 0x01 is text without FIN, so a continuation must follow. 0x89 is a final ping, and 0x80 is a
    // final continuation with a 2 + 4 byte header.
    const std::string first = masked(0x01, std::string(300, 'a'));  // 8-byte header
    const std::string ping = masked(0x89, "p");
    const std::string last = masked(0x80, "bc");
    WsDecoder d(WsRole::Server, kServerWsLimits);
    WsFrame f;
    EXPECT_EQ(d.message_bytes(), 0u);
    d.feed(first.substr(0, 5));
    ASSERT_EQ(d.next(f), WsDecoder::Step::NeedMore);
    // Five header bytes already count, even before the header is complete.
    EXPECT_EQ(d.message_bytes(), 5u);
    d.feed(first.substr(5));
    d.feed(ping.substr(0, 3));
    EXPECT_EQ(decode_all(d).size(), 1u);
    // The three ping bytes waiting in the buffer are not added to the message's count.
    EXPECT_EQ(d.message_bytes(), first.size());
    d.feed(ping.substr(3));
    d.feed(last.substr(0, 4));
    EXPECT_EQ(decode_all(d).size(), 1u);  // the ping
    // The first frame plus the four header bytes of the last frame received so far.
    EXPECT_EQ(d.message_bytes(), first.size() + 4);
    d.feed(last.substr(4));
    auto frames = decode_all(d);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, WsFrame::Type::Text);
    EXPECT_EQ(d.message_bytes(), 0u);
    // A control frame on its own is no message.
    d.feed(ping.substr(0, 3));
    decode_all(d);
    EXPECT_EQ(d.message_bytes(), 0u);
}

// 30 s of grace whatever came; past that, each 4 KiB buys a second more;
// no byte count overflows the clock.
TEST(InputPace, DeadlineIsTheGraceOrWhatTheBytesEarned) {
    using namespace std::chrono_literals;
    const auto start = std::chrono::steady_clock::now();
    struct Case {
        uint64_t bytes;
        std::chrono::milliseconds after;
    };
    // 100 KiB earns only 25 seconds, under the grace. 4096 × 45 earns exactly 45 seconds. Half of
    // 4 KiB earns 500 ms. 2^28 / 4096 gives 65,536 seconds.
    const Case cases[] = {
        {0, 30s},
        {100 * 1024, 30s},
        {4096 * 30, 30s},
        {4096 * 45, 45s},
        {4096 * 100 + 2048, 100500ms},
        {uint64_t{256} << 20, 65536s},
    };
    for (const Case& c : cases) EXPECT_EQ(input_pace_deadline(start, c.bytes) - start, c.after) << c.bytes;
    // A count this large does not wrap the clock; the deadline stops at the clock's maximum.
    EXPECT_EQ(input_pace_deadline(start, UINT64_MAX), std::chrono::steady_clock::time_point::max());
}

// After a large frame, the few bytes of the next one move to a buffer of
// their own: a connection does not keep its largest frame's memory.
TEST(WsCodec, GivesBackALargeBufferOnceItsFrameIsTaken) {
    const std::string big = masked(0x82, std::string(4 << 20, 'b'));
    const std::string next = masked(0x81, "next one");
    WsDecoder d(WsRole::Server, kServerWsLimits);
    // One 4 MiB frame, then six bytes of the next frame, all in one buffer.
    d.feed(big + next.substr(0, 6));
    WsFrame f;
    ASSERT_EQ(d.next(f), WsDecoder::Step::Frame);
    EXPECT_EQ(f.payload.size(), 4u << 20);
    ASSERT_EQ(d.next(f), WsDecoder::Step::NeedMore);
    // Only the six waiting bytes remain, now in a buffer under 64 KiB.
    EXPECT_EQ(d.buffered(), 6u);
    EXPECT_LT(d.buffer_size(), 64u * 1024);
    d.feed(next.substr(6));
    ASSERT_EQ(d.next(f), WsDecoder::Step::Frame);
    EXPECT_EQ(f.payload, "next one");
}

// An idle connection gives its read buffer back; bytes still waiting for the
// rest of their frame must survive that.
TEST(WsCodec, TrimKeepsBytesStillWaitingAndFreesOnlyAnEmptyBuffer) {
    std::string first = masked(0x81, std::string(5000, 'a'));
    std::string second = masked(0x81, "after");
    WsDecoder d(WsRole::Server, kServerWsLimits);
    WsFrame f;
    // 3,000 of the 5,008-byte frame: a header plus part of its payload.
    d.feed(first.substr(0, 3000));
    ASSERT_EQ(d.next(f), WsDecoder::Step::NeedMore);
    // Trimming while bytes are waiting keeps them, so the frame can still complete.
    d.trim(0);
    EXPECT_EQ(d.buffered(), 3000u);
    d.feed(first.substr(3000));
    ASSERT_EQ(d.next(f), WsDecoder::Step::Frame);
    EXPECT_EQ(f.payload, std::string(5000, 'a'));
    EXPECT_EQ(d.buffered(), 0u);
    // With the buffer empty, trim may release it, and the next feed must still work.
    d.trim(0);
    d.feed(second);
    ASSERT_EQ(d.next(f), WsDecoder::Step::Frame);
    EXPECT_EQ(f.payload, "after");
}

TEST(WsCodec, ReassemblesFragmentsAroundControlFrames) {
    WsDecoder d(WsRole::Server, kServerWsLimits);
    // "é" split between two fragments is valid once the message is whole.
    d.feed(masked(0x01, "caf\xC3"));
    d.feed(masked(0x89, "p1"));
    d.feed(masked(0x00, ""));
    d.feed(masked(0x80, "\xA9!"));
    d.feed(masked(0x82, "bin"));
    auto frames = decode_all(d);
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0].type, WsFrame::Type::Fragment);
    EXPECT_EQ(frames[1].type, WsFrame::Type::Ping);
    EXPECT_EQ(frames[1].payload, "p1");
    EXPECT_EQ(frames[2].type, WsFrame::Type::Fragment);
    // The final continuation is reported as the whole Text message, with all fragment payloads
    // joined in order. Each earlier data fragment appears only as a Fragment.
    EXPECT_EQ(frames[3].type, WsFrame::Type::Text);
    EXPECT_EQ(frames[3].payload, "caf\xC3\xA9!");
    EXPECT_EQ(frames[4].type, WsFrame::Type::Binary);
    EXPECT_EQ(frames[4].payload, "bin");
}

TEST(WsCodec, AcceptsCloseWithAndWithoutStatus) {
    WsDecoder d(WsRole::Server, kServerWsLimits);
    d.feed(masked(0x88, ""));
    // 0x03 0xE8 is status 1000, followed by the reason. The decoder passes the whole payload
    // through, status included.
    d.feed(masked(0x88, bytes({0x03, 0xE8}) + "bye"));
    auto frames = decode_all(d);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].type, WsFrame::Type::Close);
    EXPECT_EQ(frames[1].type, WsFrame::Type::Close);
    EXPECT_EQ(frames[1].payload, bytes({0x03, 0xE8}) + "bye");
}

TEST(WsCodec, LimitsAreInclusive) {
    // A frame of exactly the frame limit, completing a message of exactly the
    // message limit.
    WsDecoder d(WsRole::Server, WsLimits{10, 20});
    d.feed(masked(0x02, std::string(10, 'a')));
    d.feed(masked(0x80, std::string(10, 'b')));
    WsDecoder::Step last;
    auto frames = decode_all(d, &last);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].type, WsFrame::Type::Binary);
    EXPECT_EQ(frames[1].payload, std::string(10, 'a') + std::string(10, 'b'));
    EXPECT_EQ(last, WsDecoder::Step::NeedMore);
}

struct FaultCase {
    const char* name;
    WsRole role;
    // The input strings are fed in order before decoding starts.
    std::vector<std::string> input;
    WsFault fault;
};

TEST(WsCodec, RefusesBadInputWithTheMatchingStatus) {
    std::string unmasked_text = bytes({0x81, 0x02, 'h', 'i'});
    // The top bit of the 64-bit length is set.
    std::string huge_len = bytes({0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // 0x00 0x05 is 5, which the 7-bit form could hold, so the 16-bit form is not the shortest.
    std::string long16 = bytes({0x82, 0xFE, 0x00, 0x05, 1, 2, 3, 4});
    // 0x01 0x00 is 256, which fits the 16-bit form.
    std::string long64 = bytes({0x82, 0xFF, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 1, 2, 3, 4});
    const std::vector<FaultCase> cases = {
        {"rsv1", WsRole::Server, {masked(0xC1, "x")}, WsFault::Protocol},
        {"rsv3", WsRole::Server, {masked(0x91, "x")}, WsFault::Protocol},
        {"opcode 3", WsRole::Server, {masked(0x83, "x")}, WsFault::Protocol},
        {"opcode 0xB", WsRole::Server, {masked(0x8B, "")}, WsFault::Protocol},
        {"unmasked to server", WsRole::Server, {unmasked_text}, WsFault::Protocol},
        {"masked to client", WsRole::Client, {masked(0x81, "hi")}, WsFault::Protocol},
        {"long ping", WsRole::Server, {masked(0x89, std::string(126, 'p'))}, WsFault::Protocol},
        {"fragmented ping", WsRole::Server, {masked(0x09, "p")}, WsFault::Protocol},
        {"continuation first", WsRole::Server, {masked(0x80, "x")}, WsFault::Protocol},
        {"text inside message", WsRole::Server, {masked(0x01, "a"), masked(0x81, "b")}, WsFault::Protocol},
        {"64-bit length msb", WsRole::Server, {huge_len}, WsFault::Protocol},
        {"16-bit form for 5 bytes", WsRole::Server, {long16}, WsFault::Protocol},
        {"64-bit form for 256 bytes", WsRole::Server, {long64}, WsFault::Protocol},
        {"close of one byte", WsRole::Server, {masked(0x88, "\x03")}, WsFault::Protocol},
        {"close code 999", WsRole::Server, {masked(0x88, bytes({0x03, 0xE7}))}, WsFault::Protocol},
        {"close code 1005", WsRole::Server, {masked(0x88, bytes({0x03, 0xED}))}, WsFault::Protocol},
        {"close reason not utf-8", WsRole::Server, {masked(0x88, bytes({0x03, 0xE8, 0xFF}))}, WsFault::BadData},
        {"text not utf-8", WsRole::Server, {masked(0x81, "\xC0\xAF")}, WsFault::BadData},
        {"text surrogate", WsRole::Server, {masked(0x81, "\xED\xA0\x80")}, WsFault::BadData},
        {"fragments end mid-sequence", WsRole::Server, {masked(0x01, "a\xE2\x82"), masked(0x80, "")}, WsFault::BadData},
    };
    for (const auto& c : cases) {
        WsDecoder d(c.role, kServerWsLimits);
        for (const auto& in : c.input) d.feed(in);
        WsDecoder::Step last;
        decode_all(d, &last);
        EXPECT_EQ(last, WsDecoder::Step::Fault) << c.name;
        // Framing and protocol errors map to Protocol. Text or close reasons that are not valid
        // UTF-8 map to BadData.
        EXPECT_EQ(d.fault(), c.fault) << c.name;
        // A fault is final: more valid input changes nothing.
        d.feed(c.role == WsRole::Server ? masked(0x81, "ok") : bytes({0x81, 0x02, 'o', 'k'}));
        WsFrame f;
        EXPECT_EQ(d.next(f), WsDecoder::Step::Fault) << c.name;
    }
}

TEST(WsCodec, OversizeIsRefusedFromTheHeaderAlone) {
    // Only the header of a frame one byte over the limit is fed.
    WsDecoder frame_limit(WsRole::Client, WsLimits{1000, 5000});
    // A client role reads unmasked frames, so there is no key here. 0x03 0xE9 is 1,001, one over
    // the frame limit of 1,000.
    frame_limit.feed(bytes({0x82, 126, 0x03, 0xE9}));
    WsFrame f;
    EXPECT_EQ(frame_limit.next(f), WsDecoder::Step::Fault);
    EXPECT_EQ(frame_limit.fault(), WsFault::TooBig);

    // Three fragments of 1000 bytes against a message limit of 2500.
    WsDecoder message_limit(WsRole::Server, WsLimits{1000, 2500});
    message_limit.feed(masked(0x02, std::string(1000, 'a')));
    message_limit.feed(masked(0x00, std::string(1000, 'a')));
    // Only the third header is fed. The 2,000 bytes already taken plus the 1,000 it announces make
    // 3,000, over 2,500, so the decoder faults before any payload arrives.
    message_limit.feed(masked(0x80, std::string(1000, 'a')).substr(0, 8));
    WsDecoder::Step last;
    EXPECT_EQ(decode_all(message_limit, &last).size(), 2u);
    EXPECT_EQ(last, WsDecoder::Step::Fault);
    EXPECT_EQ(message_limit.fault(), WsFault::TooBig);

    // The client's limits are the server's: a peer's 256 MiB frame is fine,
    // one byte more is not.
    WsDecoder client(WsRole::Client, kClientWsLimits);
    // 0x10000000 is 268,435,456, exactly 256 MiB. It is accepted, so NeedMore waits for the
    // payload.
    client.feed(bytes({0x82, 127, 0, 0, 0, 0, 0x10, 0x00, 0x00, 0x00}));
    EXPECT_EQ(client.next(f), WsDecoder::Step::NeedMore);
    WsDecoder client_over(WsRole::Client, kClientWsLimits);
    client_over.feed(bytes({0x82, 127, 0, 0, 0, 0, 0x10, 0x00, 0x00, 0x01}));
    EXPECT_EQ(client_over.next(f), WsDecoder::Step::Fault);
    EXPECT_EQ(client_over.fault(), WsFault::TooBig);
    // A 16 MiB + 1 frame is fine for the server too.
    WsDecoder server(WsRole::Server, kServerWsLimits);
    // 0x01000001 is 16,777,217 bytes, well under the server's limit.
    server.feed(bytes({0x82, 0xFF, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0x01, 1, 2, 3, 4}));
    EXPECT_EQ(server.next(f), WsDecoder::Step::NeedMore);
    // The server's own limit: 256 MiB is fine, one byte more is not.
    WsDecoder at_limit(WsRole::Server, kServerWsLimits);
    at_limit.feed(bytes({0x82, 0xFF, 0, 0, 0, 0, 0x10, 0x00, 0x00, 0x00, 1, 2, 3, 4}));
    EXPECT_EQ(at_limit.next(f), WsDecoder::Step::NeedMore);
    WsDecoder over(WsRole::Server, kServerWsLimits);
    over.feed(bytes({0x82, 0xFF, 0, 0, 0, 0, 0x10, 0x00, 0x00, 0x01, 1, 2, 3, 4}));
    EXPECT_EQ(over.next(f), WsDecoder::Step::Fault);
    EXPECT_EQ(over.fault(), WsFault::TooBig);
}

TEST(WsCodec, Sha1KnownAnswers) {
    // The first three and the million "a" from RFC 3174's tests; the lengths
    // around the padding's block edges worked out independently.
    struct Case {
        std::string text;
        const char* hex;
    };
    const Case cases[] = {
        {std::string(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {std::string("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {std::string("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"), "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(55, 'x'), "cef734ba81a024479e09eb5a75b6ddae62e6abf1"},
        {std::string(56, 'x'), "901305367c259952f4e7af8323f480d59f81335b"},
        {std::string(63, 'x'), "0ddc4e0cccd9a12850deb5abb0853a4425559fec"},
        {std::string(64, 'x'), "bb2fa3ee7afb9f54c6dfb5d021f14b1ffe40c163"},
        {std::string(65, 'x'), "78c741ddc482e4cdf8c474a0876347a0905b6233"},
        {std::string(119, 'x'), "4300320394f7ee239bcdce7d3b8bcee173a0cd5c"},
        {std::string(120, 'x'), "ceb2821639c4b6dcb10bce0e522ca2e608ce056d"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& c : cases) {
        auto d = sha1(c.text);
        std::string hex;
        for (unsigned char b : d) {
            // High nibble first, so each byte becomes two lowercase hex digits in order.
            hex.push_back("0123456789abcdef"[b >> 4]);
            hex.push_back("0123456789abcdef"[b & 15]);
        }
        EXPECT_EQ(hex, c.hex) << "length " << c.text.size();
    }
}

TEST(WsCodec, AcceptKeyMatchesTheProtocolExample) {
    EXPECT_EQ(ws_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(base64_encode(""), "");
    // Inputs of 1, 2 and 3 bytes take two, one and no '=' padding characters. The 3-byte input
    // 0x00, 0xFF, 0xFE reaches both '+' and '/' in the alphabet.
    EXPECT_EQ(base64_encode("f"), "Zg==");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    EXPECT_EQ(base64_encode("foo"), "Zm9v");
    EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(base64_encode(std::string("\x00\xff\xfe", 3)), "AP/+");
    // Keys other than the example, worked out independently.
    EXPECT_EQ(ws_accept_key(""), "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w=");
    EXPECT_EQ(ws_accept_key("x3JJHMbDL1EzLkh9GBhXDw=="), "HSmrc0sMlYUkAGmm5OPpG2HaGWk=");
}

}  // namespace
}  // namespace rz
