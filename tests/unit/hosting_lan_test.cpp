// The LAN server in-process, bound on a loopback address chosen by an
// injected detector: tests never bind or send to an outward interface.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "hosting/host_command.hpp"
#include "hosting/lan_address.hpp"
#include "hosting/lan_server.hpp"
#include "support/daemon_process.hpp"
#include "support/ws_test_client.hpp"

using namespace rz;
using namespace rz::test;
using namespace std::chrono_literals;

namespace {

class LanServer : public ::testing::Test {
protected:
    // A loop that runs only when a test says so; it outlives `io`, whose
    // tasks may still hold sockets made on it.
    boost::asio::io_context second_loop;
    IoRunner io{3};
    uint16_t port = free_port();
    StatePtr sp = [this] {
        State st;
        st.port = port;
        st.ui_hosting = true;
        return make_shared_state(std::move(st));
    }();
    boost::asio::any_io_executor exec = io.ioc().get_executor();
    std::shared_ptr<Outbox> watcher = new_outbox();

    void SetUp() override {
        set_lan_address_detector([] { return std::optional<std::string>("127.0.0.1"); });
        std::lock_guard lk(sp->mu);
        sp->st.connections[999'999].outbox = watcher;
    }
    void TearDown() override {
        stop_lan_server(sp);
        set_lan_address_detector(nullptr);
    }

    std::vector<std::string> statuses() {
        std::vector<std::string> out;
        for (auto& m : watcher->drain()) {
            std::string t(m.payload());
            if (t.find("\"type\":\"hosting\"") != std::string::npos) out.push_back(t);
        }
        return out;
    }
    std::string status(const char* busy, const char* error, bool lan) {
        auto q = [](const char* v) { return v ? "\"" + std::string(v) + "\"" : std::string("null"); };
        std::string p = std::to_string(port);
        return "{\"busy\":" + q(busy) + ",\"error\":" + q(error) + ",\"lan\":" +
               (lan ? "\"http://127.0.0.1:" + p + "\"" : std::string("null")) + ",\"local\":\"http://127.0.0.1:" + p +
               "\",\"tunnel\":null,\"type\":\"hosting\"}";
    }
    bool accepting() {
        Connection c(port, 2);
        return c.ok();
    }
};

}  // namespace

TEST_F(LanServer, StartTwiceStopAndUpgradedSessionLivesOn) {
    run_host_command("host_lan", sp, exec);
    EXPECT_EQ(statuses(), (std::vector<std::string>{status("host_lan", nullptr, false), status(nullptr, nullptr, true)}));

    // The second listener serves the same routes over the same State.
    EXPECT_EQ(http_request(port, "GET", "/__health__").status, 200);
    WsTestClient ws;
    ASSERT_TRUE(ws.connect(port));
    ASSERT_TRUE(ws.handshake(port, "/ws"));
    auto welcome = ws.next_of_type("welcome");
    ASSERT_TRUE(welcome);
    EXPECT_EQ((*welcome)["hosting"]["lan"], "http://127.0.0.1:" + std::to_string(port));

    // Again: nothing changes and no error.
    run_host_command("host_lan", sp, exec);
    EXPECT_EQ(statuses(), (std::vector<std::string>{status("host_lan", nullptr, true), status(nullptr, nullptr, true)}));

    run_host_command("host_lan_off", sp, exec);
    EXPECT_EQ(statuses(), (std::vector<std::string>{status("host_lan_off", nullptr, true), status(nullptr, nullptr, false)}));
    {
        std::lock_guard lk(sp->mu);
        EXPECT_FALSE(sp->st.lan_url);
        EXPECT_FALSE(sp->st.lan_shutdown);
    }
    // The listener goes away once the server has seen the stop...
    bool refused = false;
    for (int i = 0; i < 100 && !refused; ++i) {
        refused = !accepting();
        if (!refused) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(refused);
    // ...while the WebSocket session that came in through it goes on.
    ASSERT_TRUE(ws.send_json({{"type", "chat"}, {"text", "still here"}}));
    auto chat = ws.next_of_type("chat");
    ASSERT_TRUE(chat);
    EXPECT_EQ((*chat)["text"], "still here");

    // Off again with nothing running: no error, nothing changes.
    run_host_command("host_lan_off", sp, exec);
    EXPECT_EQ(statuses(), (std::vector<std::string>{status("host_lan_off", nullptr, false), status(nullptr, nullptr, false)}));
}

TEST_F(LanServer, ErrorsAreReportedAndNothingIsStored) {
    set_lan_address_detector([] { return std::optional<std::string>(); });
    EXPECT_EQ(start_lan_server(sp, exec), "no LAN address found");

    set_lan_address_detector([] { return std::optional<std::string>("127.0.0.1"); });
    Connection probe(port, 1);  // nothing listens yet
    EXPECT_FALSE(probe.ok());
    boost::asio::ip::tcp::acceptor holder(io.ioc(), {boost::asio::ip::make_address("127.0.0.1"), port});
    run_host_command("host_lan", sp, exec);
    auto got = statuses();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], status(nullptr, "LAN bind failed: Address already in use", false));
    std::lock_guard lk(sp->mu);
    EXPECT_FALSE(sp->st.lan_url);
    EXPECT_FALSE(sp->st.lan_shutdown);
}

TEST_F(LanServer, DroppingTheSenderStopsTheServer) {
    ASSERT_EQ(start_lan_server(sp, exec), std::nullopt);
    ASSERT_TRUE(accepting());
    std::unique_ptr<StopHandle> sender;
    {
        std::lock_guard lk(sp->mu);
        sender = std::move(sp->st.lan_shutdown);
        sp->st.lan_url.reset();
    }
    sender.reset();
    bool refused = false;
    for (int i = 0; i < 100 && !refused; ++i) {
        refused = !accepting();
        if (!refused) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(refused);
}

TEST_F(LanServer, ConnectionsAreSpreadOverTheLoopsInTurn) {
    // A connection placed on the second loop is not served until it runs.
    auto guard = boost::asio::make_work_guard(second_loop);
    ASSERT_EQ(start_lan_server(sp, exec, {exec, second_loop.get_executor()}), std::nullopt);
    const std::string health = request_text("GET", "/__health__", {}, {});
    std::thread runner;
    {
        Connection first(port, 2);
        ASSERT_TRUE(first.ok() && first.send_all(health));
        auto r1 = first.read_reply();
        ASSERT_TRUE(r1);
        EXPECT_EQ(r1->status, 200);
        Connection second(port, 2);
        ASSERT_TRUE(second.ok() && second.send_all(health));
        EXPECT_FALSE(second.read_reply()) << "served on the listener's loop, not the next one";

        runner = std::thread([this] { second_loop.run(); });
        Connection again(port, 5);  // the third goes to the first loop again
        // No early return from here on: the loop's thread is joined below.
        EXPECT_TRUE(again.ok() && again.send_all(health));
        auto r3 = again.read_reply();
        EXPECT_TRUE(r3 && r3->status == 200);
    }
    // The clients have gone: once its connection has ended, the second loop
    // has nothing left and returns.
    stop_lan_server(sp);
    guard.reset();
    runner.join();
}
