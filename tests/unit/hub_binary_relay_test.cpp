/*
 * Tests for relay_binary_frame and rename_frame on frames made by frame(kind, name, payload). From
 * the bytes below, a frame is a kind byte, a one-byte name length, the name, and then the payload.
 * Stream frames from a source are renamed with the source's sid prefix and copied to every viewer.
 * Kind 5 input goes to the owning source with its prefix stripped, and kind 6 bodies fill pending
 * downloads. The checks rely on binaries emptying the outbox it reads, so nothing_queued after a
 * check means nothing else was sent.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub/binary_relay.hpp"
#include "../support/hub_sources.hpp"

using namespace rz;
using namespace rz::test;

namespace {

using Frames = std::vector<std::string>;

// Source "cam" (s0) and "other" (s1), two viewers.
struct BinaryHub : ::testing::Test {
    HubFixture fx;
    std::shared_ptr<Outbox> s0 = put_source(fx, "cam", "s0", 50);
    std::shared_ptr<Outbox> s1 = put_source(fx, "other", "s1", 51);
    std::shared_ptr<Outbox> v1 = fx.add_viewer(1);
    std::shared_ptr<Outbox> v2 = fx.add_viewer(2);

    void from_source(const std::string& label, std::string f) {
        relay_binary_frame(fx.sp, true, label, std::move(f));
    }
    void from_viewer(std::string f) { relay_binary_frame(fx.sp, false, "", std::move(f)); }
    bool nothing_queued() {
        return binaries(s0).empty() && binaries(s1).empty() && binaries(v1).empty() &&
               binaries(v2).empty();
    }
};

TEST(RenameFrame, KeepsKindAndPayloadBytes) {
    // The length constructor keeps the embedded NUL and 0xff bytes, which must pass through
    // unchanged.
    std::string payload("\x00\xff\x01 tail", 7);
    std::string renamed = rename_frame(frame(3, "cam", payload), "s12:cam");
    EXPECT_EQ(renamed, frame(3, "s12:cam", payload));
    EXPECT_EQ(rename_frame(frame(200, "abc", ""), ""), frame(200, "", ""));
}

TEST_F(BinaryHub, FramesThatDoNotParseAreDropped) {
    // These frames fail for a missing length byte, a declared length of 10 with only 5 bytes
    // behind it, or a name that is not valid UTF-8.
    const std::string bad[] = {
        std::string("\x01", 1),
        std::string("\x01\x0a", 2) + "12345",
        frame(1, "\xc3\x28", "p"),
        frame(5, "s0:\xff", "p"),
        frame(6, "\x80", "p"),
    };
    for (const auto& f : bad) {
        from_source("cam", f);
        from_viewer(f);
        EXPECT_TRUE(nothing_queued());
    }
}

TEST_F(BinaryHub, StreamFramesArePrefixedForEveryViewer) {
    // An empty name becomes "s0:", so the length byte goes from 0 to 3.
    from_source("cam", std::string("\x01\x00", 2));
    from_source("other", frame(7, "mic", "pcm"));
    Frames want{std::string("\x01\x03s0:", 5), frame(7, "s1:mic", "pcm")};
    EXPECT_EQ(binaries(v1), want);
    EXPECT_EQ(binaries(v2), want);
    EXPECT_TRUE(binaries(s0).empty());
    EXPECT_TRUE(binaries(s1).empty());
}

TEST_F(BinaryHub, StreamFrameFromRemovedSourceIsDropped) {
    from_source("unknown", frame(1, "cam", "x"));
    EXPECT_TRUE(nothing_queued());
}

TEST_F(BinaryHub, NamesTooLongForTheLengthByteAreDropped) {
    // "s0:" plus 252 bytes makes 255, the most one length byte holds; one more byte would need
    // 256, so that frame is dropped rather than cut short.
    std::string fits(252, 'n');  // "s0:" + 252 = 255 bytes
    from_source("cam", frame(1, fits, "a"));
    from_source("cam", frame(1, fits + "n", "b"));
    Frames got = binaries(v1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], frame(1, "s0:" + fits, "a"));
}

TEST_F(BinaryHub, InputFramesGoToTheOwnerByPrefix) {
    struct Case {
        const char* name;
        std::shared_ptr<Outbox>* to;  // nullptr: dropped
        const char* arrives_as;
    };
    // Only the first "sN:" prefix is stripped ("a:b" keeps its colon), and "s1:" arrives with an
    // empty name. A name without a prefix, or with an unknown sid, is dropped.
    const Case cases[] = {
        {"s0:cam", &s0, "cam"}, {"s0:a:b", &s0, "a:b"}, {"s1:", &s1, ""},
        {"cam", nullptr, ""},   {"s9:cam", nullptr, ""},
    };
    for (const auto& c : cases) {
        from_viewer(frame(5, c.name, "pay"));
        from_source("other", frame(5, c.name, "load"));  // a source's input is routed alike
        if (c.to) {
            EXPECT_EQ(binaries(*c.to), (Frames{frame(5, c.arrives_as, "pay"), frame(5, c.arrives_as, "load")}))
                << c.name;
        }
        EXPECT_TRUE(nothing_queued()) << c.name;
    }
}

TEST_F(BinaryHub, InputForOfflineSourceIsDropped) {
    // With no owner outbox the source counts as offline, even though its registry entry and sid
    // remain.
    entry(fx, "cam").owner_outbox.reset();
    from_viewer(frame(5, "s0:cam", "x"));
    EXPECT_TRUE(nothing_queued());
}

// Kind 5 is the only kind a viewer can send; every other kind is dropped even when the name has a
// valid prefix.
TEST_F(BinaryHub, ViewersStreamsAreNeverRelayed) {
    for (unsigned char kind : {1, 2, 3, 4, 6, 7}) {
        from_viewer(frame(kind, "s0:cam", "x"));
        EXPECT_TRUE(nothing_queued()) << int(kind);
    }
}

// A kind 6 body from any source replaces the stored body of a matching request, and an unknown
// request id is ignored rather than created.
TEST_F(BinaryHub, FileBodiesFillPendingDownloadsOnly) {
    fx.st().pending_downloads["req1"] = PendingDownload{};
    from_source("cam", frame(6, "req1", "first"));
    from_source("other", frame(6, "req1", std::string("sec\0nd", 6)));
    from_source("cam", frame(6, "nope", "x"));
    EXPECT_EQ(fx.st().pending_downloads.at("req1").body, std::string("sec\0nd", 6));
    EXPECT_EQ(fx.st().pending_downloads.count("nope"), 0u);
    EXPECT_TRUE(nothing_queued());

    // An empty payload still replaces the body, leaving it empty.
    from_source("cam", frame(6, "req1", ""));
    EXPECT_EQ(fx.st().pending_downloads.at("req1").body, std::string());
}

}  // namespace
