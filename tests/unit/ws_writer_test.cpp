#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <thread>

#include "../support/ws_test_client.hpp"
#include "ws/ws_connection.hpp"
#include "ws/writer_wakeup.hpp"
#include "ws/ws_writer.hpp"

namespace rz {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::IoRunner;
using test::WsTestClient;

std::string join(const std::vector<asio::const_buffer>& bufs) {
    std::string out;
    for (const auto& b : bufs) out.append(static_cast<const char*>(b.data()), b.size());
    return out;
}

std::vector<WsFrame> decode(WsRole reader, std::string_view wire) {
    WsDecoder d(reader, kServerWsLimits);
    d.feed(wire);
    std::vector<WsFrame> out;
    WsFrame f;
    while (d.next(f) == WsDecoder::Step::Frame) out.push_back(f);
    EXPECT_EQ(d.buffered(), 0u) << "partial frame in the batch";
    return out;
}

// Signals given while the writer is busy are kept, once however many came,
// so that it looks again rather than parks with work waiting; a signal to a
// parked writer resumes it and is not kept as well; a cancel resumes it
// through the queue with operation_aborted.
TEST(WriterWakeup, KeepsSignalsGivenWhileBusyAndResumesAParkedWriter) {
    asio::io_context io;
    WriterWakeup w;
    std::vector<boost::system::error_code> resumed;
    bool busy_pending = false, busy_pending_again = true;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            w.notify();
            w.notify();
            busy_pending = w.take_pending();
            busy_pending_again = w.take_pending();
            for (int i = 0; i < 2; ++i) {
                auto [ec] = co_await w.park(asio::as_tuple(asio::use_awaitable));
                resumed.push_back(ec);
            }
        },
        asio::detached);
    io.poll();
    EXPECT_TRUE(busy_pending);
    EXPECT_FALSE(busy_pending_again);
    ASSERT_TRUE(w.parked());
    EXPECT_TRUE(resumed.empty());

    w.notify();
    io.poll();
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_FALSE(resumed[0]);
    EXPECT_FALSE(w.pending());
    ASSERT_TRUE(w.parked());

    w.cancel(io.get_executor());
    EXPECT_FALSE(w.parked());
    EXPECT_EQ(resumed.size(), 1u);  // not inside the caller
    io.poll();
    ASSERT_EQ(resumed.size(), 2u);
    EXPECT_EQ(resumed[1], asio::error::operation_aborted);
    EXPECT_TRUE(io.stopped());  // the writer has ended

    w.cancel(io.get_executor());  // not parked: nothing to do
    w.notify();                   // kept for a writer that parks later
    EXPECT_TRUE(w.pending());
}

TEST(WsBatch, CopiesSmallFramesAndGathersLargeOnesInOrder) {
    std::string big(100000, 'B');
    std::vector<OutMsg> msgs = {OutMsg::text("{\"a\":1}"), OutMsg::binary("\x01\x01n"),
                                OutMsg::binary(big), OutMsg::text("{\"b\":2}"), OutMsg::close(),
                                OutMsg::text("{\"after\":true}")};
    WsBatch batch;
    EXPECT_TRUE(batch.build(msgs, std::nullopt, WsRole::Server, 0));
    const auto& bufs = batch.buffers();
    ASSERT_EQ(bufs.size(), 3u);
    // The large frame goes out from the shared frame itself, not a copy.
    EXPECT_EQ(bufs[1].data(), msgs[2].frame->wire().data());
    EXPECT_EQ(bufs[1].size(), msgs[2].frame->wire().size());

    std::string wire = join(bufs);
    std::string expect;
    for (int i = 0; i < 4; ++i) expect += msgs[i].frame->wire();
    expect += std::string("\x88\x00", 2);
    EXPECT_EQ(wire, expect);
}

// A backlog of mid-size frames is copied only up to a bound; the rest goes
// out from the shared frames, and copies and references stay in queue order.
TEST(WsBatch, BoundsTheCopiedBytesOfABacklogAndKeepsTheOrder) {
    std::vector<OutMsg> msgs;
    for (char c : std::string("abcdef")) msgs.push_back(OutMsg::text(std::string(12000, c)));
    msgs.push_back(OutMsg::text("{\"small\":1}"));
    WsBatch batch;
    EXPECT_FALSE(batch.build(msgs, std::nullopt, WsRole::Server, 0));
    const auto& bufs = batch.buffers();

    size_t copied = 0;
    size_t referenced = 0;
    for (const auto& b : bufs) {
        bool shared = false;
        for (const auto& m : msgs) shared = shared || b.data() == m.frame->wire().data();
        (shared ? referenced : copied) += b.size();
    }
    EXPECT_LE(copied, 32u * 1024);
    EXPECT_GT(referenced, 0u);

    std::string expect;
    for (const auto& m : msgs) expect += m.frame->wire();
    EXPECT_EQ(join(bufs), expect);
    ASSERT_EQ(decode(WsRole::Client, join(bufs)).size(), msgs.size());
}

TEST(WsBatch, PongFirstAndFaultStatusOnClose) {
    std::vector<OutMsg> msgs = {OutMsg::text("{\"x\":1}"), OutMsg::close()};
    WsBatch batch;
    EXPECT_TRUE(batch.build(msgs, std::string("pp"), WsRole::Server, 1002));
    auto frames = decode(WsRole::Client, join(batch.buffers()));
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].type, WsFrame::Type::Pong);
    EXPECT_EQ(frames[0].payload, "pp");
    EXPECT_EQ(frames[1].payload, "{\"x\":1}");
    EXPECT_EQ(frames[2].type, WsFrame::Type::Close);
    EXPECT_EQ(frames[2].payload, std::string("\x03\xEA", 2));
}

TEST(WsBatch, CloseCarriesItsStatusAndReasonUnlessAFaultCame) {
    const std::string given = std::string("\x03\xE8", 2) + "removed";
    struct Case {
        uint16_t fault;
        WsRole role;
        std::string payload;
    };
    const Case cases[] = {
        {0, WsRole::Server, given},
        {0, WsRole::Client, given},
        {1009, WsRole::Server, std::string("\x03\xF1", 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        std::vector<OutMsg> msgs = {OutMsg::close(1000, "removed"), OutMsg::text("{\"late\":1}")};
        WsBatch batch;
        EXPECT_TRUE(batch.build(msgs, std::nullopt, c.role, c.fault));
        auto frames = decode(c.role == WsRole::Server ? WsRole::Client : WsRole::Server, join(batch.buffers()));
        ASSERT_EQ(frames.size(), 1u);  // nothing after the close
        EXPECT_EQ(frames[0].type, WsFrame::Type::Close);
        EXPECT_EQ(frames[0].payload, c.payload);
    }
}

TEST(WsBatch, ClientRoleMasksEveryFrame) {
    std::string big(70000, 'q');
    std::vector<OutMsg> msgs = {OutMsg::text("{\"t\":1}"), OutMsg::binary(big)};
    WsBatch batch;
    EXPECT_FALSE(batch.build(msgs, std::nullopt, WsRole::Client, 0));
    std::string wire = join(batch.buffers());
    EXPECT_EQ(wire.find(big.substr(0, 64)), std::string::npos);
    auto frames = decode(WsRole::Server, wire);  // the server refuses unmasked frames
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].payload, "{\"t\":1}");
    EXPECT_EQ(frames[1].type, WsFrame::Type::Binary);
    EXPECT_EQ(frames[1].payload, big);
}

// What a partial write leaves: the rest of the batch, byte for byte, whether
// the cut falls in copied bytes, on a piece boundary or inside a frame sent
// from its shared copy.
TEST(WsBatch, ConsumeLeavesExactlyTheUnwrittenBytes) {
    std::string big(20000, 'L');
    std::vector<OutMsg> msgs = {OutMsg::text("{\"a\":1}"), OutMsg::text(big),
                                OutMsg::text("{\"b\":2}")};
    std::string whole;
    for (const auto& m : msgs) whole += m.frame->wire();
    const size_t first = msgs[0].frame->wire().size();
    for (size_t n : {size_t{0}, size_t{3}, first, first + 1, first + 19000, whole.size() - 1,
                     whole.size()}) {
        WsBatch batch;
        batch.build(msgs, std::nullopt, WsRole::Server, 0);
        batch.consume(n);
        EXPECT_EQ(join(batch.buffers()), whole.substr(n)) << "after " << n << " bytes";
        EXPECT_EQ(batch.empty(), n == whole.size());
    }
}

// A server connection with its writer, and a reader that echoes texts back
// through the Outbox; when the reader stops it queues Close.
struct EchoServer {
    IoRunner io;  // first: the connection below is bound to its io_context
    WsTestClient client;
    std::shared_ptr<WsConnection> conn;
    std::shared_ptr<Outbox> outbox = new_outbox();
    std::promise<WsRead> ended;

    ~EchoServer() { io.stop(); }  // no handler runs while the members go

    explicit EchoServer(bool run_reader = true, int rcvbuf = 0) {
        conn = make_ws_connection(io.accept_from(client, rcvbuf), WsRole::Server, kServerWsLimits);
        start_ws_writer(conn, outbox);
        if (!run_reader) return;
        asio::co_spawn(
            conn->executor(),
            [c = conn, ob = outbox, this]() -> asio::awaitable<void> {
                std::string payload;
                for (;;) {
                    WsRead r = co_await read_ws_message(*c, payload, std::nullopt);
                    if (r == WsRead::Text) {
                        push_outbox(ob, OutMsg::text("echo:" + payload));
                    } else if (r != WsRead::Binary) {
                        push_outbox(ob, OutMsg::close());
                        ended.set_value(r);
                        co_return;
                    }
                }
            },
            asio::detached);
    }

    bool writer_done() {
        std::promise<bool> p;
        asio::post(conn->executor(), [&] { p.set_value(conn->writer_done()); });
        return p.get_future().get();
    }
};

TEST(WsWriter, SendsEverythingInQueueOrderWhilePushesRace) {
    EchoServer s(false);
    constexpr int kCount = 3000;
    std::thread producer([&] {
        for (int i = 0; i < kCount; ++i) {
            std::string body = std::to_string(i);
            if (i % 100 == 7) body += std::string(40000, 'z');  // some gathered by reference
            push_outbox(s.outbox, i % 3 == 0 ? OutMsg::binary(body) : OutMsg::text(body));
        }
    });
    for (int i = 0; i < kCount; ++i) {
        auto f = s.client.next_frame(10s);
        ASSERT_TRUE(f) << "message " << i;
        ASSERT_EQ(f->type, i % 3 == 0 ? WsFrame::Type::Binary : WsFrame::Type::Text);
        std::string expect = std::to_string(i);
        if (i % 100 == 7) expect += std::string(40000, 'z');
        ASSERT_EQ(f->payload, expect);
    }
    producer.join();
}

TEST(WsWriter, CloseEndsTheWriterAndLaterMessagesAreNeverSent) {
    EchoServer s(false);
    // Queued from the connection's own executor, so that the writer takes
    // all three in one batch rather than, on a busy machine, "one" and the
    // Close before "after close" is there.
    std::promise<void> queued;
    asio::post(s.conn->executor(), [&] {
        push_outbox(s.outbox, OutMsg::text("one"));
        push_outbox(s.outbox, OutMsg::close());
        push_outbox(s.outbox, OutMsg::text("after close"));
        queued.set_value();
    });
    queued.get_future().wait();
    auto f = s.client.next_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, "one");
    f = s.client.next_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, WsFrame::Type::Close);
    EXPECT_EQ(f->payload, "");
    push_outbox(s.outbox, OutMsg::text("later"));
    EXPECT_TRUE(s.client.silent_for(300ms));
    EXPECT_TRUE(s.writer_done());
    EXPECT_EQ(s.outbox->pending_count(), 1u);  // accepted, never drained
}

TEST(WsWriter, FailedWriteEndsTheWriterSilently) {
    EchoServer s(false);
    s.client.close_socket();
    // Writes to a closed peer fail once the reset comes back.
    for (int i = 0; i < 200 && !s.writer_done(); ++i) {
        push_outbox(s.outbox, OutMsg::binary(std::string(64 * 1024, 'x')));
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(s.writer_done());
    size_t before = s.outbox->pending_count();
    push_outbox(s.outbox, OutMsg::text("still accepted"));
    EXPECT_EQ(s.outbox->pending_count(), before + 1);
}

// A peer that reads nothing while more than the queue's limit piles up
// behind the batch being written: the queue overflows, the reader ends, and
// once the peer reads again it gets what was in flight, then a close with
// status 1008.
TEST(WsWriter, QueuePastItsLimitBehindAStalledWriteEndsTheConnection) {
    // Default buffers: a tiny receive window makes loopback TCP crawl once
    // the peer reads again.
    EchoServer s;
    auto ended = s.ended.get_future();
    std::string raw(1 << 20, 'r');
    raw[0] = '\x06';  // kind 6: never coalesced
    auto chunk = make_binary_frame(raw);
    std::thread producer([&] {
        for (int i = 0; i < 1000 && !s.outbox->overflowed(); ++i) {
            push_outbox(s.outbox, OutMsg::shared(chunk));
            if (i % 16 == 0) std::this_thread::sleep_for(1ms);
        }
    });
    producer.join();
    EXPECT_TRUE(s.outbox->overflowed());
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ended.get(), WsRead::Failed);
    EXPECT_EQ(s.outbox->pending_bytes(), 0u);

    int status = -1;
    while (auto f = s.client.next_frame(10s)) {
        if (f->type == WsFrame::Type::Close) {
            ASSERT_EQ(f->payload.size(), 2u);
            status = static_cast<unsigned char>(f->payload[0]) << 8 | static_cast<unsigned char>(f->payload[1]);
            break;
        }
        ASSERT_EQ(f->payload, raw);
    }
    EXPECT_EQ(status, 1008);
    EXPECT_TRUE(s.writer_done());
}

// Bytes the kernel holds for a connection: unsent on `send_fd`'s side and
// unread on `recv_fd`'s.
size_t bytes_in_kernel(int send_fd, int recv_fd) {
    int unsent = 0, unread = 0;
    EXPECT_EQ(::ioctl(send_fd, SIOCOUTQ, &unsent), 0);
    EXPECT_EQ(::ioctl(recv_fd, FIONREAD, &unread), 0);
    return static_cast<size_t>(unsent) + static_cast<size_t>(unread);
}

int buffer_size(int fd, int option) {
    int v = 0;
    socklen_t len = sizeof v;
    EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, option, &v, &len), 0);
    return v;
}

// Writers of one event loop share the buffer they lay batches out in. A
// viewer whose socket is full finishes its batch later from its own copy,
// while another viewer of the same loop goes on being served.
TEST(WsWriter, AFullSocketFinishesItsBatchIntactWhileTheLoopServesOthers) {
    IoRunner io(1);
    WsTestClient slow_client, fast_client;
    auto slow = make_ws_connection(io.accept_from(slow_client, 4096), WsRole::Server, kServerWsLimits);
    auto fast = make_ws_connection(io.accept_from(fast_client), WsRole::Server, kServerWsLimits);
    // Small buffers on both ends: the socket takes only a part of a batch.
    slow->socket().set_option(asio::socket_base::send_buffer_size(4096));
    auto slow_box = new_outbox();
    auto fast_box = new_outbox();
    start_ws_writer(slow, slow_box);
    start_ws_writer(fast, fast_box);

    // Slow: small frames, all laid out in the loop's shared buffer. Fast:
    // pairs of large frames, laid out over the same bytes while the slow
    // batch still waits for its socket.
    auto body = [](const char* who, int i, size_t size) {
        std::string b = std::string(who) + std::to_string(i);
        b += std::string(size, char('a' + i % 26));
        return b;
    };
    // The slow batch is several times what both buffers can hold (as the
    // kernel reports them, overhead included), so the socket cannot take it
    // whole whatever the timing.
    const int slow_fd = slow->socket().native_handle();
    const size_t room = static_cast<size_t>(buffer_size(slow_fd, SO_SNDBUF)) +
                        static_cast<size_t>(buffer_size(slow_client.fd(), SO_RCVBUF));
    constexpr int kSlow = 300;
    size_t slow_bytes = 0;
    // Queued from the loop itself, so that the writer takes them as one batch.
    std::promise<void> queued;
    asio::post(slow->executor(), [&] {
        for (int i = 0; i < kSlow; ++i) {
            std::string b = body("s", i, 300);
            slow_bytes += b.size();
            push_outbox(slow_box, OutMsg::text(std::move(b)));
        }
        queued.set_value();
    });
    queued.get_future().wait();
    ASSERT_GT(slow_bytes, 3 * room);
    // The slow path: the writer has taken the whole queue, the client reads
    // nothing, and the kernel holds only a part of it; the rest waits in the
    // connection's own copy of the batch.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (slow_box->pending_count() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(slow_box->pending_count(), 0u) << "the writer never took the batch";
    EXPECT_LE(bytes_in_kernel(slow_fd, slow_client.fd()), room);
    EXPECT_LT(bytes_in_kernel(slow_fd, slow_client.fd()), slow_bytes);

    constexpr int kFast = 40;
    for (int i = 0; i < kFast; i += 2) {
        push_outbox(fast_box, OutMsg::text(body("f", i, 15000)));
        push_outbox(fast_box, OutMsg::text(body("f", i + 1, 15000)));
        for (int j = i; j < i + 2; ++j) {
            auto f = fast_client.next_frame(5s);
            ASSERT_TRUE(f) << "fast message " << j;
            ASSERT_EQ(f->payload, body("f", j, 15000));
        }
    }
    // Still waiting for the slow reader: the fast one was served meanwhile.
    EXPECT_LT(bytes_in_kernel(slow_fd, slow_client.fd()), slow_bytes);
    for (int i = 0; i < kSlow; ++i) {
        auto f = slow_client.next_frame(5s);
        ASSERT_TRUE(f) << "slow message " << i;
        ASSERT_EQ(f->payload, body("s", i, 300));
    }
    io.stop();
}

// A peer that takes nothing while a batch waits for its socket is dropped
// once the socket has taken nothing for the stall time-out: the writer ends
// and so does the reader. One that reads, however slowly, is served whole.
TEST(WsWriter, APeerThatTakesNothingForTheStallTimeOutIsDropped) {
    constexpr std::chrono::milliseconds kStall = 1s;
    struct Case {
        const char* what;
        bool reads;
    };
    for (Case k : {Case{"never reads", false}, Case{"reads a little at a time", true}}) {
        SCOPED_TRACE(k.what);
        IoRunner io(1);
        WsTestClient client;
        auto conn = make_ws_connection(io.accept_from(client, 4096), WsRole::Server, kServerWsLimits);
        conn->socket().set_option(asio::socket_base::send_buffer_size(4096));
        conn->set_write_stall_timeout(kStall);
        auto box = new_outbox();
        start_ws_writer(conn, box);
        std::promise<WsRead> ended;
        asio::co_spawn(
            conn->executor(),
            [c = conn, &ended]() -> asio::awaitable<void> {
                std::string payload;
                WsRead r;
                while ((r = co_await read_ws_message(*c, payload, std::nullopt)) == WsRead::Text) {
                }
                ended.set_value(r);
            },
            asio::detached);
        auto ended_future = ended.get_future();

        constexpr int kCount = 200;
        auto body = [](int i) { return std::to_string(i) + std::string(2000, char('a' + i % 26)); };
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kCount; ++i) push_outbox(box, OutMsg::text(body(i)));
        if (!k.reads) {
            ASSERT_EQ(ended_future.wait_for(kStall + 5s), std::future_status::ready);
            EXPECT_GE(std::chrono::steady_clock::now() - start, kStall);
            EXPECT_EQ(ended_future.get(), WsRead::Failed);
            std::promise<std::pair<bool, bool>> state;
            asio::post(conn->executor(), [&] { state.set_value({conn->writer_done(), conn->write_stalled()}); });
            EXPECT_EQ(state.get_future().get(), std::make_pair(true, true));
        } else {
            // A few frames, then a pause shorter than the time-out, for
            // several times the time-out in all.
            for (int i = 0; i < kCount; ++i) {
                auto f = client.next_frame(5s);
                ASSERT_TRUE(f) << "message " << i;
                ASSERT_EQ(f->payload, body(i));
                if (i % 20 == 19) std::this_thread::sleep_for(kStall / 3);
            }
            EXPECT_GT(std::chrono::steady_clock::now() - start, 2 * kStall);
            EXPECT_EQ(ended_future.wait_for(0s), std::future_status::timeout);
        }
        io.stop();
    }
}

TEST(WsReader, PingIsAnsweredWithTheSamePayloadThroughTheWriter) {
    EchoServer s;
    ASSERT_TRUE(s.client.send_ping("are you there"));
    auto f = s.client.next_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, WsFrame::Type::Pong);
    EXPECT_EQ(f->payload, "are you there");
    // The connection carries on after it.
    ASSERT_TRUE(s.client.send_text("hi"));
    f = s.client.next_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, "echo:hi");
}

TEST(WsReader, ReassemblesFragmentsSplitAcrossWrites) {
    EchoServer s;
    std::string wire = encode_ws_frame(WsOpcode::Text, "hel", WsRole::Client, false) +
                       encode_ws_frame(WsOpcode::Ping, "", WsRole::Client) +
                       encode_ws_frame(WsOpcode::Continuation, "lo", WsRole::Client, true);
    for (char ch : wire) {
        ASSERT_TRUE(s.client.send_raw(std::string_view(&ch, 1)));
    }
    auto f = s.client.next_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, WsFrame::Type::Pong);
    f = s.client.next_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, "echo:hello");
}

TEST(WsReader, ProtocolFaultsEndTheReadWithTheirStatus) {
    struct Case {
        const char* name;
        std::string wire;
        uint16_t status;
    };
    const std::vector<Case> cases = {
        {"unmasked", std::string("\x81\x02hi", 4), 1002},
        {"bad utf-8", encode_ws_frame(WsOpcode::Text, "\xFF", WsRole::Client), 1007},
        {"reserved opcode", std::string("\x83\x80\x00\x00\x00\x00", 6), 1002},
        // Only the header of a frame one byte over 256 MiB.
        {"oversized", std::string("\x82\xFF\x00\x00\x00\x00\x10\x00\x00\x01\x01\x02\x03\x04", 14),
         1009},
    };
    for (const auto& c : cases) {
        EchoServer s;
        ASSERT_TRUE(s.client.send_raw(c.wire));
        auto r = s.ended.get_future();
        ASSERT_EQ(r.wait_for(5s), std::future_status::ready) << c.name;
        EXPECT_EQ(r.get(), WsRead::Failed) << c.name;
        auto f = s.client.next_frame();
        ASSERT_TRUE(f) << c.name;
        EXPECT_EQ(f->type, WsFrame::Type::Close) << c.name;
        std::string status{static_cast<char>(c.status >> 8), static_cast<char>(c.status & 0xFF)};
        EXPECT_EQ(f->payload, status) << c.name;
    }
}

TEST(WsReader, PeerCloseAndEndOfStreamEndTheRead) {
    {
        EchoServer s;
        ASSERT_TRUE(s.client.send_close());
        auto r = s.ended.get_future();
        ASSERT_EQ(r.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(r.get(), WsRead::Closed);
        auto f = s.client.next_frame();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->type, WsFrame::Type::Close);
        EXPECT_EQ(f->payload, "");
    }
    {
        EchoServer s;
        ASSERT_TRUE(s.client.send_raw(encode_ws_frame(WsOpcode::Text, "half", WsRole::Client).substr(0, 3)));
        s.client.close_socket();
        auto r = s.ended.get_future();
        ASSERT_EQ(r.wait_for(5s), std::future_status::ready);
        EXPECT_NE(r.get(), WsRead::Text);
    }
}

}  // namespace
}  // namespace rz
