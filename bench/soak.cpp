// Soak run against a running daemon: V viewers and S sources with mixed
// traffic and random disconnects for T seconds, then checks that the daemon
// is alive, that nobody is left behind and that its memory came back down.
// Loopback only; stops by itself.
//
//   soak --port P --pid PID [--viewers 2000] [--sources 20] [--seconds 120]
//        [--threads 4] [--seed N] [--rounds 3] [--margin-mb 16] [--drift-mb 2]
//
// The same load runs `rounds` times, everyone leaving after each. Once a
// round's crowd has gone, resident memory must settle at most `margin-mb`
// above its level before the load (the crowd's memory comes back), and the
// last round must end at most `drift-mb` above the first (no leak: what the
// allocator keeps for itself is there after the first round already).
//
// Exit status 0 when every check passed, 1 when one failed, 2 on bad usage.
#include <sys/resource.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "ws/ws_client.hpp"
#include "core/ws_codec.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

// Wrapping each completion in a tuple makes every co_await below hand back its error code instead
// of throwing, so a refused connection or a dropped socket ends a loop with a false result rather
// than unwinding the whole client coroutine.
const auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Filled once by parse_options before any client starts, then read by every coroutine through
// g_opt; the memory limits are held in kB to match what /proc reports for VmRSS, so --margin-mb 16
// becomes 16384.
struct Options {
    uint16_t port = 0;
    int pid = 0;
    int viewers = 2000;
    int sources = 20;
    double seconds = 120;
    int threads = 4;
    uint64_t seed = 1;
    int rounds = 3;
    long margin_kb = 16 * 1024;
    long drift_kb = 2 * 1024;
};

// Totals shared by every client coroutine on every io thread, hence atomics; they are only added
// to during the rounds, printed once the threads have joined, and responses, uploads_ok,
// downloads_ok and frames_in also decide the final traffic check.
struct Counters {
    std::atomic<uint64_t> viewer_sessions{0}, source_sessions{0}, connect_failures{0};
    std::atomic<uint64_t> abrupt_closes{0}, clean_closes{0};
    std::atomic<uint64_t> frames_in{0}, bytes_in{0};
    std::atomic<uint64_t> draws{0}, chats{0}, inputs{0}, binary_inputs{0};
    std::atomic<uint64_t> requests{0}, responses{0};
    std::atomic<uint64_t> updates{0}, stream_frames{0};
    std::atomic<uint64_t> downloads_ok{0}, downloads_missed{0};
    std::atomic<uint64_t> uploads_ok{0}, uploads_missed{0}, http_failures{0};
};

Options g_opt;
Counters g_count;
// Tells each client loop to stop after its current step; run_phase sets it false before spawning a
// phase's clients and true when the phase time is up.
std::atomic<bool> g_stop{false};
// Number of client coroutines still inside their loops; run_phase waits for it to fall to zero,
// and what remains after the wait is reported as stragglers.
std::atomic<int> g_running{0};

// What the clients are doing right now, to tell where stragglers wait.
enum Activity { kOpening, kWriting, kReading, kClosing, kHttp, kActivities };
// One counter per Activity, raised and lowered only by Busy guards, so the straggler report shows
// where the unfinished clients are waiting.
std::atomic<int> g_busy[kActivities];
// Scope guard: the counter drops when the scope ends, including the early co_return paths on
// errors, so failed connections do not leave the counts raised.
struct Busy {
    explicit Busy(Activity a) : a_(a) { ++g_busy[a_]; }
    ~Busy() { --g_busy[a_]; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    Activity a_;
};

// Source ids as the viewers learn them from "merge_sources".
std::mutex g_sid_mu;
// Replaced as a whole under g_sid_mu by any viewer whose latest merge_sources list is at least as
// long; viewers draw a random entry from it to address requests and inputs.
std::vector<std::string> g_sids;

// Host-canvas shapes left behind by a viewer that vanished mid-draw; the
// observer removes them at the end so the canvas is as empty as before.
std::mutex g_left_mu;
// Each entry is the JSON text of one shape record; the first observer parses them back, sends
// their removals and clears the list, all under g_left_mu.
std::vector<std::string> g_left_shapes;

// The number after `key` on the first matching line of /proc/PID/status, e.g. "VmRSS:   51234 kB"
// gives 51234, since atol skips the spaces and stops at " kB"; -1 when the file cannot be read or
// no line matches.
long proc_status_kb(int pid, const char* key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    size_t n = std::strlen(key);
    while (std::getline(f, line))
        if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n);
    return -1;
}

// Counts the entries of /proc/PID/fd other than "." and "..", which is the daemon's number of open
// descriptors; -1 when the directory cannot be opened.
int fd_count(int pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

// Layout of every binary payload sent here: a kind byte, a name-length byte, the name, then the
// data; the length has to fit in one byte, so names stay short such as "cam", a reqId or
// "sid:cam".
std::string binary_frame(uint8_t kind, std::string_view name, std::string_view payload) {
    std::string f;
    f.reserve(2 + name.size() + payload.size());
    f.push_back(static_cast<char>(kind));
    f.push_back(static_cast<char>(name.size()));
    f.append(name);
    f.append(payload);
    return f;
}

// Looks for `"type":"X"` anywhere in the raw text without parsing, so each frame is tested cheaply
// and only the ones that match are handed to parse_json.
bool has_type(std::string_view payload, std::string_view type) {
    std::string needle = "\"type\":\"" + std::string(type) + "\"";
    return payload.find(needle) != std::string_view::npos;
}

// One WebSocket client connection: a socket on its own strand, the project's
// frame codec in client role, and a buffer of frames waiting to be written.
class WsLink {
public:
    // The socket takes the executor it is given, which in this program is the strand its coroutine
    // was spawned on, so the socket's handlers and the coroutine never run at the same time.
    explicit WsLink(asio::any_io_executor ex)
        : sock_(ex), decoder_(rz::WsRole::Client, rz::kServerWsLimits) {}

    // Connects over loopback, sends the upgrade request and reads until the blank line that ends
    // the response head, accepting only a "HTTP/1.1 101" status line; false on any connect, write
    // or read error and on any other status.
    awaitable<bool> open(const std::string& target) {
        Busy busy(kOpening);
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), g_opt.port);
        auto [ec] = co_await sock_.async_connect(ep, tuple_awaitable);
        if (ec) co_return false;
        sock_.set_option(tcp::no_delay(true), ec);
        // The same fixed key goes out on every connection; only the status line of the answer is
        // checked, never its headers.
        std::string key = "c29hay1ydW4ta2V5LTAwMA==";
        std::string req = rz::ws_handshake_request("127.0.0.1:" + std::to_string(g_opt.port),
                                                   target, key, std::nullopt);
        auto [wec, wn] = co_await asio::async_write(sock_, asio::buffer(req), tuple_awaitable);
        (void)wn;
        if (wec) co_return false;
        std::string head;
        char buf[4096];
        size_t end;
        // The head can arrive across several reads, so the search for its end is repeated over
        // everything received so far.
        while ((end = head.find("\r\n\r\n")) == std::string::npos) {
            auto [rec, n] = co_await sock_.async_read_some(asio::buffer(buf), tuple_awaitable);
            if (rec) co_return false;
            head.append(buf, n);
        }
        if (head.compare(0, 12, "HTTP/1.1 101") != 0) co_return false;
        // Bytes that came in the same read as the head already belong to the first frames, e.g.
        // the welcome; feeding them to the decoder here lets the first pump_until deliver them
        // instead of dropping them.
        decoder_.feed(std::string_view(head).substr(end + 4));
        co_return true;
    }

    // Frames are only encoded into out_ here; nothing reaches the socket until flush, so every
    // message queued in one step goes out in a single write.
    void queue(rz::WsOpcode op, std::string_view payload) {
        rz::append_ws_frame(out_, op, payload, rz::WsRole::Client);
    }
    void queue_json(const rz::Json& j) { queue(rz::WsOpcode::Text, rz::to_text(j)); }

    // A no-op returning true when nothing is queued. Otherwise the bytes are moved to a local that
    // lives through the whole asynchronous write, and out_ is cleared because a moved-from string
    // has no guaranteed contents; true only when the write succeeded.
    awaitable<bool> flush() {
        if (out_.empty()) co_return true;
        Busy busy(kWriting);
        std::string data = std::move(out_);
        out_.clear();
        auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(data), tuple_awaitable);
        (void)n;
        co_return !ec;
    }

    // Waits for input until `until`; false when the connection is gone.
    // Decoded frames are handed to `on_frame`.
    template <class F>
    awaitable<bool> pump_until(std::chrono::steady_clock::time_point until, F&& on_frame) {
        Busy busy(kReading);
        asio::steady_timer timer(sock_.get_executor());
        timer.expires_at(until);
        char buf[65536];
        for (;;) {
            if (!drain(on_frame)) co_return false;
            if (std::chrono::steady_clock::now() >= until || (obey_stop_ && g_stop)) co_return true;
            // The || operator starts both operations and cancels the other once one finishes; the
            // variant's index tells which one won, 0 for the read and 1 for the timer.
            auto r = co_await (sock_.async_read_some(asio::buffer(buf), tuple_awaitable) ||
                               timer.async_wait(tuple_awaitable));
            if (r.index() == 1) co_return true;
            auto [ec, n] = std::get<0>(r);
            if (ec) co_return false;
            // Counted as raw socket bytes, before any decoding, so frame headers are included in
            // the total.
            g_count.bytes_in += n;
            decoder_.feed(std::string_view(buf, n));
        }
    }

    // The final observer reads after the load has been told to stop.
    void ignore_stop() { obey_stop_ = false; }

    // Drops the connection without a close frame, so the daemon sees a session vanish in the
    // middle of its traffic; errors are ignored.
    void close_abruptly() {
        boost::system::error_code ec;
        sock_.close(ec);
    }

    // Queues a close frame, flushes it, half-closes the sending side, then reads and discards
    // until the server ends the connection or 2 s have passed before closing the socket; every
    // error on the way is ignored, so a client always finishes leaving.
    awaitable<void> close_cleanly() {
        Busy busy(kClosing);
        queue(rz::WsOpcode::Close, std::string("\x03\xe8", 2));
        co_await flush();
        boost::system::error_code ec;
        sock_.shutdown(tcp::socket::shutdown_send, ec);
        // Read until the server ends the connection, briefly.
        auto until = std::chrono::steady_clock::now() + 2s;
        asio::steady_timer timer(sock_.get_executor());
        timer.expires_at(until);
        char buf[65536];
        for (;;) {
            auto r = co_await (sock_.async_read_some(asio::buffer(buf), tuple_awaitable) ||
                               timer.async_wait(tuple_awaitable));
            // Stops on the timer or on any read error, end of stream included, which is how the
            // server's own close shows up.
            if (r.index() == 1 || std::get<0>(std::get<0>(r))) break;
        }
        sock_.close(ec);
    }

private:
    template <class F>
    bool drain(F& on_frame) {
        rz::WsFrame f;
        for (;;) {
            auto step = decoder_.next(f);
            if (step == rz::WsDecoder::Step::NeedMore) return true;
            if (step == rz::WsDecoder::Step::Fault) return false;
            if (f.type == rz::WsFrame::Type::Fragment) continue;
            if (f.type == rz::WsFrame::Type::Close) return false;
            if (f.type == rz::WsFrame::Type::Ping) {
                queue(rz::WsOpcode::Pong, f.payload);
                continue;
            }
            ++g_count.frames_in;
            on_frame(f);
        }
    }

    tcp::socket sock_;
    rz::WsDecoder decoder_;
    std::string out_;
    // Cleared only by ignore_stop, for the observer that reads after g_stop has been set.
    bool obey_stop_ = true;
};

// A duration drawn uniformly between lo_s and hi_s seconds and converted to steady_clock ticks;
// e.g. (0.5, 1.5) may give 0.83 s.
std::chrono::steady_clock::duration random_between(std::mt19937_64& rng, double lo_s, double hi_s) {
    std::uniform_real_distribution<double> d(lo_s, hi_s);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(d(rng)));
}

// ---------------------------------------------------------------- sources

// Ends a client's connection and counts how: lost already, dropped without
// a word, or closed with a close handshake.
awaitable<void> leave(WsLink& ws, bool alive, bool abrupt) {
    // A session whose connection was already lost cannot close; it is counted together with
    // connect_failures.
    if (!alive) {
        ++g_count.connect_failures;
    } else if (abrupt) {
        ws.close_abruptly();
        ++g_count.abrupt_closes;
    } else {
        co_await ws.close_cleanly();
        ++g_count.clean_closes;
    }
}

// Repeats sessions until g_stop: connect as source "soak-sN", register a plot panel "p" and a
// video panel "cam", then for 15 to 60 s send an update every 200 ms and a 2 KB stream frame every
// second while answering requests and file transfers, leave, and reconnect 0.5 to 1.5 s later; a
// failed connect is retried after 1 s.
awaitable<void> run_source(int index) {
    ++g_running;
    // Each source gets its own repeatable sequence from the global seed and its index, e.g. seed 1
    // and index 2 give 1'000'005; viewers and HTTP clients use other multipliers and offsets so
    // their streams differ.
    std::mt19937_64 rng(g_opt.seed * 1'000'003 + static_cast<uint64_t>(index));
    const std::string label = "soak-s" + std::to_string(index);
    // The HTTP clients build tokens as "soak-sN-..."; the trailing dash keeps the test exact, e.g.
    // "soak-s1-" is not a prefix of "soak-s12-4-9", so source 1 does not claim source 12's tokens.
    const std::string own_prefix = label + "-";
    const std::string jpeg(2048, '\x5a');
    auto ex = co_await asio::this_coro::executor;
    while (!g_stop) {
        WsLink ws(ex);
        if (!co_await ws.open("/ws?source=1&label=" + label)) {
            ++g_count.connect_failures;
            asio::steady_timer t(ex, 1s);
            co_await t.async_wait(tuple_awaitable);
            continue;
        }
        ++g_count.source_sessions;
        // Panels are spread along x by source index, video panels 300 below the plot panels.
        ws.queue_json({{"type", "register"}, {"id", "p"}, {"kind", "plot"}, {"x", 10 * index}, {"y", 0}});
        ws.queue_json({{"type", "register"}, {"id", "cam"}, {"kind", "video"}, {"x", 10 * index}, {"y", 300}});
        // Registered at once, even when the run ends right now: a connection
        // that took the label over and never registered leaves it empty.
        bool alive = co_await ws.flush();

        // A file_push is followed by its body frame; answer once both are in.
        std::optional<std::pair<std::string, bool>> pending_push;
        // Runs inside drain on this source's strand; it only queues answers, which the flush after
        // pump_until sends.
        auto on_frame = [&](const rz::WsFrame& f) {
            if (f.type == rz::WsFrame::Type::Binary) {
                // A kind-6 binary frame that follows a file_push is its body: the ack reports the
                // data size, the payload minus the two header bytes and the name, e.g. 65536 + 2 +
                // 7 bytes with a 7-byte name gives 65536, and ok tells whether the token was this
                // source's own.
                if (pending_push && f.payload.size() >= 2 && f.payload[0] == 6) {
                    ws.queue_json({{"type", "file_ack"},
                                   {"reqId", pending_push->first},
                                   {"ok", pending_push->second},
                                   {"name", "soak.bin"},
                                   {"size", f.payload.size() - 2 - static_cast<uint8_t>(f.payload[1])}});
                    pending_push.reset();
                }
                return;
            }
            if (f.type != rz::WsFrame::Type::Text) return;
            const std::string& p = f.payload;
            // Every request is answered with a response carrying the same reqId and an ok result;
            // frames without a reqId get no answer.
            if (has_type(p, "request")) {
                auto j = rz::parse_json(p);
                if (!j) return;
                if (const std::string* r = rz::get_string(*j, "reqId"))
                    ws.queue_json({{"type", "response"}, {"reqId", *r}, {"result", {{"ok", true}}}});
            } else if (has_type(p, "file_pull")) {
                auto j = rz::parse_json(p);
                if (!j) return;
                const std::string* r = rz::get_string(*j, "reqId");
                const std::string* tok = rz::get_string(*j, "token");
                if (!r || !tok) return;
                // A pull for a token of this source gets ok meta followed by a 32 KB kind-6 body
                // named by the reqId; any other token gets ok false and no body.
                bool mine = tok->rfind(own_prefix, 0) == 0;
                ws.queue_json({{"type", "file_meta"}, {"reqId", *r}, {"ok", mine}, {"filename", "soak.txt"}});
                if (mine) ws.queue(rz::WsOpcode::Binary, binary_frame(6, *r, std::string(32 * 1024, 'd')));
            } else if (has_type(p, "file_push")) {
                auto j = rz::parse_json(p);
                if (!j) return;
                const std::string* r = rz::get_string(*j, "reqId");
                const std::string* tok = rz::get_string(*j, "token");
                // Only remembered here; the ack waits for the binary body frame that follows.
                if (r && tok) pending_push.emplace(*r, tok->rfind(own_prefix, 0) == 0);
            }
        };

        // Each session lives a random 15 to 60 s unless the connection is lost or g_stop is set
        // first.
        auto life_end = std::chrono::steady_clock::now() + random_between(rng, 15, 60);
        auto next_update = std::chrono::steady_clock::now();
        // Both deadlines start at the present moment, so the first update and the first stream
        // frame go out on the first pass.
        auto next_frame = next_update;
        uint64_t n = 0;
        while (alive && !g_stop && std::chrono::steady_clock::now() < life_end) {
            auto now = std::chrono::steady_clock::now();
            if (now >= next_update) {
                ws.queue_json({{"type", "update"}, {"id", "p"}, {"payload", {{"value", ++n}}}});
                ++g_count.updates;
                next_update = now + 200ms;
            }
            if (now >= next_frame) {
                ws.queue(rz::WsOpcode::Binary, binary_frame(1, "cam", jpeg));
                ++g_count.stream_frames;
                next_frame = now + 1s;
            }
            alive = co_await ws.flush();
            if (!alive) break;
            // Sleeps on input only until the next send is due; the flush after it sends whatever
            // on_frame queued in the meantime.
            alive = co_await ws.pump_until(std::min(next_update, next_frame), on_frame);
            if (alive) alive = co_await ws.flush();
        }
        // One session in three that is still alive drops its connection abruptly, the rest close
        // cleanly.
        co_await leave(ws, alive, alive && rng() % 3 == 0);
        if (g_stop) break;
        asio::steady_timer t(ex, random_between(rng, 0.5, 1.5));
        co_await t.async_wait(tuple_awaitable);
    }
    --g_running;
}

// ---------------------------------------------------------------- viewers

awaitable<void> run_viewer(int index) {
    // Repeats sessions until g_stop: connect as "soakN", take one random action, flush it, then
    // read for 2 to 18 s, for a session of 5 to 40 s; then leave, abruptly when the link was lost
    // or one time in four, and reconnect within a second. Starts are spread over the first 5 s.
    ++g_running;
    // Offset by 1'000'000 from the index so viewer seeds do not fall on the same values as source
    // seeds.
    std::mt19937_64 rng(g_opt.seed * 7'919 + static_cast<uint64_t>(index) + 1'000'000);
    auto ex = co_await asio::this_coro::executor;
    // Spread the first connections over a few seconds.
    asio::steady_timer start(ex, random_between(rng, 0, 5));
    co_await start.async_wait(tuple_awaitable);
    // Kept across sessions so shape ids and reqIds stay unique for this viewer, e.g. "soakv7n3"
    // and "v7r12".
    uint64_t shape_seq = 0, req_seq = 0;
    while (!g_stop) {
        WsLink ws(ex);
        if (!co_await ws.open("/ws?name=soak" + std::to_string(index))) {
            ++g_count.connect_failures;
            asio::steady_timer t(ex, 1s);
            co_await t.async_wait(tuple_awaitable);
            continue;
        }
        ++g_count.viewer_sessions;
        // Counts responses and learns source ids from merge_sources, which lists objects carrying
        // a string "sid"; entries without one are skipped.
        auto on_frame = [&](const rz::WsFrame& f) {
            if (f.type != rz::WsFrame::Type::Text) return;
            if (has_type(f.payload, "response")) {
                ++g_count.responses;
            } else if (has_type(f.payload, "merge_sources")) {
                auto j = rz::parse_json(f.payload);
                if (!j) return;
                std::vector<std::string> sids;
                for (const auto& s : (*j)["sources"])
                    if (s.is_object() && s.contains("sid") && s["sid"].is_string()) sids.push_back(s["sid"]);
                std::lock_guard lk(g_sid_mu);
                // A shorter list never replaces a longer one, so ids of sources that have left can
                // stay in g_sids and be picked afterwards.
                if (sids.size() >= g_sids.size()) g_sids = std::move(sids);
            }
        };
        // An empty string when no source id is known yet; the callers then skip that action for
        // this step.
        auto pick_sid = [&]() -> std::string {
            std::lock_guard lk(g_sid_mu);
            if (g_sids.empty()) return {};
            return g_sids[rng() % g_sids.size()];
        };

        // At most one shape at a time; the step after one is drawn always removes it again.
        std::optional<rz::Json> drawn;  // the shape this viewer has on the host canvas
        auto life_end = std::chrono::steady_clock::now() + random_between(rng, 5, 40);
        bool alive = true;
        while (alive && !g_stop && std::chrono::steady_clock::now() < life_end) {
            // With no shape held: 0-29 draws a shape (30 in 100), 30-32 chat, 33-59 request, 60-84
            // input, 85-94 binary input, 95-99 heartbeat.
            int pick = static_cast<int>(rng() % 100);
            if (drawn) {
                std::string id = (*drawn)["id"];
                ws.queue_json({{"type", "draw"},
                               {"diff", {{"added", rz::Json::object()},
                                         {"updated", rz::Json::object()},
                                         {"removed", {{id, *drawn}}}}}});
                drawn.reset();
                ++g_count.draws;
            } else if (pick < 30) {
                std::string id = "soakv" + std::to_string(index) + "n" + std::to_string(++shape_seq);
                // A 40 by 40 geo record at a random position in 0..999 on each axis.
                rz::Json rec = {{"id", id}, {"type", "geo"}, {"x", rng() % 1000}, {"y", rng() % 1000},
                                {"props", {{"w", 40}, {"h", 40}}}};
                ws.queue_json({{"type", "draw"},
                               {"diff", {{"added", {{id, rec}}},
                                         {"updated", rz::Json::object()},
                                         {"removed", rz::Json::object()}}}});
                drawn = rec;
                ++g_count.draws;
            } else if (pick < 33) {
                ws.queue_json({{"type", "chat"}, {"text", "hello from " + std::to_string(index)}});
                ++g_count.chats;
            } else if (pick < 60) {
                std::string sid = pick_sid();
                if (!sid.empty()) {
                    ws.queue_json({{"type", "request"}, {"id", sid + ":p"},
                                   {"reqId", "v" + std::to_string(index) + "r" + std::to_string(++req_seq)}});
                    ++g_count.requests;
                }
            } else if (pick < 85) {
                std::string sid = pick_sid();
                if (!sid.empty()) {
                    ws.queue_json({{"type", "input"}, {"id", sid + ":p"}, {"payload", {{"click", pick}}}});
                    ++g_count.inputs;
                }
            } else if (pick < 95) {
                std::string sid = pick_sid();
                if (!sid.empty()) {
                    // A kind-5 binary frame addressed to the source's "cam" panel, carrying two
                    // bytes of data.
                    ws.queue(rz::WsOpcode::Binary, binary_frame(5, sid + ":cam", "xy"));
                    ++g_count.binary_inputs;
                }
            } else {
                ws.queue_json({{"type", "heartbeat"}});
            }
            alive = co_await ws.flush();
            if (!alive) break;
            alive = co_await ws.pump_until(std::chrono::steady_clock::now() + random_between(rng, 2, 18),
                                           on_frame);
            if (alive) alive = co_await ws.flush();
        }
        // Abrupt whenever the connection was lost, otherwise one time in four.
        bool abrupt = !alive || rng() % 4 == 0;
        // A shape still held on an abrupt exit gets no removal, so its record goes to
        // g_left_shapes for the observer; on a clean exit the removal is queued here and goes out
        // with the flush inside close_cleanly.
        if (drawn && abrupt) {
            std::lock_guard lk(g_left_mu);
            g_left_shapes.push_back(rz::to_text(*drawn));
        } else if (drawn) {
            std::string id = (*drawn)["id"];
            ws.queue_json({{"type", "draw"},
                           {"diff", {{"added", rz::Json::object()},
                                     {"updated", rz::Json::object()},
                                     {"removed", {{id, *drawn}}}}}});
        }
        co_await leave(ws, alive, abrupt);
        if (g_stop) break;
        asio::steady_timer t(ex, random_between(rng, 0, 1));
        co_await t.async_wait(tuple_awaitable);
    }
    --g_running;
}

// ---------------------------------------------------------------- HTTP

// One request on a fresh connection; the status, or 0 when none came.
awaitable<int> http_exchange(const std::string& request) {
    // Opens a fresh connection for each request and reads until the peer closes it, which the
    // "Connection: close" header of every request asks for; 0 on connect or write failure or a
    // reply too short or not starting with "HTTP/".
    Busy busy(kHttp);
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), g_opt.port);
    auto [ec] = co_await s.async_connect(ep, tuple_awaitable);
    if (ec) co_return 0;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(request), tuple_awaitable);
    (void)wn;
    if (wec) co_return 0;
    std::string reply;
    char buf[65536];
    for (;;) {
        auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), tuple_awaitable);
        if (rec) break;
        reply.append(buf, n);
    }
    if (reply.size() < 12 || reply.compare(0, 5, "HTTP/") != 0) co_return 0;
    // The status code starts right after "HTTP/1.1 ", e.g. "HTTP/1.1 404 Not Found" gives
    // atoi("404 Not Found") = 404.
    co_return std::atoi(reply.c_str() + 9);
}

// Four of these run per phase, each alternating at random between a 64 KB upload and a download,
// 50 to 300 ms apart, until g_stop.
awaitable<void> run_http(int index) {
    ++g_running;
    std::mt19937_64 rng(g_opt.seed * 104'729 + static_cast<uint64_t>(index) + 2'000'000);
    auto ex = co_await asio::this_coro::executor;
    const std::string body(64 * 1024, 'u');
    uint64_t n = 0;
    while (!g_stop) {
        // The token names a random source index and then this client and a counter, e.g.
        // "soak-s5-2-17", so the source of that label recognises it through its own prefix.
        std::string token = "soak-s" + std::to_string(rng() % g_opt.sources) + "-" +
                            std::to_string(index) + "-" + std::to_string(++n);
        bool upload = rng() % 2 == 0;
        std::string req;
        if (upload) {
            req = "POST /__upload__/" + token + "?name=dir/f" + std::to_string(n) +
                  ".bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                  "Content-Type: application/octet-stream\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body;
        } else {
            req = "GET /__download__/" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        }
        int status = co_await http_exchange(req);
        // 200 counts as answered and 404 as missed; any other status, including the 0 for no
        // reply, counts as an HTTP failure.
        if (status == 200) ++(upload ? g_count.uploads_ok : g_count.downloads_ok);
        else if (status == 404) ++(upload ? g_count.uploads_missed : g_count.downloads_missed);
        else ++g_count.http_failures;
        asio::steady_timer t(ex, random_between(rng, 0.05, 0.3));
        co_await t.async_wait(tuple_awaitable);
    }
    --g_running;
}

// ---------------------------------------------------------------- checks

struct ObserverView {
    bool connected = false;
    // -1 means no presence message was seen during the observer's second of reading.
    int presence_count = -1;
    std::vector<std::string> host_shapes;
};

// Connects one viewer, reads its welcome, presence and what follows for a
// moment, removes the shapes left behind by vanished viewers, leaves.
awaitable<ObserverView> observe(bool clean_up) {
    // Connects with ignore_stop, keeps the count of the first presence seen within one second,
    // optionally removes the shapes left by vanished viewers, then closes cleanly; connected stays
    // false when the upgrade fails.
    ObserverView v;
    auto ex = co_await asio::this_coro::executor;
    WsLink ws(ex);
    ws.ignore_stop();
    if (!co_await ws.open("/ws?name=observer")) co_return v;
    v.connected = true;
    // Later presence frames are ignored once a count is recorded, so the value is the first one
    // after joining.
    co_await ws.pump_until(std::chrono::steady_clock::now() + 1s, [&](const rz::WsFrame& f) {
        if (f.type != rz::WsFrame::Type::Text || v.presence_count >= 0) return;
        if (!has_type(f.payload, "presence")) return;
        auto j = rz::parse_json(f.payload);
        if (j && (*j)["count"].is_number()) v.presence_count = (*j)["count"].get<int>();
    });
    // Only the first attempt cleans up, and it clears the list, so each left shape is removed at
    // most once.
    if (clean_up) {
        std::lock_guard lk(g_left_mu);
        for (const auto& text : g_left_shapes) {
            auto rec = rz::parse_json(text);
            if (!rec) continue;
            std::string id = (*rec)["id"];
            ws.queue_json({{"type", "draw"},
                           {"diff", {{"added", rz::Json::object()},
                                     {"updated", rz::Json::object()},
                                     {"removed", {{id, *rec}}}}}});
        }
        g_left_shapes.clear();
    }
    co_await ws.close_cleanly();
    co_return v;
}

// Blocking, on an io_context of its own, so it works before the shared threads start and after
// they have stopped; the status is set to 0 first and stays 0 when no reply of at least 12 bytes
// came.
std::string http_get_body(const std::string& path, int* status) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), g_opt.port}, ec);
    *status = 0;
    if (ec) return {};
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    asio::write(s, asio::buffer(req), ec);
    if (ec) return {};
    std::string reply;
    char buf[65536];
    for (;;) {
        size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        reply.append(buf, n);
    }
    if (reply.size() < 12) return {};
    *status = std::atoi(reply.c_str() + 9);
    size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// Lifts the soft limit on open descriptors to the hard limit so thousands of client sockets can be
// open at once; nothing changes when it is already at the maximum.
void raise_fd_limit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// Arguments come in key-value pairs; an unknown key makes it fail, and the final test requires an
// odd argc (every key has a value), a port, a pid and positive counts; --rounds is raised to at
// least 1.
bool parse_options(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        const char* v = argv[i + 1];
        if (k == "--port") g_opt.port = static_cast<uint16_t>(std::atoi(v));
        else if (k == "--pid") g_opt.pid = std::atoi(v);
        else if (k == "--viewers") g_opt.viewers = std::atoi(v);
        else if (k == "--sources") g_opt.sources = std::atoi(v);
        else if (k == "--seconds") g_opt.seconds = std::atof(v);
        else if (k == "--threads") g_opt.threads = std::atoi(v);
        else if (k == "--rounds") g_opt.rounds = std::max(1, std::atoi(v));
        else if (k == "--seed") g_opt.seed = std::strtoull(v, nullptr, 10);
        else if (k == "--margin-mb") g_opt.margin_kb = std::atol(v) * 1024;
        else if (k == "--drift-mb") g_opt.drift_kb = std::atol(v) * 1024;
        else return false;
    }
    return argc % 2 == 1 && g_opt.port != 0 && g_opt.pid > 0 && g_opt.viewers >= 0 &&
           g_opt.sources > 0 && g_opt.seconds > 0 && g_opt.threads > 0;
}

}  // namespace

// Checks the daemon answers, runs a warm-up phase, records memory and descriptors, runs the given
// number of load rounds with a settled memory reading after each, then connects an observer,
// queries the daemon's component list and health, and prints PASS or FAIL per check; exit 1 on any
// failure.
int main(int argc, char** argv) {
    if (!parse_options(argc, argv)) {
        std::fprintf(stderr,
                     "usage: soak --port P --pid PID [--viewers V] [--sources S] [--seconds T]\n"
                     "            [--threads N] [--seed N] [--rounds N] [--margin-mb M] [--drift-mb M]\n");
        return 2;
    }
    raise_fd_limit();
    // Read back so the limit actually in force is printed.
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);

    int health = 0;
    // A status other than 200, including 0 for no answer at all, ends the run before any load.
    http_get_body("/__health__", &health);
    if (health != 200) {
        std::fprintf(stderr, "soak: no daemon answering on port %u\n", g_opt.port);
        return 1;
    }
    long rss_start = proc_status_kb(g_opt.pid, "VmRSS:");
    int fds_start = fd_count(g_opt.pid);
    std::printf("soak: %d viewers, %d sources, %.0f s, fd limit %llu\n", g_opt.viewers, g_opt.sources,
                g_opt.seconds, static_cast<unsigned long long>(rl.rlim_cur));
    std::printf("start: rss %ld kB, fds %d\n", rss_start, fds_start);
    std::fflush(stdout);

    asio::io_context ioc;
    auto guard = asio::make_work_guard(ioc);
    std::vector<std::thread> threads;
    // All clients share this one io_context; the work guard keeps run() from returning in the gaps
    // when no client is active, until it is reset at the end.
    for (int i = 0; i < g_opt.threads; ++i) threads.emplace_back([&] { ioc.run(); });
    auto ex = ioc.get_executor();

    long rss_peak = 0;
    int fds_peak = 0;
    // One phase of load; the number of clients that did not finish in time.
    auto run_phase = [&](int viewers, double seconds) {
        // Cleared for each phase, since the previous phase ended by setting it.
        g_stop = false;
        // Each client on a strand of its own: its coroutine, its socket and
        // its timers never run on two threads at once.
        for (int i = 0; i < g_opt.sources; ++i) asio::co_spawn(asio::make_strand(ex), run_source(i), asio::detached);
        // Viewers are spawned as indexes 0..viewers-1 in every phase, so a round reuses the same
        // names and seeds as the one before.
        for (int i = 0; i < viewers; ++i) asio::co_spawn(asio::make_strand(ex), run_viewer(i), asio::detached);
        for (int i = 0; i < 4; ++i) asio::co_spawn(asio::make_strand(ex), run_http(i), asio::detached);
        auto end = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(seconds));
        // Samples the daemon's memory and descriptors once a second while the load runs, for the
        // peak figures.
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(1s);
            rss_peak = std::max(rss_peak, proc_status_kb(g_opt.pid, "VmRSS:"));
            fds_peak = std::max(fds_peak, fd_count(g_opt.pid));
        }
        g_stop = true;
        // Every client leaves; an HTTP relay may take up to its 15 s wait.
        auto drain_until = std::chrono::steady_clock::now() + 30s;
        // Waits up to 30 s for every client to finish leaving.
        while (g_running > 0 && std::chrono::steady_clock::now() < drain_until)
            std::this_thread::sleep_for(100ms);
        if (g_running > 0)
            std::printf("stragglers %d: opening %d, writing %d, reading %d, closing %d, http %d\n",
                        g_running.load(), g_busy[kOpening].load(), g_busy[kWriting].load(),
                        g_busy[kReading].load(), g_busy[kClosing].load(), g_busy[kHttp].load());
        std::fflush(stdout);
        // What is returned is the number of clients still running when the wait ended.
        return g_running.load();
    };

    // A short warm-up with a few clients first: code pages, thread stacks and
    // allocator arenas are touched once and stay; the load is measured
    // against the level after it.
    run_phase(std::min(g_opt.viewers, 20), 8);
    // A short pause so the warm-up crowd has gone before the baseline is read.
    std::this_thread::sleep_for(3s);
    long rss_before = proc_status_kb(g_opt.pid, "VmRSS:");
    int fds_before = fd_count(g_opt.pid);
    std::printf("before the load (after warm-up): rss %ld kB, fds %d\n", rss_before, fds_before);
    std::fflush(stdout);
    // Peaks are reset so only the measured rounds count toward them.
    rss_peak = 0;
    fds_peak = 0;
    // The daemon tears a crowd's sessions down on its own tasks, which takes
    // a while after a big load: wait (bounded) until its descriptors are back.
    auto wait_for_teardown = [&] {
        auto until = std::chrono::steady_clock::now() + 60s;
        // Two descriptors above the baseline are tolerated, the same margin the final check
        // allows.
        while (fd_count(g_opt.pid) > fds_before + 2 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(500ms);
    };
    int stragglers = 0;
    std::vector<long> round_after;  // settled level after each round
    for (int round = 1; round <= g_opt.rounds; ++round) {
        // Only the last round's stragglers reach the final report.
        stragglers = run_phase(g_opt.viewers, g_opt.seconds);
        wait_for_teardown();
        // Freed memory goes back a moment after the last departure.
        std::this_thread::sleep_for(8s);
        // One settled reading per round; the memory checks compare each against rss_before and the
        // last against the first.
        round_after.push_back(proc_status_kb(g_opt.pid, "VmRSS:"));
        std::printf("round %d: after rss %ld kB (%+ld kB), fds %d\n", round, round_after.back(),
                    round_after.back() - rss_before, fd_count(g_opt.pid));
        std::fflush(stdout);
    }

    ObserverView seen;
    // Up to ten tries, one second apart, until an observer sees a presence count of 1, i.e. only
    // itself left connected.
    for (int attempt = 0; attempt < 10; ++attempt) {
        // The future lets the main thread block on the observer while the io threads run it.
        auto fut = asio::co_spawn(asio::make_strand(ex), observe(attempt == 0), asio::use_future);
        seen = fut.get();
        if (seen.connected && seen.presence_count == 1) break;
        std::this_thread::sleep_for(1s);
    }
    // Releasing the guard before stop, then joining, leaves no thread running client code while
    // the final checks read shared state.
    guard.reset();
    ioc.stop();
    for (auto& t : threads) t.join();

    int describe_status = 0;
    std::string describe = http_get_body("/__describe__", &describe_status);
    size_t listed = 0, live = 0;
    if (std::getenv("SOAK_SHOW_DESCRIBE")) std::printf("describe: %s\n", describe.c_str());
    // Counts listed components and those whose status is "live"; a body that is not JSON or has no
    // array leaves both counts at 0.
    if (auto j = rz::parse_json(describe); j && (*j)["components"].is_array()) {
        for (const auto& c : (*j)["components"]) {
            ++listed;
            if (c.is_object() && c.contains("status") && c["status"] == "live") ++live;
        }
    }
    // Read again after the load, so the liveness check reflects the daemon at the end.
    http_get_body("/__health__", &health);

    int fds_after = fd_count(g_opt.pid);

    const Counters& c = g_count;
    std::printf("traffic: viewer sessions %llu, source sessions %llu, clean closes %llu, abrupt closes %llu, "
                "connection failures %llu\n",
                (unsigned long long)c.viewer_sessions, (unsigned long long)c.source_sessions,
                (unsigned long long)c.clean_closes, (unsigned long long)c.abrupt_closes,
                (unsigned long long)c.connect_failures);
    std::printf("sent: draws %llu, chats %llu, inputs %llu, binary inputs %llu, requests %llu, "
                "updates %llu, stream frames %llu\n",
                (unsigned long long)c.draws, (unsigned long long)c.chats, (unsigned long long)c.inputs,
                (unsigned long long)c.binary_inputs, (unsigned long long)c.requests,
                (unsigned long long)c.updates, (unsigned long long)c.stream_frames);
    std::printf("received: frames %llu, bytes %llu, responses %llu\n", (unsigned long long)c.frames_in,
                (unsigned long long)c.bytes_in, (unsigned long long)c.responses);
    std::printf("http: downloads %llu ok / %llu 404, uploads %llu ok / %llu 404, failures %llu\n",
                (unsigned long long)c.downloads_ok, (unsigned long long)c.downloads_missed,
                (unsigned long long)c.uploads_ok, (unsigned long long)c.uploads_missed,
                (unsigned long long)c.http_failures);
    std::printf("peak: rss %ld kB, fds %d\n", rss_peak, fds_peak);
    std::printf("after: fds %d\n", fds_after);
    std::printf("end: presence count %d, describe %zu components, %zu live, clients still running %d\n",
                seen.presence_count, listed, live, stragglers);

    bool ok = true;
    auto check = [&](bool cond, const char* what) {
        std::printf("%s %s\n", cond ? "PASS" : "FAIL", what);
        ok = ok && cond;
    };
    check(health == 200, "daemon alive (GET /__health__ 200)");
    check(seen.connected && seen.presence_count == 1, "presence empty after everyone left (observer sees count 1)");
    // Each source registers two panels, so with 20 sources the list must hold 40 components, none
    // live once every source has left.
    check(describe_status == 200 && listed == static_cast<size_t>(2 * g_opt.sources) && live == 0,
          "describe lists every source's panels, none live");
    check(fds_after >= 0 && fds_after <= fds_before + 2, "file descriptors back to their level before the load");
    for (size_t i = 0; i < round_after.size(); ++i) {
        std::string what = "round " + std::to_string(i + 1) + ": resident " + std::to_string(round_after[i]) +
                           " kB, at most " + std::to_string(g_opt.margin_kb) + " kB above " +
                           std::to_string(rss_before) + " kB before the load";
        // E.g. rss_before 50000 kB and a 16384 kB margin allow each round to settle at up to 66384
        // kB; a failed read of -1 or 0 fails the check.
        check(rss_before > 0 && round_after[i] > 0 && round_after[i] <= rss_before + g_opt.margin_kb, what.c_str());
    }
    if (round_after.size() > 1) {
        std::string what = "round " + std::to_string(round_after.size()) + " ends at most " +
                           std::to_string(g_opt.drift_kb) + " kB above round 1 (" +
                           std::to_string(round_after.back() - round_after.front()) + " kB)";
        // E.g. round 1 at 52000 kB and a 2048 kB drift allow the last round to end at up to 54048
        // kB.
        check(round_after.back() <= round_after.front() + g_opt.drift_kb, what.c_str());
    }
    check(c.responses > 0 && c.uploads_ok > 0 && c.downloads_ok > 0 && c.frames_in > 0,
          "traffic flowed (responses, uploads and downloads answered)");
    std::fflush(stdout);
    return ok ? 0 : 1;
}
