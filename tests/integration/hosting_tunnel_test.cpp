// Host commands sent by a viewer to the real daemon, with a fake tunnel tool.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.hpp"
#include "support/ws_test_client.hpp"

using namespace rz;
using namespace rz::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const fs::path kFixtures = RZ_HOSTING_FIXTURES;

bool process_running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

}  // namespace

TEST(HostingTunnelDaemon, ViewerStartsAndStopsTheTunnel) {
    std::string tmpl = (fs::temp_directory_path() / "rz-tunnel-XXXXXX").string();
    fs::path dir = ::mkdtemp(tmpl.data());
    fs::path log = dir / "tool.log";
    DaemonProcess d({}, {{"CLOUDFLARED", (kFixtures / "tunnel_banner.sh").string()}, {"FAKE_TUNNEL_LOG", log.string()}});
    ASSERT_FALSE(d.banner().empty());
    WsTestClient v;
    ASSERT_TRUE(v.connect(d.port()));
    ASSERT_TRUE(v.handshake(d.port(), "/ws"));
    auto welcome = v.next_of_type("welcome");
    ASSERT_TRUE(welcome);
    EXPECT_EQ((*welcome)["hosting"]["tunnel"], nullptr);

    const std::string local = "http://127.0.0.1:" + std::to_string(d.port());
    auto status = [&](const std::string& busy, const std::string& tunnel) {
        return "{\"busy\":" + busy + ",\"error\":null,\"lan\":null,\"local\":\"" + local + "\",\"tunnel\":" + tunnel +
               ",\"type\":\"hosting\"}";
    };
    auto next_hosting = [&]() -> std::string {
        for (;;) {
            auto f = v.next_frame(15s);
            if (!f) return "<none>";
            if (f->type == WsFrame::Type::Text && f->payload.find("\"type\":\"hosting\"") != std::string::npos)
                return f->payload;
        }
    };

    v.send_json({{"type", "ui"}, {"action", "host_tunnel"}});
    EXPECT_EQ(next_hosting(), status("\"host_tunnel\"", "null"));
    EXPECT_EQ(next_hosting(), status("null", "\"https://quiet-lake-1234.trycloudflare.com\""));
    std::ifstream in(log);
    std::string first;
    ASSERT_TRUE(std::getline(in, first));
    pid_t pid = static_cast<pid_t>(std::stol(first));
    EXPECT_EQ(first.substr(first.find(' ') + 1), "tunnel --url " + local + " --no-autoupdate");
    EXPECT_TRUE(process_running(pid));

    // The tool forwards the public host name in Host, and the page it serves
    // opens its WebSocket with the public https origin.
    const std::string page = "GET / HTTP/1.1\r\nHost: quiet-lake-1234.trycloudflare.com\r\n\r\n";
    const std::string ws =
        "GET /ws HTTP/1.1\r\nHost: quiet-lake-1234.trycloudflare.com\r\nConnection: Upgrade\r\n"
        "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Origin: https://quiet-lake-1234.trycloudflare.com\r\n\r\n";
    auto status_of = [&](const std::string& request) {
        Connection c(d.port(), 5);
        if (!c.ok() || !c.send_all(request)) return 0;
        auto r = c.read_reply();
        return r ? r->status : 0;
    };
    EXPECT_EQ(status_of(page), 200);
    EXPECT_EQ(status_of(ws), 101);

    v.send_json({{"type", "ui"}, {"action", "host_tunnel_off"}});
    EXPECT_EQ(next_hosting(), status("\"host_tunnel_off\"", "\"https://quiet-lake-1234.trycloudflare.com\""));
    EXPECT_EQ(next_hosting(), status("null", "null"));
    EXPECT_FALSE(process_running(pid));
    // Once it is gone, its name is one like any other.
    EXPECT_EQ(status_of(page), 403);
    EXPECT_EQ(status_of(ws), 403);
    std::error_code ec;
    fs::remove_all(dir, ec);
}
