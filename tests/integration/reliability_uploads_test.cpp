// Uploads against the running daemon: a relayed body is held once, a body
// that no source can take is not held at all, and the bodies held at once
// share one budget that is checked before a body is read. The download
// bodies that sources answer with count against it too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "support/canvas_clients.hpp"
#include "support/daemon_process.hpp"
#include "support/proc_stats.hpp"
#include "support/ws_test_client.hpp"

namespace rz {
namespace {

using namespace std::chrono_literals;
using test::Connection;
using test::DaemonProcess;
using test::HttpReply;
using test::WsTestClient;
using test::kMeasureMemory;
using test::rss_kb;

constexpr size_t kMiB = 1 << 20;

std::unique_ptr<WsTestClient> join_source(const DaemonProcess& d) {
    auto c = test::open_ws(d.port(), "/ws?source=1&label=files");
    if (!c || !c->next_of_type("welcome")) return nullptr;
    return c;
}

// The highest resident size of `pid` seen while it lives.
class RssPeak {
public:
    explicit RssPeak(pid_t pid) : pid_(pid), peak_(rss_kb(pid)) {
        thread_ = std::thread([this] {
            while (!stop_) {
                long now = rss_kb(pid_);
                long seen = peak_.load();
                while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    ~RssPeak() { stop(); }
    long stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return peak_;
    }

private:
    pid_t pid_;
    std::atomic<long> peak_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string upload_head(uint64_t length, bool expect_continue = false) {
    std::string h = "POST /__upload__/tok?name=big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    "Content-Type: application/octet-stream\r\nContent-Length: " +
                    std::to_string(length) + "\r\n";
    if (expect_continue) h += "Expect: 100-continue\r\n";
    return h + "\r\n";
}

// Sends `length` bytes of body, 1 MiB at a time; false when the daemon stops
// taking them.
bool send_body(Connection& c, size_t length) {
    const std::string chunk(kMiB, 'u');
    for (size_t sent = 0; sent < length; sent += chunk.size())
        if (!c.send_all(std::string_view(chunk).substr(0, std::min(chunk.size(), length - sent)))) return false;
    return true;
}

// Reads up to the end of an interim "100 Continue"; false when anything else
// (or nothing) comes.
bool await_continue(Connection& c) {
    auto& got = c.pending();
    while (got.find("\r\n\r\n") == std::string::npos)
        if (!c.fill()) return false;
    bool ok = got.rfind("HTTP/1.1 100 ", 0) == 0;
    got.erase(0, got.find("\r\n\r\n") + 4);
    return ok;
}

TEST(ReliabilityUploads, ABodyIsHeldOnceAndNotAtAllWithoutASource) {
    // Under 256 MiB with the relay's header: the test source's message limit.
    constexpr size_t kSize = 240 * kMiB;
    struct Case {
        const char* what;
        bool source;
        int status;
        const char* body;
        long max_growth_kb;  // resident size above idle, at the peak
    };
    const Case cases[] = {
        // The body once, and a little for buffers and the allocator.
        {"a source takes it", true, 200, R"({"name":"big.bin","ok":true,"size":251658240})",
         static_cast<long>(kSize * 13 / 10 / 1024)},
        {"no source connected", false, 404, "unknown upload target", 32 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DaemonProcess d;
        ASSERT_FALSE(d.banner().empty()) << d.stderr_text();
        std::unique_ptr<WsTestClient> src;
        std::thread serve;
        std::atomic<size_t> relayed{0};
        if (c.source) {
            src = join_source(d);
            ASSERT_TRUE(src);
            serve = std::thread([&] {
                auto push = src->next_of_type("file_push", 60s);
                if (!push) return;
                std::string req = (*push)["reqId"];
                auto body = src->next_binary(60s);
                if (!body) return;
                relayed = body->size() - 2 - req.size();
                src->send_json({{"type", "file_ack"}, {"reqId", req}, {"ok", true}, {"name", "big.bin"},
                                {"size", relayed.load()}});
            });
        }
        const long idle = rss_kb(d.pid());
        RssPeak peak(d.pid());
        Connection conn(d.port(), 60);
        ASSERT_TRUE(conn.send_all(upload_head(kSize)));
        ASSERT_TRUE(send_body(conn, kSize));
        auto r = conn.read_reply();
        const long grown = peak.stop() - idle;
        if (serve.joinable()) serve.join();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
        if (c.source) {
            EXPECT_EQ(relayed.load(), kSize);
        }
        std::printf("[ upload   ] %s: %zu MiB, resident peak %ld MiB above idle\n", c.what, kSize / kMiB,
                    grown / 1024);
        if (kMeasureMemory) {
            EXPECT_LT(grown, c.max_growth_kb);
        }
        // The whole body was read: the connection serves the next request.
        ASSERT_TRUE(conn.send_all(test::request_text("GET", "/__health__", {}, "")));
        auto next = conn.read_reply();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->status, 200);
    }
}

TEST(ReliabilityUploads, BodiesHeldAtOnceShareOneGibibyte) {
    DaemonProcess d;
    ASSERT_FALSE(d.banner().empty()) << d.stderr_text();
    // Without a source a body is read and dropped, and takes no share.
    auto src = join_source(d);
    ASSERT_TRUE(src);
    const long idle = rss_kb(d.pid());
    const std::string busy = "too many uploads at once, try again later";

    // 400 + 400 + 200 MiB announced and admitted; none of it is sent.
    std::vector<std::unique_ptr<Connection>> held;
    for (size_t mib : {400, 400, 200}) {
        held.push_back(std::make_unique<Connection>(d.port(), 10));
        ASSERT_TRUE(held.back()->send_all(upload_head(mib * kMiB, true)));
        ASSERT_TRUE(await_continue(*held.back())) << mib;
    }
    // Another 400 MiB would pass the budget: 503 before the body, and the
    // connection ends.
    {
        Connection c(d.port(), 10);
        ASSERT_TRUE(c.send_all(upload_head(400 * kMiB, true)));
        auto r = c.read_reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 503);
        EXPECT_EQ(r->body, busy);
        EXPECT_TRUE(c.closed_by_peer());
    }
    // A chunked body has no length to decide from: it is refused once it
    // grows past what is left (24 MiB), while it is being sent.
    {
        Connection c(d.port(), 10);
        ASSERT_TRUE(c.send_all("POST /__upload__/tok HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               "Transfer-Encoding: chunked\r\n\r\n"));
        // Sent alongside the reading of the reply, which comes mid-body.
        std::thread sender([&c] {
            const std::string chunk = "100000\r\n" + std::string(kMiB, 'c') + "\r\n";
            for (int i = 0; i < 64; ++i)
                if (!c.send_all(chunk)) break;
        });
        auto r = c.read_reply();
        ::shutdown(c.fd(), SHUT_RDWR);
        sender.join();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 503);
        EXPECT_EQ(r->body, busy);
    }
    // Announcements hold no memory: the budget is not an allocation.
    if (kMeasureMemory) {
        EXPECT_LT(rss_kb(d.pid()) - idle, 64 * 1024);
    }

    // One announcer leaves: its share comes back, and a 400 MiB upload fits.
    held.front().reset();
    bool admitted = false;
    for (int i = 0; i < 50 && !admitted; ++i) {
        Connection c(d.port(), 10);
        ASSERT_TRUE(c.send_all(upload_head(400 * kMiB, true)));
        admitted = await_continue(c);
        if (!admitted) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(admitted);
    EXPECT_EQ(d.http("GET", "/__health__").status, 200);
}

// A source that answers every "file_pull" whose token is a number of MiB
// with a body that long, until it is destroyed.
class SizedFileSource {
public:
    explicit SizedFileSource(std::unique_ptr<WsTestClient> ws) : ws_(std::move(ws)) {
        thread_ = std::thread([this] {
            while (!stop_) {
                auto pull = ws_->next_of_type("file_pull", 100ms);
                if (!pull) continue;
                std::string req = (*pull)["reqId"];
                std::string token = (*pull)["token"];
                ws_->send_json({{"type", "file_meta"}, {"reqId", req}, {"ok", true}, {"filename", "big.bin"}});
                std::string f = "\x06";
                f.push_back(static_cast<char>(req.size()));
                f += req;
                f.append(std::stoul(token) * kMiB, 'd');
                ws_->send_binary(f);
                ++answered_;
            }
        });
    }
    ~SizedFileSource() {
        stop_ = true;
        thread_.join();
    }
    int answered() const { return answered_; }

private:
    std::unique_ptr<WsTestClient> ws_;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

// Reads a response's head and leaves its body unread.
std::optional<int> read_status_only(Connection& c) {
    auto& got = c.pending();
    while (got.find("\r\n\r\n") == std::string::npos)
        if (!c.fill()) return std::nullopt;
    if (got.size() < 12) return std::nullopt;
    return std::atoi(got.c_str() + 9);
}

TEST(ReliabilityUploads, DownloadBodiesShareTheBudgetUntilWritten) {
    DaemonProcess d;
    ASSERT_FALSE(d.banner().empty()) << d.stderr_text();
    auto ws = join_source(d);
    ASSERT_TRUE(ws);
    SizedFileSource src(std::move(ws));
    const std::string busy = "too many downloads at once, try again later";
    const std::string get_200 = test::request_text("GET", "/__download__/200", {}, "");

    // 800 MiB of the budget taken by announced uploads: 224 MiB left.
    std::vector<std::unique_ptr<Connection>> uploads;
    for (size_t mib : {400, 400}) {
        uploads.push_back(std::make_unique<Connection>(d.port(), 10));
        ASSERT_TRUE(uploads.back()->send_all(upload_head(mib * kMiB, true)));
        ASSERT_TRUE(await_continue(*uploads.back())) << mib;
    }
    const long idle = rss_kb(d.pid());

    // A 200 MiB download whose viewer never reads the body: its share is
    // held while the response waits to be written.
    auto unread = std::make_unique<Connection>(d.port(), 60);
    ASSERT_TRUE(unread->send_all(get_200));
    ASSERT_EQ(read_status_only(*unread), 200);

    // The next one, never read either, has no room: 503, and its body is
    // not kept. The source that sent it stays connected and answers the
    // next pull.
    Connection refused(d.port(), 60);
    ASSERT_TRUE(refused.send_all(get_200));
    auto refused_status = read_status_only(refused);
    EXPECT_EQ(refused_status, 503);
    if (kMeasureMemory) {
        // One body, not two; the allocator may take a moment to give the
        // dropped one back.
        long grown = 0;
        for (int i = 0; i < 100; ++i) {
            grown = rss_kb(d.pid()) - idle;
            if (grown < 300 * 1024) break;
            std::this_thread::sleep_for(100ms);
        }
        std::printf("[ download ] two 200 MiB downloads unread: %ld MiB above idle\n", grown / 1024);
        EXPECT_LT(grown, 300 * 1024);
    }
    if (refused_status == 503) {
        auto r = refused.read_reply();
        // read_reply() starts at the head still pending.
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->body == busy) << r->body.size() << " bytes";
    }

    // The viewer that never read goes: its share comes back, and a 200 MiB
    // download is delivered whole.
    unread.reset();
    std::optional<HttpReply> whole;
    for (int i = 0; i < 20; ++i) {
        Connection c(d.port(), 60);
        ASSERT_TRUE(c.send_all(get_200));
        whole = c.read_reply();
        if (whole && whole->status != 503) break;
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body.size(), 200 * kMiB);
    whole.reset();

    // Written: its share came back too, so one more fits beside the
    // uploads' 800 MiB.
    {
        Connection c(d.port(), 60);
        ASSERT_TRUE(c.send_all(get_200));
        auto r = c.read_reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body.size(), 200 * kMiB);
    }
    EXPECT_GE(src.answered(), 4);
    EXPECT_EQ(d.http("GET", "/__health__").status, 200);
}

}  // namespace
}  // namespace rz
