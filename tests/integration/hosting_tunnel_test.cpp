// Host commands sent by a viewer to the real daemon, with a fake tunnel tool.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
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

// Directory of the fake tunnel scripts, fixed at build time by RZ_HOSTING_FIXTURES; each test
// joins a script name to it and hands the result to the daemon in CLOUDFLARED.
const fs::path kFixtures = RZ_HOSTING_FIXTURES;

// Reads the state letter that follows the last ')' and one space in /proc/<pid>/stat, since the
// command name in parentheses may itself hold spaces or ')'. For "1234 (sh) S ..." the ')' is at 8
// and text[10] is 'S', so the process counts as running. A missing file reads as not running, and
// so does a zombie ('Z'), so a child that has exited but was never reaped counts as gone.
bool process_running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// A directory of its own for one test's files, removed afterwards.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "rz-tunnel-XXXXXX").string();
        // mkdtemp fills in the XXXXXX of the buffer in place, which is why it gets the string's
        // mutable data.
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // The error_code overload keeps the destructor from throwing when the directory is already
        // gone.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Polls until `f` holds, for at most `limit`.
template <class F>
bool within(std::chrono::milliseconds limit, F f) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (f()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last check after the deadline, so a condition that came true during the final sleep
    // still counts.
    return f();
}

// A file that cannot be opened gives an empty vector, because the first getline already fails.
std::vector<std::string> read_lines(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The pid on the first line of the fake tool's log.
std::optional<pid_t> tool_pid(const fs::path& log) {
    auto lines = read_lines(log);
    if (lines.empty()) return std::nullopt;
    // std::stol stops at the first non-digit, so a line "4321 tunnel --url ..." gives 4321; the
    // line must start with digits.
    return static_cast<pid_t>(std::stol(lines.front()));
}

// The next hosting status within `timeout`, or nothing.
std::optional<Json> next_hosting(WsTestClient& v, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The time left is worked out again on each pass, so frames of other kinds never stretch
        // the total wait past `timeout`.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left <= 0ms) return std::nullopt;
        auto f = v.next_frame(left);
        if (!f) return std::nullopt;
        // Matches the raw text against the compact spelling "type":"hosting" with no spaces,
        // skipping binary frames and every other message.
        if (f->type != WsFrame::Type::Text || f->payload.find("\"type\":\"hosting\"") == std::string::npos) continue;
        return Json::parse(f->payload);
    }
}

}  // namespace

TEST(HostingTunnelDaemon, ViewerStartsAndStopsTheTunnel) {
    std::string tmpl = (fs::temp_directory_path() / "rz-tunnel-XXXXXX").string();
    fs::path dir = ::mkdtemp(tmpl.data());
    fs::path log = dir / "tool.log";
    // FAKE_TUNNEL_LOG tells the banner script where to write its pid and arguments, which the test
    // reads back below.
    DaemonProcess d({}, {{"CLOUDFLARED", (kFixtures / "tunnel_banner.sh").string()}, {"FAKE_TUNNEL_LOG", log.string()}});
    ASSERT_FALSE(d.banner().empty());
    WsTestClient v;
    ASSERT_TRUE(v.connect(d.port()));
    ASSERT_TRUE(v.handshake(d.port(), "/ws"));
    auto welcome = v.next_of_type("welcome");
    ASSERT_TRUE(welcome);
    // Before any start the welcome reports no tunnel.
    EXPECT_EQ((*welcome)["hosting"]["tunnel"], nullptr);

    const std::string local = "http://127.0.0.1:" + std::to_string(d.port());
    auto status = [&](const std::string& busy, const std::string& tunnel) {
        // The expected text has its keys in alphabetical order, because the daemon's statuses are
        // compared with it byte for byte.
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
    // Each command reports twice: first with busy set to the action, then with busy null and the
    // result.
    EXPECT_EQ(next_hosting(), status("\"host_tunnel\"", "null"));
    EXPECT_EQ(next_hosting(), status("null", "\"https://quiet-lake-1234.trycloudflare.com\""));
    std::ifstream in(log);
    std::string first;
    ASSERT_TRUE(std::getline(in, first));
    pid_t pid = static_cast<pid_t>(std::stol(first));
    // The log's first line is the pid, one space, then the arguments; everything after that first
    // space must be the exact command line the daemon ran.
    EXPECT_EQ(first.substr(first.find(' ') + 1), "tunnel --url " + local + " --no-autoupdate");
    EXPECT_TRUE(process_running(pid));

    // The tool forwards the public host name in Host, and the page it serves
    // opens its WebSocket with the public https origin.
    const std::string page = "GET / HTTP/1.1\r\nHost: quiet-lake-1234.trycloudflare.com\r\n\r\n";
    const std::string ws =
        "GET /ws HTTP/1.1\r\nHost: quiet-lake-1234.trycloudflare.com\r\nConnection: Upgrade\r\n"
        "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Origin: https://quiet-lake-1234.trycloudflare.com\r\n\r\n";
    // Gives 0 when the connection, the send or the reply fails, so every kind of refusal shows up
    // as a status mismatch.
    auto status_of = [&](const std::string& request) {
        Connection c(d.port(), 5);
        if (!c.ok() || !c.send_all(request)) return 0;
        auto r = c.read_reply();
        return r ? r->status : 0;
    };
    // While the tunnel runs, its public host name is accepted both for the page (200) and for the
    // upgrade with the https origin (101).
    EXPECT_EQ(status_of(page), 200);
    EXPECT_EQ(status_of(ws), 101);

    v.send_json({{"type", "ui"}, {"action", "host_tunnel_off"}});
    // During the stop the old URL is still reported; only the final status clears it.
    EXPECT_EQ(next_hosting(), status("\"host_tunnel_off\"", "\"https://quiet-lake-1234.trycloudflare.com\""));
    EXPECT_EQ(next_hosting(), status("null", "null"));
    EXPECT_FALSE(process_running(pid));
    // Once it is gone, its name is one like any other.
    EXPECT_EQ(status_of(page), 403);
    EXPECT_EQ(status_of(ws), 403);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

TEST(HostingTunnelDaemon, StopsDoNotWaitBehindQueuedStarts) {
    // A tool that never reports a URL: each start takes as long as the tool
    // runs. A viewer asks for many starts, then a stop.
    TempDir dir;
    const fs::path tool = dir.path / "tool.sh";
    const fs::path log = dir.path / "starts.log";
    // The script appends its shell's pid ($$) to starts.log and sleeps for a second without ever
    // printing a URL, so each start lasts about a second and the log's line count is the number of
    // starts that ran.
    std::ofstream(tool) << "#!/bin/sh\necho \"$$\" >> '" << log.string() << "'\nsleep 1\n";
    fs::permissions(tool, fs::perms::owner_all);

    // Each stop gets a fresh daemon, with the log removed first, so the counts of the two rounds
    // stay apart.
    for (const std::string stop : {"host_lan_off", "host_tunnel_off"}) {
        SCOPED_TRACE(stop);
        std::error_code ec;
        fs::remove(log, ec);
        DaemonProcess d({}, {{"CLOUDFLARED", tool.string()}});
        ASSERT_FALSE(d.banner().empty());
        WsTestClient v;
        ASSERT_TRUE(v.connect(d.port()));
        ASSERT_TRUE(v.handshake(d.port(), "/ws"));
        ASSERT_TRUE(v.next_of_type("welcome"));
        for (int i = 0; i < 300; ++i) ASSERT_TRUE(v.send_json({{"type", "ui"}, {"action", "host_tunnel"}}));
        ASSERT_TRUE(v.send_json({{"type", "ui"}, {"action", stop}}));

        // The stop runs once the start in progress has ended, after a second
        // or so; queued behind every start it would take five minutes.
        const auto sent = std::chrono::steady_clock::now();
        bool ran = false;
        // Ends after 15 s without a status, or once 15 s have passed since the stop was sent, even
        // while statuses keep coming.
        while (auto h = next_hosting(v, 15s)) {
            if ((*h)["busy"] == stop) {
                ran = true;
                break;
            }
            if (std::chrono::steady_clock::now() - sent > 15s) break;
        }
        ASSERT_TRUE(ran) << stop << " did not run within 15 s";
        // Nothing of the tunnel's kind still waits after its stop; the LAN's
        // stop leaves at most one start waiting.
        const size_t at_most = stop == "host_tunnel_off" ? 2 : 3;
        const auto quiet_until = std::chrono::steady_clock::now() + 10s;
        // Waits until no status arrives for 3 s (at most 10 s in all), so that any start still
        // pending has run before the log is counted.
        while (next_hosting(v, 3s) && std::chrono::steady_clock::now() < quiet_until) {
        }
        EXPECT_LE(read_lines(log).size(), at_most);
    }
}

TEST(HostingTunnelDaemon, ToolEndsWithTheDaemon) {
    struct Case {
        int signal;
        const char* tool;  // reports its URL (banner) or never does (silent)
    };
    const Case cases[] = {
        {SIGTERM, "tunnel_banner.sh"}, {SIGTERM, "tunnel_silent.sh"}, {SIGINT, "tunnel_banner.sh"},
        {SIGINT, "tunnel_silent.sh"},  {SIGKILL, "tunnel_banner.sh"}, {SIGKILL, "tunnel_silent.sh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + ", " + c.tool);
        TempDir dir;
        const fs::path log = dir.path / "tool.log";
        DaemonProcess d({}, {{"CLOUDFLARED", (kFixtures / c.tool).string()}, {"FAKE_TUNNEL_LOG", log.string()}});
        ASSERT_FALSE(d.banner().empty());
        WsTestClient v;
        ASSERT_TRUE(v.connect(d.port()));
        ASSERT_TRUE(v.handshake(d.port(), "/ws"));
        ASSERT_TRUE(v.next_of_type("welcome"));
        ASSERT_TRUE(v.send_json({{"type", "ui"}, {"action", "host_tunnel"}}));
        // With the banner script the daemon is killed only after a status has carried a URL; the
        // silent script is killed while its start is still waiting.
        if (std::string(c.tool) == "tunnel_banner.sh") {
            std::optional<Json> h;
            while ((h = next_hosting(v, 15s)) && (*h)["tunnel"].is_null()) {
            }
            ASSERT_TRUE(h) << "no URL reported";
        }
        ASSERT_TRUE(within(10s, [&] { return tool_pid(log).has_value(); }));
        const pid_t pid = *tool_pid(log);
        ASSERT_TRUE(process_running(pid));

        // SIGKILL cannot be caught, so in those cases the tool must end without any cleanup of the
        // daemon's own.
        ASSERT_EQ(::kill(d.pid(), c.signal), 0);
        d.wait_exit(10);
        EXPECT_FALSE(process_running(d.pid()));
        EXPECT_TRUE(within(10s, [&] { return !process_running(pid); })) << "the tool outlived the daemon";
        // A tool that outlived the daemon is killed here, so it does not linger into the later
        // cases.
        if (process_running(pid)) ::kill(pid, SIGKILL);
    }
}
