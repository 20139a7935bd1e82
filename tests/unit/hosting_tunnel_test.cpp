#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hosting/host_command.hpp"
#include "hosting/tunnel.hpp"
#include "core/json.hpp"

using namespace rz;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Tunnel commands (and turning the LAN server off) need no executor.
const boost::asio::any_io_executor kNoExecutor;


const fs::path kFixtures = RZ_HOSTING_FIXTURES;

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "rz-hosting-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::vector<std::string> read_lines(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Polls for a condition that a child process brings about.
template <class F>
bool eventually(F f) {
    for (int i = 0; i < 200; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return f();
}

// A process that exists and is not a zombie.
bool process_running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

pid_t first_pid(const fs::path& log) {
    auto lines = read_lines(log);
    if (lines.empty()) return -1;
    return static_cast<pid_t>(std::stol(lines.front()));
}

std::vector<std::string> hosting_texts(const std::shared_ptr<Outbox>& ob) {
    std::vector<std::string> out;
    for (auto& m : ob->drain()) {
        std::string t(m.payload());
        if (t.find("\"type\":\"hosting\"") != std::string::npos) out.push_back(t);
    }
    return out;
}

std::string status_text(const char* busy, const char* error, const char* tunnel, uint16_t port) {
    auto q = [](const char* v) { return v ? "\"" + std::string(v) + "\"" : std::string("null"); };
    return "{\"busy\":" + q(busy) + ",\"error\":" + q(error) + ",\"lan\":null,\"local\":\"http://127.0.0.1:" +
           std::to_string(port) + "\",\"tunnel\":" + q(tunnel) + ",\"type\":\"hosting\"}";
}

// Feeds `bytes` to a watcher and returns the URL it reports.
std::optional<std::string> watch_bytes(const std::string& bytes) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    auto ch = std::make_shared<TunnelUrlChannel>();
    std::thread watcher(watch_tunnel_output, ch, fds[0]);
    EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
    auto url = ch->receive(10s);
    watcher.join();
    return url;
}

}  // namespace

TEST(HostingTunnel, UrlInLineTable) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"INF |  https://a-b-c.trycloudflare.com                  |", "https://a-b-c.trycloudflare.com"},
        {"https://x.trycloudflare.com", "https://x.trycloudflare.com"},
        {"url=https://x.trycloudflare.com/path\tmore", "https://x.trycloudflare.com/path"},
        {"see https://example.org then https://x.trycloudflare.com", std::nullopt},
        {"http://x.trycloudflare.com", std::nullopt},
        {"HTTPS://x.trycloudflare.com", std::nullopt},
        {"https://x.trycloudflare.com\xC2\xA0tail", "https://x.trycloudflare.com"},  // NBSP ends it
        {"https://trycloudflare.com.evil.example", "https://trycloudflare.com.evil.example"},
        {"no url here", std::nullopt},
    };
    for (const auto& [line, want] : cases) EXPECT_EQ(tunnel_url_in_line(line), want) << line;
}

TEST(HostingTunnel, WatcherFindsFirstQualifyingLine) {
    struct Case {
        std::string bytes;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"INF start\r\nINF https://other.example/x\nINF | https://ok.trycloudflare.com |\r\n",
         "https://ok.trycloudflare.com"},
        // The last line may lack its line feed.
        {"INF starting\nhttps://tail.trycloudflare.com", "https://tail.trycloudflare.com"},
        // A line that is not UTF-8 ends the watch before the URL.
        {"bad \xFF line\nhttps://late.trycloudflare.com\n", std::nullopt},
        // End of stream without a URL closes the channel.
        {"INF nothing to see\n", std::nullopt},
        {"", std::nullopt},
        // A line longer than one read buffer.
        {std::string(20000, 'x') + " https://long.trycloudflare.com\n", "https://long.trycloudflare.com"},
    };
    for (const auto& c : cases) EXPECT_EQ(watch_bytes(c.bytes), c.want);
}

TEST(HostingTunnel, ChannelReceiveFailsAtOnceWhenClosed) {
    TunnelUrlChannel ch;
    ch.close();
    EXPECT_EQ(ch.receive(1h), std::nullopt);
    TunnelUrlChannel timed;
    EXPECT_EQ(timed.receive(50ms), std::nullopt);
}

TEST(HostingTunnel, FindBinaryPrefersExistingEnvPathThenPath) {
    TempDir dir;
    fs::path bin1 = dir.path / "a";
    fs::path bin2 = dir.path / "b";
    fs::create_directories(bin1);
    fs::create_directories(bin2);
    // Not executable: skipped. Executable in the second directory: found.
    std::ofstream(bin1 / "cloudflared") << "#!/bin/sh\n";
    std::ofstream(bin2 / "cloudflared") << "#!/bin/sh\n";
    fs::permissions(bin2 / "cloudflared", fs::perms::owner_all);
    std::string path = bin1.string() + ":" + bin2.string();

    {
        ScopedEnv p("PATH", path);
        ScopedEnv c("CLOUDFLARED", (kFixtures / "tunnel_banner.sh").string());
        EXPECT_EQ(find_tunnel_binary(), (kFixtures / "tunnel_banner.sh").string());
    }
    {
        ScopedEnv p("PATH", path);
        ScopedEnv c("CLOUDFLARED", (dir.path / "missing").string());
        EXPECT_EQ(find_tunnel_binary(), (bin2 / "cloudflared").string());
    }
    {
        ScopedEnv p("PATH", bin1.string());
        ScopedEnv c("CLOUDFLARED", std::nullopt);
        EXPECT_EQ(find_tunnel_binary(), std::nullopt);
    }
}

class TunnelStart : public ::testing::Test {
protected:
    TempDir dir;
    fs::path log = dir.path / "tool.log";
    ScopedEnv log_env{"FAKE_TUNNEL_LOG", log.string()};
    StatePtr sp = [] {
        State st;
        st.port = 4321;
        return make_shared_state(std::move(st));
    }();
    std::shared_ptr<Outbox> viewer = new_outbox();
    std::shared_ptr<Outbox> source = new_outbox();

    void SetUp() override {
        std::lock_guard lk(sp->mu);
        sp->st.connections[1].outbox = viewer;
        sp->st.connections[2].outbox = source;
        sp->st.connections[2].kind = ConnKind::Source;
    }
    void TearDown() override { stop_tunnel(sp); }

    std::optional<std::string> tunnel_url() {
        std::lock_guard lk(sp->mu);
        return sp->st.tunnel_url;
    }
};

TEST_F(TunnelStart, BannerUrlIsStoredAndToolKeepsRunningUntilOff) {
    ScopedEnv c("CLOUDFLARED", (kFixtures / "tunnel_banner.sh").string());
    // A descriptor of ours without close-on-exec, like a listening socket:
    // the tool must not inherit it.
    int ours = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(ours, 3);
    run_host_command("host_tunnel", sp, kNoExecutor);
    EXPECT_EQ(tunnel_url(), "https://quiet-lake-1234.trycloudflare.com");
    auto lines = read_lines(log);
    ASSERT_FALSE(lines.empty());
    pid_t pid = first_pid(log);
    EXPECT_EQ(lines.front(), std::to_string(pid) + " tunnel --url http://127.0.0.1:4321 --no-autoupdate");

    // The tool goes on writing to its error output after the URL and must
    // survive it.
    ASSERT_TRUE(eventually([&] { return read_lines(log).size() >= 2; }));
    EXPECT_TRUE(process_running(pid));
    // Once the script has become "sleep", only the standard three are open.
    const fs::path proc = "/proc/" + std::to_string(pid);
    ASSERT_TRUE(eventually([&] {
        std::ifstream comm(proc / "comm");
        std::string name;
        return std::getline(comm, name) && name == "sleep";
    }));
    // The kernel gives the new name before it closes what was marked
    // close-on-exec, so the list is read until it settles; a descriptor
    // that was inherited stays and keeps it from settling.
    std::vector<std::string> fds;
    EXPECT_TRUE(eventually([&] {
        fds.clear();
        for (const auto& e : fs::directory_iterator(proc / "fd")) fds.push_back(e.path().filename().string());
        std::sort(fds.begin(), fds.end());
        return fds == std::vector<std::string>{"0", "1", "2"};
    })) << ::testing::PrintToString(fds);
    ::close(ours);

    const std::string url = "https://quiet-lake-1234.trycloudflare.com";
    for (const auto& ob : {viewer, source}) {
        EXPECT_EQ(hosting_texts(ob), (std::vector<std::string>{
                                         status_text("host_tunnel", nullptr, nullptr, 4321),
                                         status_text(nullptr, nullptr, url.c_str(), 4321)}));
    }

    // A second start changes nothing and starts no second process.
    run_host_command("host_tunnel", sp, kNoExecutor);
    EXPECT_EQ(hosting_texts(viewer), (std::vector<std::string>{
                                         status_text("host_tunnel", nullptr, url.c_str(), 4321),
                                         status_text(nullptr, nullptr, url.c_str(), 4321)}));
    EXPECT_EQ(hosting_texts(source).size(), 2u);
    EXPECT_EQ(read_lines(log).size(), 2u);

    run_host_command("host_tunnel_off", sp, kNoExecutor);
    EXPECT_EQ(tunnel_url(), std::nullopt);
    EXPECT_FALSE(process_running(pid));
    EXPECT_EQ(hosting_texts(source), (std::vector<std::string>{
                                         status_text("host_tunnel_off", nullptr, url.c_str(), 4321),
                                         status_text(nullptr, nullptr, nullptr, 4321)}));
}

TEST_F(TunnelStart, ToolThatExitsFailsWithoutWaitingOut) {
    ScopedEnv c("CLOUDFLARED", (kFixtures / "tunnel_exits.sh").string());
    // The wait is far longer than any test run: only the closed channel can end it.
    EXPECT_EQ(start_tunnel(sp, 24h), "cloudflared did not report a URL in time");
    EXPECT_EQ(tunnel_url(), std::nullopt);
    std::lock_guard lk(sp->mu);
    EXPECT_EQ(sp->st.tunnel_child, nullptr);
}

TEST_F(TunnelStart, SilentToolIsTerminatedAtTheDeadline) {
    ScopedEnv c("CLOUDFLARED", (kFixtures / "tunnel_silent.sh").string());
    EXPECT_EQ(start_tunnel(sp, 300ms), "cloudflared did not report a URL in time");
    ASSERT_TRUE(eventually([&] { return !read_lines(log).empty(); }));
    EXPECT_FALSE(process_running(first_pid(log)));
}

TEST_F(TunnelStart, OtherDomainFirstIsSkipped) {
    ScopedEnv c("CLOUDFLARED", (kFixtures / "tunnel_other_domain.sh").string());
    EXPECT_EQ(start_tunnel(sp), std::nullopt);
    EXPECT_EQ(tunnel_url(), "https://right-one.trycloudflare.com");
}

TEST_F(TunnelStart, StartErrorsAreReported) {
    TempDir empty;
    {
        ScopedEnv c("CLOUDFLARED", std::nullopt);
        ScopedEnv p("PATH", empty.path.string());
        run_host_command("host_tunnel", sp, kNoExecutor);
    }
    const std::string nf = cloudflared_not_found();
    EXPECT_EQ(nf, "cloudflared not found (set $CLOUDFLARED or install it)");
    EXPECT_EQ(hosting_texts(viewer), (std::vector<std::string>{
                                         status_text("host_tunnel", nullptr, nullptr, 4321),
                                         status_text(nullptr, nf.c_str(), nullptr, 4321)}));
    // The error stays until the next command, which clears it in its first message.
    run_host_command("host_lan_off", sp, kNoExecutor);
    EXPECT_EQ(hosting_texts(viewer), (std::vector<std::string>{
                                         status_text("host_lan_off", nullptr, nullptr, 4321),
                                         status_text(nullptr, nullptr, nullptr, 4321)}));

    // An existing file that cannot be executed fails to start.
    std::ofstream(empty.path / "cloudflared") << "not a program\n";
    ScopedEnv c("CLOUDFLARED", (empty.path / "cloudflared").string());
    auto err = start_tunnel(sp);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->rfind("cloudflared failed to start: ", 0), 0u) << *err;
    EXPECT_GT(err->size(), std::string("cloudflared failed to start: ").size());
}

TEST_F(TunnelStart, QueuedCommandsRunOneAtATimeOnePerKindWaitingAndStopsFirst) {
    ScopedEnv c("CLOUDFLARED", (kFixtures / "tunnel_slow.sh").string());
    auto queue = std::make_shared<HostCommandQueue>(kNoExecutor);
    std::vector<std::string> seen;
    auto seen_at_least = [&](size_t n) {
        return eventually([&] {
            for (auto& t : hosting_texts(viewer)) seen.push_back(t);
            return seen.size() >= n;
        });
    };
    const std::string url = "https://slow-start.trycloudflare.com";
    const char* u = url.c_str();

    // While a start is in progress (the tool takes half a second), a second
    // start and then a stop of the same kind wait in one place: the stop
    // replaces the start. A stop of the other kind waits beside it.
    queue->enqueue(sp, "host_tunnel");
    ASSERT_TRUE(seen_at_least(1));
    queue->enqueue(sp, "host_tunnel");
    queue->enqueue(sp, "host_tunnel_off");
    queue->enqueue(sp, "host_lan_off");
    ASSERT_TRUE(seen_at_least(6));
    EXPECT_EQ(seen, (std::vector<std::string>{
                        status_text("host_tunnel", nullptr, nullptr, 4321),
                        status_text(nullptr, nullptr, u, 4321),
                        status_text("host_tunnel_off", nullptr, u, 4321),
                        status_text(nullptr, nullptr, nullptr, 4321),
                        status_text("host_lan_off", nullptr, nullptr, 4321),
                        status_text(nullptr, nullptr, nullptr, 4321),
                    }));
    // One tool process was started, and it is gone.
    ASSERT_EQ(read_lines(log).size(), 1u);
    EXPECT_FALSE(process_running(first_pid(log)));

    // A stop that arrives after a waiting start of the other kind runs first.
    seen.clear();
    queue->enqueue(sp, "host_tunnel");
    ASSERT_TRUE(seen_at_least(1));
    queue->enqueue(sp, "host_tunnel");
    queue->enqueue(sp, "host_lan_off");
    ASSERT_TRUE(seen_at_least(6));
    EXPECT_EQ(seen, (std::vector<std::string>{
                        status_text("host_tunnel", nullptr, nullptr, 4321),
                        status_text(nullptr, nullptr, u, 4321),
                        status_text("host_lan_off", nullptr, u, 4321),
                        status_text(nullptr, nullptr, u, 4321),
                        status_text("host_tunnel", nullptr, u, 4321),
                        status_text(nullptr, nullptr, u, 4321),
                    }));
    EXPECT_EQ(read_lines(log).size(), 2u);
}

TEST(HostCommandKind, OnAndOffOfOneThingShareAKind) {
    EXPECT_EQ(host_command_kind("host_lan"), host_command_kind("host_lan_off"));
    EXPECT_EQ(host_command_kind("host_tunnel"), host_command_kind("host_tunnel_off"));
    EXPECT_NE(host_command_kind("host_lan"), host_command_kind("host_tunnel"));
}
