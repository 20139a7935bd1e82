// Login sessions and the connections opened with them: logging out closes
// them all, and a session with an open connection outlasts any flood of
// logins.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/canvas_clients.hpp"
#include "support/daemon_process.hpp"
#include "support/ws_test_client.hpp"

namespace rz {
namespace {

using namespace std::chrono_literals;
using test::Connection;
using test::DaemonProcess;
using test::join;
using test::WsTestClient;

const std::string kLoggedOut = std::string("\x03\xF0", 2) + "logged out";

// The close frame that ends a connection, reading past what comes before
// it; nothing when none comes within `timeout`.
std::optional<WsFrame> close_frame(WsTestClient& c, std::chrono::milliseconds timeout = 10000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto f = c.next_frame(left);
        if (!f) return std::nullopt;
        if (f->type == WsFrame::Type::Close) return f;
    }
}

TEST(ReliabilitySessions, LogoutClosesEveryConnectionOpenedWithTheSession) {
    DaemonProcess d({"--password", "pw"});
    ASSERT_FALSE(d.banner().empty()) << d.stderr_text();
    const std::string gone = d.login("pw"), kept = d.login("pw");
    ASSERT_FALSE(gone.empty());
    ASSERT_FALSE(kept.empty());
    // Two tabs and a program of the session that logs out; a tab of another.
    auto tab1 = join(d, "/ws", gone), tab2 = join(d, "/ws", gone);
    auto program = join(d, "/ws?source=1&label=cam", gone);
    auto other = join(d, "/ws", kept);
    ASSERT_TRUE(tab1 && tab2 && program && other);

    ASSERT_EQ(d.http("GET", "/__logout__", {{"Cookie", "pc_session=" + gone}}).status, 303);

    for (WsTestClient* c : {tab1.get(), tab2.get(), program.get()}) {
        auto f = close_frame(*c);
        ASSERT_TRUE(f) << "no close frame";
        EXPECT_EQ(f->payload, kLoggedOut);
    }
    // A tab that goes on sending instead of answering the close is not
    // heard: its chat reaches nobody, and the daemon ends the connection.
    ASSERT_TRUE(tab1->send_json({{"type", "chat"}, {"text", "after logout"}}));
    EXPECT_TRUE(tab1->wait_disconnect(10s));
    // One that answers is let go; one that says nothing is not waited for
    // (the idle limit is 30 s).
    ASSERT_TRUE(tab2->send_close());
    EXPECT_TRUE(tab2->wait_disconnect(10s));
    EXPECT_TRUE(program->wait_disconnect(10s));

    // The other session's tab is untouched: its own chat comes back, and
    // the one sent after the logout never arrived before it.
    ASSERT_TRUE(other->send_json({{"type", "chat"}, {"text", "still here"}}));
    auto chat = other->next_of_type("chat", 10s);
    ASSERT_TRUE(chat);
    EXPECT_EQ((*chat)["text"], "still here");
    EXPECT_EQ(d.http("GET", "/__describe__", {{"Cookie", "pc_session=" + kept}}).status, 200);
}

// Logs in `count` times with `password` over one keep-alive connection,
// posting `batch` requests at a time; how many logins succeeded.
size_t login_flood(uint16_t port, const std::string& password, size_t count, size_t batch = 500) {
    Connection c(port, 60);
    if (!c.ok()) return 0;
    const std::string body = "password=" + password;
    const std::string one = test::request_text(
        "POST", "/__auth__", {{"Content-Type", "application/x-www-form-urlencoded"}}, body);
    size_t ok = 0;
    for (size_t done = 0; done < count;) {
        const size_t n = std::min(batch, count - done);
        std::string requests;
        for (size_t i = 0; i < n; ++i) requests += one;
        if (!c.send_all(requests)) return ok;
        for (size_t i = 0; i < n; ++i) {
            auto r = c.read_reply();
            if (!r) return ok;
            if (r->status == 303) ++ok;
        }
        done += n;
    }
    return ok;
}

// Past 100,000 sessions the least recently used go, but never one whose page
// is open: a guest's flood of logins does not log the admin out.
TEST(ReliabilitySessions, AFloodOfLoginsKeepsASessionWithAnOpenConnection) {
    DaemonProcess d({}, {{"KORVEL_ROLE_PASSWORDS", "admin=ad,guest=gu"}});
    ASSERT_FALSE(d.banner().empty()) << d.stderr_text();
    const std::string admin = d.login("ad"), idle = d.login("ad");
    ASSERT_FALSE(admin.empty());
    ASSERT_FALSE(idle.empty());
    auto page = join(d, "/ws", admin);
    ASSERT_TRUE(page);

    constexpr size_t kThreads = 4, kEach = 25'100;  // 100,400 logins
    std::atomic<size_t> logins{0};
    std::vector<std::thread> flood;
    for (size_t t = 0; t < kThreads; ++t)
        flood.emplace_back([&] { logins += login_flood(d.port(), "gu", kEach); });
    for (auto& t : flood) t.join();
    ASSERT_EQ(logins.load(), kThreads * kEach);

    // The open page's session is still logged in; an idle one of the same
    // age is gone, so the bound still holds.
    EXPECT_EQ(d.http("GET", "/__describe__", {{"Cookie", "pc_session=" + admin}}).status, 200);
    EXPECT_EQ(d.http("GET", "/__describe__", {{"Cookie", "pc_session=" + idle}}).status, 401);
    ASSERT_TRUE(page->send_json({{"type", "chat"}, {"text", "still in"}}));
    auto chat = page->next_of_type("chat", 10s);
    ASSERT_TRUE(chat);
    EXPECT_EQ((*chat)["text"], "still in");
    // A new tab of the session opens as before.
    EXPECT_TRUE(join(d, "/ws", admin));
}

}  // namespace
}  // namespace rz
