// Load generator for the fan-out path: one source sends "update" messages,
// V viewers receive them, and every delivery is timed from send to receipt.
// Loopback only; stops by itself after the given duration.
//
//   loadgen --port P [--viewers V] [--rate R] [--seconds S] [--size B]
//           [--pid PID] [--path /ws] [--label text] [--threads N]
//           [--mode update|video|sync|churn] [--fps F] [--ping-ms MS]
//   R = 0 sends as fast as the server takes them (saturation).
//   churn: V viewers join at once, then all leave at once, while one more
//   viewer times chat round trips (see run_churn_mode).
//   N reader threads (default: half the cores, at least 2).
#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <sys/resource.h>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The next whole frame a server sent (unmasked) at `pos` in `buf`: its
// opcode and payload, `pos` moved past it; nothing while it is incomplete.
std::optional<std::pair<uint8_t, std::string_view>> next_server_frame(std::string_view buf, size_t& pos) {
    const size_t avail = buf.size() - pos;
    if (avail < 2) return std::nullopt;
    auto* p = reinterpret_cast<const unsigned char*>(buf.data() + pos);
    uint64_t len = p[1] & 0x7F;
    size_t h = 2;
    if (len == 126) {
        if (avail < 4) return std::nullopt;
        len = (uint64_t(p[2]) << 8) | p[3];
        h = 4;
    } else if (len == 127) {
        if (avail < 10) return std::nullopt;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
        h = 10;
    }
    if (avail < h + len) return std::nullopt;
    std::string_view payload = buf.substr(pos + h, len);
    pos += h + len;
    return std::make_pair(static_cast<uint8_t>(p[0] & 0x0F), payload);
}

uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000ull + ts.tv_nsec;
}

struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    int viewers = 100;
    double rate = 100;
    double seconds = 10;
    size_t size = 200;
    int pid = 0;
    std::string path = "/ws";
    std::string label = "run";
    int threads = 0;
    std::string mode = "update";  // update | video | sync | churn
    double fps = 30;
    int ping_ms = 20;  // churn: pause between two chat round trips
};

// Latencies in microseconds, bucketed (0..10 s at 1 us resolution would be
// too big; use 10 us buckets up to 10 s).
struct Histogram {
    static constexpr size_t kBuckets = 1'000'000;
    std::vector<uint64_t> b = std::vector<uint64_t>(kBuckets, 0);
    uint64_t count = 0, max_us = 0;
    void add(uint64_t us) {
        size_t i = std::min<uint64_t>(us / 10, kBuckets - 1);
        ++b[i];
        ++count;
        max_us = std::max(max_us, us);
    }
    void merge(const Histogram& o) {
        for (size_t i = 0; i < kBuckets; ++i) b[i] += o.b[i];
        count += o.count;
        max_us = std::max(max_us, o.max_us);
    }
    double pct(double p) const {
        if (!count) return 0;
        uint64_t want = uint64_t(p * count);
        uint64_t acc = 0;
        for (size_t i = 0; i < kBuckets; ++i) {
            acc += b[i];
            if (acc > want) return (i * 10 + 5) / 1000.0;
        }
        return max_us / 1000.0;
    }
};

std::string handshake_request(const Options& o, const std::string& query) {
    std::string r = "GET " + o.path + query + " HTTP/1.1\r\nHost: " + o.host +
                    "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    return r;
}

// Reads the 101 response; returns bytes read past it.
std::string do_handshake(tcp::socket& s, const Options& o, const std::string& query) {
    asio::write(s, asio::buffer(handshake_request(o, query)));
    std::string buf;
    char tmp[4096];
    for (;;) {
        size_t n = s.read_some(asio::buffer(tmp));
        buf.append(tmp, n);
        auto end = buf.find("\r\n\r\n");
        if (end != std::string::npos) {
            if (buf.compare(0, 12, "HTTP/1.1 101") != 0) {
                fprintf(stderr, "handshake refused: %s\n", buf.substr(0, buf.find("\r\n")).c_str());
                exit(2);
            }
            return buf.substr(end + 4);
        }
    }
}

std::string masked_text_frame(const std::string& payload) {
    std::string f;
    f.push_back(char(0x81));
    size_t n = payload.size();
    if (n < 126) {
        f.push_back(char(0x80 | n));
    } else if (n <= 0xFFFF) {
        f.push_back(char(0x80 | 126));
        f.push_back(char(n >> 8));
        f.push_back(char(n));
    } else {
        f.push_back(char(0x80 | 127));
        for (int i = 7; i >= 0; --i) f.push_back(char(uint64_t(n) >> (8 * i)));
    }
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < n; ++i) f.push_back(char(payload[i] ^ mask[i & 3]));
    return f;
}

std::string masked_frame(unsigned char opcode, const std::string& payload) {
    std::string f = masked_text_frame(payload);
    f[0] = char(0x80 | opcode);
    return f;
}

// Time for a newcomer's whole initial sync on a canvas holding `records`
// host records and `panels` registered panels: from connect to the
// "merge_sources" message that closes the sync.
int run_sync_mode(const Options& o) {
    tcp::endpoint ep(asio::ip::make_address(o.host), o.port);
    asio::io_context io;
    const int panels = 500, records = 10000;
    tcp::socket src(io);
    src.connect(ep);
    do_handshake(src, o, "?source=1&label=bench");
    std::string out;
    for (int i = 0; i < panels; ++i) {
        out += masked_frame(1, R"({"component":"React","h":84,"id":"p)" + std::to_string(i) +
                                   R"(","props":{"data":"{\"text\":\"button\"}","source":"function Component(){return null}"},"type":"register","w":200,"x":)" +
                                   std::to_string(i * 10) + R"(,"y":0})");
    }
    asio::write(src, asio::buffer(out));
    tcp::socket drawer(io);
    drawer.connect(ep);
    do_handshake(drawer, o, "");
    for (int chunk = 0; chunk < 10; ++chunk) {
        std::string added;
        for (int i = chunk * 1000; i < (chunk + 1) * 1000; ++i) {
            if (!added.empty()) added += ',';
            std::string id = "r";
            id += std::to_string(i);
            added += "\"" + id + "\":{\"id\":\"" + id +
                     "\",\"opacity\":1,\"props\":{\"h\":10,\"w\":10},\"rotation\":0,\"type\":\"rect\",\"x\":" +
                     std::to_string(i) + ",\"y\":" + std::to_string(i) + "}";
        }
        asio::write(drawer, asio::buffer(masked_frame(
                                1, R"({"diff":{"added":{)" + added + R"(},"removed":{},"updated":{}},"type":"draw"})")));
    }
    // Let the daemon take it all in (the drawer and the source are not read
    // here; their queues hold little).
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::vector<double> times;
    for (int run = 0; run < 7; ++run) {
        uint64_t t0 = now_ns();
        tcp::socket v(io);
        v.connect(ep);
        v.set_option(tcp::no_delay(true));
        std::string buf = do_handshake(v, o, "");
        char tmp[1 << 16];
        for (;;) {
            if (buf.find("\"type\":\"merge_sources\"") != std::string::npos) break;
            size_t n = v.read_some(asio::buffer(tmp));
            // Keep only a tail: the marker may straddle two reads.
            buf.append(tmp, n);
            if (buf.size() > 4096) buf.erase(0, buf.size() - 4096);
        }
        times.push_back((now_ns() - t0) / 1e6);
        boost::system::error_code ec;
        v.close(ec);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::sort(times.begin(), times.end());
    printf("%s sync records=%d panels=%d runs=%zu median_ms=%.2f min_ms=%.2f max_ms=%.2f\n", o.label.c_str(),
           records, panels, times.size(), times[times.size() / 2], times.front(), times.back());
    return 0;
}

struct Viewer : std::enable_shared_from_this<Viewer> {
    tcp::socket sock;
    std::vector<char> buf = std::vector<char>(1 << 16);
    std::string pending;  // partial frame bytes
    Histogram* hist;
    std::atomic<uint64_t>* delivered;
    std::atomic<bool>* measuring;
    const std::string* marker;
    std::atomic<long> presence_count{0};  // "count" of the latest presence seen
    explicit Viewer(asio::io_context& io) : sock(io) {}

    void start(std::string leftover) {
        pending = std::move(leftover);
        consume();
        read();
    }
    void read() {
        auto self = shared_from_this();
        sock.async_read_some(asio::buffer(buf), [self](boost::system::error_code ec, size_t n) {
            if (ec) return;
            self->pending.append(self->buf.data(), n);
            self->consume();
            self->read();
        });
    }
    // Parses whole server frames out of `pending`.
    void consume() {
        size_t pos = 0;
        uint64_t t_now = 0;
        for (;;) {
            auto frame = next_server_frame(pending, pos);
            if (!frame) break;
            const auto [opcode, payload] = *frame;
            static constexpr std::string_view kPresence = "{\"count\":";
            if (opcode == 1 && payload.starts_with(kPresence) &&
                payload.find("\"type\":\"presence\"") != std::string_view::npos) {
                presence_count.store(atol(payload.data() + kPresence.size()), std::memory_order_relaxed);
            } else if (opcode == 1 && measuring->load(std::memory_order_relaxed)) {
                auto k = payload.find(*marker);
                if (k != std::string_view::npos) {
                    uint64_t t = strtoull(payload.data() + k + marker->size(), nullptr, 10);
                    if (!t_now) t_now = now_ns();
                    hist->add(t_now > t ? (t_now - t) / 1000 : 0);
                    delivered->fetch_add(1, std::memory_order_relaxed);
                }
            } else if (opcode == 2 && measuring->load(std::memory_order_relaxed) &&
                       payload.size() >= 2) {
                // Stream frame: kind, name length, name, then our 8-byte send time.
                size_t off = 2 + static_cast<unsigned char>(payload[1]);
                if (payload.size() >= off + 8) {
                    uint64_t t;
                    memcpy(&t, payload.data() + off, 8);
                    if (!t_now) t_now = now_ns();
                    hist->add(t_now > t ? (t_now - t) / 1000 : 0);
                    delivered->fetch_add(1, std::memory_order_relaxed);
                }
            }
        }
        pending.erase(0, pos);
    }
};

long rss_kb(int pid) {
    if (!pid) return 0;
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
    }
    return 0;
}

double own_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// Waits until every viewer has seen a presence listing at least `count`
// connections: every join sends the whole list to everyone, and a run must
// not start while that flood is still in flight. False after `limit_s`.
bool wait_presence(const std::vector<std::shared_ptr<Viewer>>& viewers, long count, double limit_s) {
    uint64_t t0 = now_ns();
    uint64_t until = t0 + uint64_t(limit_s * 1e9);
    for (;;) {
        bool all = true, any = false;
        for (auto& v : viewers) {
            long seen = v->presence_count.load(std::memory_order_relaxed);
            any = any || seen > 0;
            if (seen < count) all = false;
        }
        if (all) return true;
        // A plain relay announces nothing: no presence at all within 3 s.
        if (!any && now_ns() > t0 + 3'000'000'000ull) return true;
        if (now_ns() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

double cpu_seconds(int pid) {
    if (!pid) return 0;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    auto r = s.rfind(')');
    std::istringstream in(s.substr(r + 2));
    std::string tok;
    unsigned long long ut = 0, st = 0;
    for (int i = 3; i <= 15; ++i) {
        in >> tok;
        if (i == 14) ut = std::stoull(tok);
        if (i == 15) st = std::stoull(tok);
    }
    return double(ut + st) / sysconf(_SC_CLK_TCK);
}


// A viewer of the churn mode: sends its upgrade request with the others,
// then reads the 101, its welcome and every presence list.
struct CrowdViewer : std::enable_shared_from_this<CrowdViewer> {
    tcp::socket sock;
    std::vector<char> buf = std::vector<char>(1 << 16);
    std::string pending;
    bool upgraded = false;
    std::string id;                   // "vN" from the welcome
    bool first_presence_seen = false;
    std::atomic<bool> welcomed{false};
    std::atomic<long> presence_count{0};
    std::atomic<int>* order_faults;
    explicit CrowdViewer(asio::io_context& io) : sock(io) {}

    void read() {
        auto self = shared_from_this();
        sock.async_read_some(asio::buffer(buf), [self](boost::system::error_code ec, size_t n) {
            if (ec) return;
            self->pending.append(self->buf.data(), n);
            if (self->consume()) self->read();
        });
    }
    // False when the upgrade was refused.
    bool consume() {
        if (!upgraded) {
            auto end = pending.find("\r\n\r\n");
            if (end == std::string::npos) return true;
            if (pending.compare(0, 12, "HTTP/1.1 101") != 0) {
                order_faults->fetch_add(1);
                return false;
            }
            pending.erase(0, end + 4);
            upgraded = true;
        }
        size_t pos = 0;
        for (;;) {
            auto frame = next_server_frame(pending, pos);
            if (!frame) break;
            const auto [opcode, payload] = *frame;
            if (opcode != 1) continue;
            static constexpr std::string_view kPresence = "{\"count\":";
            const bool presence = payload.starts_with(kPresence) &&
                                  payload.find("\"type\":\"presence\"") != std::string_view::npos;
            if (id.empty()) {
                // The first message is the welcome, which names this viewer.
                auto you = payload.find("\"you\":{");
                auto k = you == std::string_view::npos ? you : payload.find("\"id\":\"", you);
                if (payload.find("\"type\":\"welcome\"") == std::string_view::npos || k == std::string_view::npos) {
                    order_faults->fetch_add(1);
                    id = "?";
                } else {
                    k += 6;
                    id = std::string(payload.substr(k, payload.find('"', k) - k));
                }
                welcomed = true;
                continue;
            }
            if (!presence) continue;
            if (!first_presence_seen) {
                // The first presence after the welcome lists this viewer.
                first_presence_seen = true;
                if (payload.find("\"id\":\"" + id + "\"") == std::string_view::npos) order_faults->fetch_add(1);
            }
            presence_count.store(atol(payload.data() + kPresence.size()), std::memory_order_relaxed);
        }
        pending.erase(0, pos);
        return true;
    }
};

// One viewer that sends a chat message, waits for it to come back, and
// starts again --ping-ms later (each one goes to the whole crowd), for as long as the run lasts: each round trip
// is kept with the time it started.
struct Chatter {
    tcp::socket sock;
    std::atomic<long> presence_count{0};
    std::atomic<bool> stop{false};
    std::vector<std::pair<uint64_t, double>> rtts;  // start ns, ms
    std::mutex mu;
    explicit Chatter(asio::io_context& io) : sock(io) {}

    void run(std::string pending, int pause_ms) {
        uint64_t seq = 0;
        char tmp[1 << 16];
        while (!stop.load()) {
            std::string text = "ping " + std::to_string(++seq);
            uint64_t t0 = now_ns();
            boost::system::error_code ec;
            asio::write(sock, asio::buffer(masked_text_frame(R"({"text":")" + text + R"(","type":"chat"})")), ec);
            if (ec) return;
            const std::string want = "\"text\":\"" + text + "\"";
            bool back = false;
            while (!back) {
                size_t pos = 0;
                for (;;) {
                    auto frame = next_server_frame(pending, pos);
                    if (!frame) break;
                    const auto [opcode, payload] = *frame;
                            if (payload.starts_with("{\"count\":") && payload.find("\"type\":\"presence\"") != std::string_view::npos)
                        presence_count.store(atol(payload.data() + 9));
                    else if (payload.find(want) != std::string_view::npos)
                        back = true;
                }
                pending.erase(0, pos);
                if (back) break;
                size_t n = sock.read_some(asio::buffer(tmp), ec);
                if (ec) return;
                pending.append(tmp, n);
            }
            {
                std::lock_guard lk(mu);
                rtts.emplace_back(t0, (now_ns() - t0) / 1e6);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        }
    }
    // The longest round trip that was under way at some time in [from, to),
    // and how many there were.
    std::pair<double, size_t> max_between(uint64_t from, uint64_t to) {
        std::lock_guard lk(mu);
        double m = 0;
        size_t n = 0;
        for (auto& [t, ms] : rtts) {
            if (t >= to || t + uint64_t(ms * 1e6) < from) continue;
            m = std::max(m, ms);
            ++n;
        }
        return {m, n};
    }
};

void raise_fd_limit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// V viewers send their upgrade requests all at once, stay until every one
// has seen a presence that lists all of them, then all close at once, while
// one more viewer times chat round trips. Prints how long each phase took
// until the presence settled, the longest round trip started in it, and
// the daemon's resident memory.
int run_churn_mode(const Options& o) {
    raise_fd_limit();
    tcp::endpoint ep(asio::ip::make_address(o.host), o.port);
    unsigned hw = std::thread::hardware_concurrency();
    int nthreads = o.threads ? o.threads : std::max(2, int(hw / 2));
    std::vector<std::unique_ptr<asio::io_context>> ios;
    for (int i = 0; i < nthreads; ++i) ios.push_back(std::make_unique<asio::io_context>(1));
    std::vector<std::thread> threads;
    for (auto& io : ios) {
        threads.emplace_back([&io] {
            auto guard = asio::make_work_guard(*io);
            io->run();
        });
    }
    std::atomic<int> order_faults{0};
    std::atomic<bool> sampling{true};
    std::atomic<long> rss_peak{0};
    std::thread sampler([&] {
        while (sampling) {
            long r = rss_kb(o.pid);
            if (r > rss_peak) rss_peak = r;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    asio::io_context cio;
    Chatter chatter(cio);
    chatter.sock.connect(ep);
    chatter.sock.set_option(tcp::no_delay(true));
    std::string left = do_handshake(chatter.sock, o, "?vname=chatter");
    std::thread chat_thread([&] { chatter.run(std::move(left), o.ping_ms); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long rss_before = rss_kb(o.pid);

    auto wait_until = [](auto pred, double limit_s) {
        uint64_t until = now_ns() + uint64_t(limit_s * 1e9);
        while (!pred()) {
            if (now_ns() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    };

    const long n = o.viewers;
    std::vector<std::shared_ptr<CrowdViewer>> crowd;
    const uint64_t join_start = now_ns();
    for (long i = 0; i < n; ++i) {
        auto v = std::make_shared<CrowdViewer>(*ios[i % nthreads]);
        v->order_faults = &order_faults;
        v->sock.connect(ep);
        v->sock.set_option(tcp::no_delay(true));
        crowd.push_back(v);
    }
    const uint64_t connected = now_ns();
    const double cpu_start = cpu_seconds(o.pid);
    const std::string req = handshake_request(o, "?vname=crowd");
    for (auto& v : crowd) asio::write(v->sock, asio::buffer(req));
    for (auto& v : crowd) asio::post(v->sock.get_executor(), [v] { v->read(); });
    bool welcomed = wait_until([&] {
        for (auto& v : crowd)
            if (!v->welcomed.load(std::memory_order_relaxed)) return false;
        return true;
    }, 60);
    const uint64_t welcome_end = now_ns();
    bool joined = welcomed && wait_until([&] {
        if (chatter.presence_count.load() != n + 1) return false;
        for (auto& v : crowd)
            if (v->presence_count.load(std::memory_order_relaxed) != n + 1) return false;
        return true;
    }, 60);
    const uint64_t join_end = now_ns();
    const double cpu_joined = cpu_seconds(o.pid);
    long settled_viewers = 0;
    for (auto& v : crowd) settled_viewers += v->presence_count.load() == n + 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const long rss_crowd = rss_kb(o.pid);

    for (auto& io : ios) io->stop();
    for (auto& t : threads) t.join();
    const uint64_t leave_start = now_ns();
    const double cpu_leave_start = cpu_seconds(o.pid);
    for (auto& v : crowd) {
        boost::system::error_code ec;
        v->sock.close(ec);
    }
    bool left_all = wait_until([&] { return chatter.presence_count.load() == 1; }, 120);
    const uint64_t leave_end = now_ns();
    const double cpu_left = cpu_seconds(o.pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long rss_after = rss_kb(o.pid);
    sampling = false;
    sampler.join();
    chatter.stop = true;
    boost::system::error_code ec;
    chatter.sock.shutdown(tcp::socket::shutdown_both, ec);
    chat_thread.join();

    auto [join_max, join_n] = chatter.max_between(join_start, join_end);
    auto [leave_max, leave_n] = chatter.max_between(leave_start, leave_end);
    printf("%s churn viewers=%ld joined=%d settled=%ld connect_s=%.3f welcome_s=%.3f join_s=%.3f join_cpu_s=%.2f join_rtt_max_ms=%.2f join_rtts=%zu left=%d leave_s=%.3f "
           "leave_cpu_s=%.2f leave_rtt_max_ms=%.2f leave_rtts=%zu order_faults=%d",
           o.label.c_str(), n, joined ? 1 : 0, settled_viewers, (connected - join_start) / 1e9, (welcome_end - join_start) / 1e9,
           (join_end - join_start) / 1e9, cpu_joined - cpu_start, join_max, join_n,
           left_all ? 1 : 0, (leave_end - leave_start) / 1e9, cpu_left - cpu_leave_start, leave_max, leave_n,
           order_faults.load());
    if (o.pid) {
        printf(" rss_before_kb=%ld rss_crowd_kb=%ld rss_peak_kb=%ld rss_after_kb=%ld", rss_before, rss_crowd,
               rss_peak.load(), rss_after);
    }
    printf("\n");
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--port") o.port = uint16_t(atoi(v.c_str()));
        else if (k == "--viewers") o.viewers = atoi(v.c_str());
        else if (k == "--rate") o.rate = atof(v.c_str());
        else if (k == "--seconds") o.seconds = atof(v.c_str());
        else if (k == "--size") o.size = size_t(atol(v.c_str()));
        else if (k == "--pid") o.pid = atoi(v.c_str());
        else if (k == "--path") o.path = v;
        else if (k == "--label") o.label = v;
        else if (k == "--threads") o.threads = atoi(v.c_str());
        else if (k == "--mode") o.mode = v;
        else if (k == "--fps") o.fps = atof(v.c_str());
        else if (k == "--ping-ms") o.ping_ms = atoi(v.c_str());
    }
    if (!o.port) {
        fprintf(stderr, "usage: loadgen --port P [--viewers V] [--rate R] [--seconds S] [--size B] [--pid PID]\n");
        return 2;
    }
    if (o.mode == "sync") return run_sync_mode(o);
    if (o.mode == "churn") return run_churn_mode(o);
    const bool video = o.mode == "video";
    unsigned hw = std::thread::hardware_concurrency();
    int nthreads = o.threads ? o.threads : std::max(2, int(hw / 2));
    std::vector<std::unique_ptr<asio::io_context>> ios;
    for (int i = 0; i < nthreads; ++i) ios.push_back(std::make_unique<asio::io_context>(1));
    std::vector<Histogram> hists(nthreads);
    std::atomic<uint64_t> delivered{0};
    std::atomic<bool> measuring{false};
    const std::string marker = "\"t\":";
    tcp::endpoint ep(asio::ip::make_address(o.host), o.port);

    long rss_before = rss_kb(o.pid);
    // Readers run from the start: every join sends presence to everyone.
    std::vector<std::thread> threads;
    for (auto& io : ios) {
        threads.emplace_back([&io] {
            auto guard = asio::make_work_guard(*io);
            io->run();
        });
    }
    std::vector<std::shared_ptr<Viewer>> viewers;
    for (int i = 0; i < o.viewers; ++i) {
        auto& io = *ios[i % nthreads];
        auto v = std::make_shared<Viewer>(io);
        v->sock.connect(ep);
        v->sock.set_option(tcp::no_delay(true));
        std::string left = do_handshake(v->sock, o, "?vname=bench");
        v->hist = &hists[i % nthreads];
        v->delivered = &delivered;
        v->measuring = &measuring;
        v->marker = &marker;
        asio::post(io, [v, left = std::move(left)]() mutable { v->start(std::move(left)); });
        viewers.push_back(v);
    }
    // Let joins settle (every join sends presence to everyone).
    bool settled = wait_presence(viewers, o.viewers, 120);
    // Idle memory: once the joins are over and the daemon has been quiet
    // for a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    long rss_idle = rss_kb(o.pid);

    asio::io_context sio;
    tcp::socket src(sio);
    src.connect(ep);
    src.set_option(tcp::no_delay(true));
    do_handshake(src, o, "?source=1&label=bench");
    // Drain whatever the server sends the source, on its own thread.
    std::thread src_reader([&] {
        char b[65536];
        boost::system::error_code ec;
        while (!ec) src.read_some(asio::buffer(b), ec);
    });
    // The source's own presence reaches every viewer before the run starts.
    settled = wait_presence(viewers, o.viewers + 1, 60) && settled;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    std::string pad(o.size > 80 ? o.size - 80 : 1, 'x');
    double cpu0 = cpu_seconds(o.pid);
    double own0 = own_cpu_seconds();
    // For a profiler attached by hand: the measured window starts now.
    fprintf(stderr, "measuring\n");
    fflush(stderr);
    measuring = true;
    uint64_t start = now_ns();
    uint64_t end = start + uint64_t(o.seconds * 1e9);
    std::atomic<uint64_t> sent_count{0};
    std::atomic<bool> stop_sending{false};
    // The sender may block on a server that cannot keep up; the main thread
    // ends the run on time by shutting the socket down under it.
    std::thread sender([&] {
        uint64_t sent = 0;
        std::string batch;
        while (!stop_sending.load()) {
            if (o.rate > 0 || video) {
                double r = video ? o.fps : o.rate;
                uint64_t due = start + uint64_t(sent * 1e9 / r);
                uint64_t n = now_ns();
                if (n < due) {
                    std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<uint64_t>(due - n, 10'000'000)));
                    continue;
                }
            }
            batch.clear();
            if (video) {
                // Kind 1 frame named "cam": 8-byte send time, then JPEG-sized filler.
                std::string body(2, '\0');
                body[0] = 1;
                body[1] = 3;
                body += "cam";
                uint64_t t = now_ns();
                body.append(reinterpret_cast<const char*>(&t), 8);
                body.append(o.size, 'j');
                batch = masked_frame(2, body);
                boost::system::error_code ec;
                asio::write(src, asio::buffer(batch), ec);
                if (ec) break;
                sent_count.store(++sent);
                continue;
            }
            int k = o.rate > 0 ? 1 : 16;
            for (int i = 0; i < k; ++i) {
                std::string msg = R"({"id":"m","payload":{"pad":")" + pad + R"(","t":)" +
                                  std::to_string(now_ns()) + R"(},"type":"update"})";
                batch += masked_text_frame(msg);
            }
            boost::system::error_code ec;
            asio::write(src, asio::buffer(batch), ec);
            if (ec) break;
            sent += k;
            sent_count.store(sent);
        }
    });
    while (now_ns() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop_sending = true;
    uint64_t send_end = now_ns();
    // The sender finishes the message it is on (a paced sender wakes within
    // 10 ms), so `sent` counts every message that can still be delivered.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    uint64_t sent = sent_count.load();
    uint64_t delivered_in_window = delivered.load();
    // Give deliveries in flight a moment, then stop counting.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    measuring = false;
    double cpu1 = cpu_seconds(o.pid);
    double own1 = own_cpu_seconds();
    long rss_load = rss_kb(o.pid);
    double secs = (send_end - start) / 1e9;

    Histogram all;
    for (auto& io : ios) io->stop();
    for (auto& t : threads) t.join();
    for (auto& h : hists) all.merge(h);
    boost::system::error_code ec;
    src.shutdown(tcp::socket::shutdown_both, ec);
    sender.join();
    src.close(ec);
    src_reader.join();

    uint64_t expected = sent * uint64_t(o.viewers);
    printf("%s viewers=%d rate=%s size=%zu seconds=%.1f sent=%llu delivered=%llu "
           "complete=%.4f deliveries_per_s=%.0f p50_ms=%.3f p99_ms=%.3f max_ms=%.3f",
           o.label.c_str(), o.viewers, video ? (std::to_string(int(o.fps)) + "fps").c_str() : o.rate > 0 ? std::to_string(int(o.rate)).c_str() : "max",
           o.size, secs, (unsigned long long)sent, (unsigned long long)all.count,
           expected ? double(all.count) / expected : 0.0, delivered_in_window / secs, all.pct(0.5),
           all.pct(0.99), all.max_us / 1000.0);
    printf(" loadgen_threads=%d loadgen_cpu_s=%.2f settled=%d", nthreads, own1 - own0, settled ? 1 : 0);
    if (o.pid) {
        printf(" rss_before_kb=%ld rss_idle_kb=%ld rss_load_kb=%ld kb_per_conn=%.2f cpu_s=%.2f",
               rss_before, rss_idle, rss_load,
               o.viewers ? double(rss_idle - rss_before) / o.viewers : 0.0, cpu1 - cpu0);
    }
    printf("\n");
    return 0;
}
