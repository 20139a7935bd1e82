#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "queue/outbox.hpp"
#include "queue/coalesce_keys.hpp"

using namespace rz;

namespace {

std::string update(const std::string& id, int v) {
    return R"({"id":")" + id + R"(","payload":{"v":)" + std::to_string(v) + R"(},"type":"update"})";
}

// An update as its producer queues it: with the panel's key.
OutMsg keyed_update(const std::string& id, int v) {
    return OutMsg::text(update(id, v), update_key(id, Json{{"v", v}}));
}

Json json(const char* text) { return parse_json(text).value(); }

// A binary frame as the relay queues it: with its stream key.
OutMsg stream(const std::string& frame) { return OutMsg::binary(frame, stream_key(frame)); }

// Counts the wake-ups it is given, alone or together.
struct CountingWaker : Waker {
    int wakes = 0;
    const void* loop_id = nullptr;
    std::vector<std::vector<int>>* groups = nullptr;
    int id = 0;
    void wake() override { ++wakes; }
    const void* loop() const override { return loop_id; }
    void wake_together(std::vector<std::shared_ptr<Waker>>& group) override {
        std::vector<int> ids;
        for (auto& w : group) ids.push_back(static_cast<CountingWaker*>(w.get())->id);
        groups->push_back(ids);
    }
};

std::vector<std::string> texts(const std::vector<OutMsg>& batch) {
    std::vector<std::string> out;
    for (auto& m : batch) out.emplace_back(m.kind == MsgKind::Close ? "<close>" : std::string(m.payload()));
    return out;
}

void fill(Outbox& ob, int n) {
    for (int i = 0; i < n; ++i) ob.push(OutMsg::text("filler" + std::to_string(i)));
}

std::string bin(unsigned char kind, const std::string& name, const std::string& payload) {
    std::string f;
    f.push_back(static_cast<char>(kind));
    f.push_back(static_cast<char>(name.size()));
    return f + name + payload;
}

}  // namespace

TEST(Outbox, CoalescingStartsOnlyWhen64ArePending) {
    Outbox ob;
    fill(ob, 63);
    ob.push(keyed_update("a", 1));  // 64th: appended without a key
    ob.push(keyed_update("a", 2));  // finds 64 pending: keyed
    ob.push(keyed_update("a", 3));  // replaces the second in place
    EXPECT_EQ(ob.pending_count(), 65u);
    EXPECT_EQ(ob.next_seq(), 65u);
    auto t = texts(ob.drain());
    ASSERT_EQ(t.size(), 65u);
    EXPECT_EQ(t[63], update("a", 1));
    EXPECT_EQ(t[64], update("a", 3));
}

TEST(Outbox, ReplacementKeepsTheOlderPlace) {
    Outbox ob;
    fill(ob, 64);
    ob.push(keyed_update("p", 1));
    ob.push(OutMsg::text(R"({"diff":{},"type":"draw"})"));
    ob.push(keyed_update("p", 2));
    auto t = texts(ob.drain());
    ASSERT_EQ(t.size(), 66u);
    EXPECT_EQ(t[64], update("p", 2));
    EXPECT_EQ(t[65], R"({"diff":{},"type":"draw"})");
}

TEST(Outbox, DrainForgetsKeysAndSequenceKeepsGrowing) {
    Outbox ob;
    fill(ob, 64);
    ob.push(keyed_update("k", 1));
    EXPECT_EQ(ob.drain().size(), 65u);
    EXPECT_EQ(ob.next_seq(), 65u);
    // After the drain the same key is a plain append again.
    ob.push(keyed_update("k", 2));
    ob.push(keyed_update("k", 3));
    EXPECT_EQ(ob.next_seq(), 67u);
    EXPECT_EQ(texts(ob.drain()), (std::vector<std::string>{update("k", 2), update("k", 3)}));
}

TEST(Outbox, MessagesThatNeverCoalesce) {
    struct Case {
        const char* what;
        OutMsg first, second;
    };
    std::vector<Case> cases = {
        // A text carries only the key its producer gave.
        {"update without a key", OutMsg::text(update("a", 1)), OutMsg::text(update("a", 2))},
        {"keys differ", keyed_update("a", 1), keyed_update("b", 1)},
        {"1-byte binary", stream(std::string(1, '\x01')), stream(std::string(1, '\x01'))},
        {"kind 6", stream(bin(6, "r", "x")), stream(bin(6, "r", "y"))},
        {"name past end", stream(std::string("\x01\x0a" "abc", 5)), stream(std::string("\x01\x0a" "abc", 5))},
        {"invalid utf8 name", stream(bin(1, "\xff", "")), stream(bin(1, "\xff", ""))},
        {"kinds differ", stream(bin(1, "cam", "a")), stream(bin(2, "cam", "b"))},
        {"close", OutMsg::close(), OutMsg::close()},
    };
    for (auto& c : cases) {
        Outbox ob;
        fill(ob, 64);
        ob.push(c.first);
        ob.push(c.second);
        EXPECT_EQ(ob.pending_count(), 66u) << c.what;
    }
}

TEST(Outbox, StreamFramesOfOneKindAndNameCoalesce) {
    EXPECT_EQ(stream_key(bin(1, "cam", "jpeg")), "b:1:cam");
    EXPECT_EQ(stream_key(bin(5, "s0:x", "")), "b:5:s0:x");
    EXPECT_EQ(update_key("s0:p", Json{{"v", 1}}), "u4:s0:p1:v");
    Outbox ob;
    fill(ob, 64);
    ob.push(stream(bin(1, "cam", "one")));
    ob.push(stream(bin(1, "cam", "two")));
    auto batch = ob.drain();
    ASSERT_EQ(batch.size(), 65u);
    EXPECT_EQ(batch[64].payload(), bin(1, "cam", "two"));
}

TEST(Outbox, UpdateQueuedBeforeCloseIsReplacedAndStaysBeforeIt) {
    Outbox ob;
    fill(ob, 64);
    ob.push(keyed_update("c", 1));
    ob.push(OutMsg::close());
    ob.push(keyed_update("c", 2));
    auto t = texts(ob.drain());
    ASSERT_EQ(t.size(), 66u);
    EXPECT_EQ(t[64], update("c", 2));
    EXPECT_EQ(t[65], "<close>");
}

TEST(Outbox, WakerCalledOnlyForAWaitingWriter) {
    Outbox ob;
    auto waker = std::make_shared<CountingWaker>();
    const int& wakes = waker->wakes;
    ob.set_waker(waker);
    ob.push(OutMsg::text("a"));  // writer not waiting: no wake needed
    EXPECT_EQ(wakes, 0);
    std::vector<OutMsg> batch;
    EXPECT_TRUE(ob.drain_or_wait(batch));
    EXPECT_EQ(batch.size(), 1u);
    batch.clear();
    EXPECT_FALSE(ob.drain_or_wait(batch));  // empty: the writer now waits
    ob.push(OutMsg::text("b"));
    ob.push(OutMsg::text("c"));
    EXPECT_EQ(wakes, 1);
    EXPECT_TRUE(ob.drain_or_wait(batch));
    EXPECT_EQ(batch.size(), 2u);
}

// A fan-out hands its wake-ups to each event loop once, when its batch
// ends, in the order they were given; a push without a batch wakes at once.
TEST(WakeBatch, HandsWakeupsOverOncePerLoopWhenTheBatchEnds) {
    std::vector<std::vector<int>> groups;
    int loop_a = 0, loop_b = 0;
    std::vector<std::shared_ptr<CountingWaker>> wakers;
    std::vector<std::shared_ptr<Outbox>> boxes;
    for (int i = 0; i < 4; ++i) {
        auto w = std::make_shared<CountingWaker>();
        w->id = i;
        w->loop_id = i == 2 ? &loop_b : &loop_a;
        w->groups = &groups;
        auto ob = new_outbox();
        ob->set_waker(w);
        std::vector<OutMsg> none;
        EXPECT_FALSE(ob->drain_or_wait(none));  // its writer waits
        wakers.push_back(w);
        boxes.push_back(ob);
    }
    boxes[0]->push(OutMsg::text("alone"));
    EXPECT_EQ(wakers[0]->wakes, 1);
    {
        WakeBatch batch;
        for (int i = 1; i < 4; ++i) boxes[i]->push(OutMsg::text("x"), &batch);
        boxes[1]->push(OutMsg::text("y"), &batch);  // awake already: nothing more
        EXPECT_TRUE(groups.empty());
    }
    EXPECT_EQ(groups, (std::vector<std::vector<int>>{{1, 3}, {2}}));
    for (int i = 1; i < 4; ++i) EXPECT_EQ(wakers[i]->wakes, 0);
}

TEST(Outbox, ServerFrameHeaders) {
    struct Case {
        size_t len;
        std::string header;
    };
    std::vector<Case> cases = {
        {0, std::string("\x81\x00", 2)},
        {125, "\x81\x7d"},
        {126, std::string("\x81\x7e\x00\x7e", 4)},
        {65535, "\x81\x7e\xff\xff"},
        {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
    };
    for (auto& c : cases) {
        auto f = make_text_frame(std::string(c.len, 'x'));
        EXPECT_EQ(f->wire().substr(0, c.header.size()), c.header) << c.len;
        EXPECT_EQ(f->payload().size(), c.len);
        EXPECT_EQ(f->wire().size(), c.header.size() + c.len);
    }
    EXPECT_EQ(static_cast<unsigned char>(make_binary_frame("x")->wire()[0]), 0x82);
}

TEST(FrameName, ParseRules) {
    EXPECT_FALSE(parse_frame_name(std::string(1, '\x01')));
    EXPECT_FALSE(parse_frame_name(std::string("\x01\x0a" "abcde", 7)));
    EXPECT_FALSE(parse_frame_name(bin(1, "\xc3", "")));
    EXPECT_EQ(*parse_frame_name(std::string("\x01\x00", 2)), "");
    EXPECT_EQ(*parse_frame_name(bin(3, "s0:cam", "payload")), "s0:cam");
}

TEST(Outbox, AMessageWithTheKeyItsProducerGaveReplacesTheOneStillWaiting) {
    const std::string p1 = R"({"count":1,"type":"presence","viewers":[{"id":"v1"}]})";
    const std::string p2 = R"({"count":2,"type":"presence","viewers":[{"id":"v1"},{"id":"v2"}]})";
    const std::string p3 = R"({"count":1,"type":"presence","viewers":[{"id":"v2"}]})";
    // The queue does not read a key out of a text that looks like a list:
    // only the producer's key counts.
    EXPECT_EQ(OutMsg::text(p1).frame->coalesce_key(), nullptr);
    auto keyed = [](const std::string& text) { return OutMsg::shared(make_text_frame(text, std::string(kPresenceKey))); };

    Outbox ob;
    fill(ob, 63);
    ob.push(keyed(p1));  // 64th: below the threshold, never replaced
    ob.push(keyed(p2));  // keyed
    const std::string chat = R"({"color":"#888","msgId":1,"name":"a","text":"hi","ts":1,"type":"chat"})";
    ob.push(OutMsg::text(chat));
    ob.push(OutMsg::text(p1));  // the same text without the key stays
    ob.push(keyed(p3));         // replaces p2 in its place, ahead of the chat
    auto t = texts(ob.drain());
    ASSERT_EQ(t.size(), 67u);
    EXPECT_EQ(t[63], p1);
    EXPECT_EQ(t[64], p3);
    EXPECT_EQ(t[65], chat);
    EXPECT_EQ(t[66], p1);
}

TEST(Outbox, CountsTheWireBytesWaitingThroughReplacementsAndDrains) {
    Outbox ob;
    EXPECT_EQ(ob.pending_bytes(), 0u);
    auto big = OutMsg::text(std::string(70000, 'x'));  // 10-byte header
    ob.push(big);
    ob.push(OutMsg::close());  // no bytes of its own here
    EXPECT_EQ(ob.pending_bytes(), 70010u);
    fill(ob, 62);
    const uint64_t before = ob.pending_bytes();
    ob.push(keyed_update("z", 1));
    ob.push(keyed_update("z", 22));  // replaces the one above, one byte longer
    EXPECT_EQ(ob.pending_bytes(), before + 2 + update("z", 22).size());
    ob.drain();
    EXPECT_EQ(ob.pending_bytes(), 0u);
}

// Only a writer that waits on its socket can let a queue overflow: a
// newcomer's first messages (a canvas of up to 64 MiB and more) are queued
// before the writer has had a chance to run.
TEST(Outbox, OverflowsOnlyWhileTheWriterWaitsOnItsSocket) {
    auto chunk = make_binary_frame(bin(6, "raw", std::string(1 << 20, 'c')));  // kind 6: never coalesced
    const uint64_t wire = chunk->wire().size();

    struct Case {
        const char* what;
        bool block_first;  // the writer is waiting before the pushes
    };
    for (const Case& c : {Case{"blocked while pushed", true}, Case{"blocked after", false}}) {
        SCOPED_TRACE(c.what);
        Outbox ob;
        int overflows = 0;
        auto waker = std::make_shared<CountingWaker>();
        const int& wakes = waker->wakes;
        ob.set_overflow_handler([&] { ++overflows; });
        ob.set_waker(waker);
        if (c.block_first) ob.set_writer_blocked(true);
        const uint64_t fit = kOutboxLimit / wire;  // as many as stay within the limit
        for (uint64_t i = 0; i < fit; ++i) ob.push(OutMsg::shared(chunk));
        ob.push(OutMsg::text("still fits"));
        EXPECT_EQ(overflows, 0);
        EXPECT_LE(ob.pending_bytes(), kOutboxLimit);
        ob.push(OutMsg::shared(chunk));
        if (!c.block_first) {
            EXPECT_EQ(overflows, 0) << "a writer that has not waited yet";
            ob.set_writer_blocked(true);
            EXPECT_EQ(overflows, 0) << "decided by the next push";
            ob.push(OutMsg::text("one more"));
        }
        EXPECT_EQ(overflows, 1);
        EXPECT_TRUE(ob.overflowed());
        EXPECT_EQ(ob.pending_count(), 0u);
        EXPECT_EQ(ob.pending_bytes(), 0u);

        // Nothing more is queued but the close marker, and the handler is
        // called once.
        ob.push(OutMsg::text("late"));
        ob.push(OutMsg::shared(chunk));
        ob.set_writer_blocked(false);
        ob.set_writer_blocked(true);
        ob.push(OutMsg::close());
        EXPECT_EQ(overflows, 1);
        EXPECT_EQ(wakes, 0);
        EXPECT_EQ(texts(ob.drain()), std::vector<std::string>{"<close>"});
    }
}

TEST(Outbox, AWriterThatCatchesUpStartsFromNothing) {
    auto chunk = make_binary_frame(bin(6, "raw", std::string(1 << 20, 'c')));
    Outbox ob;
    int overflows = 0;
    ob.set_overflow_handler([&] { ++overflows; });
    ob.set_writer_blocked(true);
    // Twice the limit in all, but the writer takes each half before the next.
    for (int round = 0; round < 2; ++round) {
        while (ob.pending_bytes() + chunk->wire().size() <= kOutboxLimit) ob.push(OutMsg::shared(chunk));
        EXPECT_GT(ob.drain().size(), 60u);
    }
    EXPECT_EQ(overflows, 0);
    EXPECT_FALSE(ob.overflowed());
}

uint64_t wire_bytes(const std::vector<OutMsg>& batch) {
    uint64_t n = 0;
    for (auto& m : batch) n += m.frame ? m.frame->wire().size() : 0;
    return n;
}

// A writer kept from running while 40 MiB piled up takes them a piece at a
// time, so that what it holds while the socket is full plus what may wait
// behind it stays near the limit, not near twice it.
TEST(Outbox, AWriterLateToRunTakesABackedUpQueueInPieces) {
    auto chunk = make_binary_frame(bin(6, "raw", std::string(1 << 20, 'c')));
    const uint64_t wire = chunk->wire().size();
    Outbox ob;
    int overflows = 0;
    ob.set_overflow_handler([&] { ++overflows; });
    for (int i = 0; i < 40; ++i) ob.push(OutMsg::shared(chunk));  // not blocked: no limit yet
    EXPECT_EQ(overflows, 0);

    std::vector<OutMsg> batch;
    ASSERT_TRUE(ob.drain_or_wait(batch));
    const uint64_t held = wire_bytes(batch);
    EXPECT_GT(held, 0u);
    EXPECT_LE(held, kWriterBatchBytes);
    EXPECT_EQ(ob.pending_bytes(), 40 * wire - held);

    // The socket takes no more: pushes overflow the queue once more than
    // the limit waits behind the batch.
    ob.set_writer_blocked(true);
    uint64_t pushed = 40;
    for (; overflows == 0 && pushed < 200; ++pushed) ob.push(OutMsg::shared(chunk));
    EXPECT_EQ(overflows, 1);
    EXPECT_TRUE(ob.overflowed());
    EXPECT_LE(pushed * wire, kOutboxLimit + kWriterBatchBytes + wire);
}

// Pieces keep the order, and a keyed message still replaces its older
// copy when the head of the queue has gone out before it.
TEST(Outbox, PiecesKeepOrderAndCoalescing) {
    const std::string payload(64 << 10, 'x');
    Outbox ob;
    for (int i = 0; i < 200; ++i) ob.push(OutMsg::binary(bin(6, "r" + std::to_string(i), payload)));
    ob.push(keyed_update("a", 1));
    ob.push(keyed_update("b", 1));
    std::vector<OutMsg> first;
    ASSERT_TRUE(ob.drain_or_wait(first));
    ASSERT_GT(first.size(), 1u);
    ASSERT_LT(first.size(), 200u);
    ob.push(keyed_update("a", 2));  // replaces the "a" still waiting
    const auto rest = ob.drain();
    std::vector<OutMsg> all = std::move(first);
    for (auto& m : rest) all.push_back(m);
    ASSERT_EQ(all.size(), 202u);
    for (int i = 0; i < 200; ++i) {
        auto name = parse_frame_name(all[i].payload());
        ASSERT_TRUE(name);
        EXPECT_EQ(*name, "r" + std::to_string(i));
    }
    EXPECT_EQ(all[200].payload(), update("a", 2));
    EXPECT_EQ(all[201].payload(), update("b", 1));
}

// A message larger than a piece still goes, alone.
TEST(Outbox, AMessageLargerThanAPieceGoesAlone) {
    auto big = make_binary_frame(bin(6, "big", std::string(kWriterBatchBytes + 1, 'b')));
    Outbox ob;
    ob.push(OutMsg::shared(big));
    ob.push(OutMsg::text("after"));
    std::vector<OutMsg> batch;
    ASSERT_TRUE(ob.drain_or_wait(batch));
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].frame, big);
    batch.clear();
    ASSERT_TRUE(ob.drain_or_wait(batch));
    EXPECT_EQ(texts(batch), std::vector<std::string>{"after"});
}

// Keys are compared whole: no panel id or member name, whatever bytes it
// holds, makes the key of one update that of another panel's.
TEST(UpdateKey, NeverSharedAcrossPanels) {
    struct Pair {
        const char* id_a;
        const char* payload_a;
        const char* id_b;
        const char* payload_b;
    } pairs[] = {
        {"a\nx", R"({"y":1})", "a", R"({"x":1,"y":2})"},
        {"a", R"({"x\ny":1})", "a", R"({"x":1,"y":2})"},
        {"a:1", R"({"b":1})", "a", R"({"1:b":1})"},
        {"", R"({"a":1})", "a", R"({})"},
    };
    for (const auto& p : pairs) {
        SCOPED_TRACE(std::string(p.id_a) + " / " + p.id_b);
        const std::string a = update_key(p.id_a, json(p.payload_a));
        const std::string b = update_key(p.id_b, json(p.payload_b));
        EXPECT_FALSE(a.empty());
        EXPECT_NE(a, b);
    }
    // The same panel and members give the same key, whatever the values.
    EXPECT_EQ(update_key("a", json(R"({"x":1,"y":2})")), update_key("a", json(R"({"y":"b","x":[]})")));
}

// In a backed-up queue, an update of one panel never takes the place of
// another panel's that collides with it in a joined text.
TEST(UpdateKey, ABackedUpQueueKeepsBothPanelsUpdates) {
    Outbox ob;
    for (int i = 0; i < 64; ++i) ob.push(OutMsg::text("filler"));
    const Json first = json(R"({"id":"a\nx","payload":{"y":1},"type":"update"})");
    const Json second = json(R"({"id":"a","payload":{"x":1,"y":2},"type":"update"})");
    ob.push(OutMsg::text(to_text(first), update_message_key(first)));
    ob.push(OutMsg::text(to_text(second), update_message_key(second)));
    auto out = ob.drain();
    ASSERT_EQ(out.size(), 66u);
    EXPECT_EQ(out[64].payload(), to_text(first));
    EXPECT_EQ(out[65].payload(), to_text(second));
}
