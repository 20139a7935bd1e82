// The event ledger under faults: the daemon killed mid-stream leaves a sound
// file whose rows are the first events in the order handled (the rows still
// queued for the writer die with the process); a daemon told to end (SIGTERM)
// writes every row first; another process holding the file's write lock
// stalls no one, and the rows land once it lets go.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "support/canvas_clients.hpp"
#include "support/daemon_process.hpp"
#include "support/ws_test_client.hpp"

namespace rz {
namespace {

using namespace std::chrono_literals;
using test::DaemonProcess;
using test::join;
using test::WsTestClient;

struct LedgerContent {
    std::string integrity;
    std::vector<int64_t> ns;  // the "n" of every input row of this run, in row order
    size_t rows = 0;
};

// Opens the file as a later reader would, after the crash.
LedgerContent read_ledger(const std::string& path, const std::string& run) {
    LedgerContent out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return out;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        out.integrity = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    if (sqlite3_prepare_v2(db, "SELECT type, payload FROM events ORDER BY seq", -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            ++out.rows;
            auto j = parse_json(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
            if (!j || !j->is_object() || (*j)["payload"]["run"] != run) continue;
            out.ns.push_back((*j)["payload"]["n"].get<int64_t>());
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// Whether the file's last row is an event of this run: a cheap look while
// the daemon writes.
bool last_row_is_of(const std::string& path, const std::string& run) {
    bool yes = false;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT payload FROM events ORDER BY seq DESC LIMIT 1", -1, &st, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            auto j = parse_json(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
            yes = j && j->is_object() && (*j)["payload"]["run"] == run;
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return yes;
}

struct Round {
    std::set<int64_t> received;  // what the source was handed
    bool ended = false;          // the process is gone
};

// One daemon on `path`: a viewer streams numbered inputs to a source's panel;
// once the source has been handed 3,000 of them the daemon gets `signo`.
Round stream_then_signal(const std::string& path, const std::string& run, int signo) {
    Round out;
    auto d = std::make_unique<DaemonProcess>(std::vector<std::string>{}, test::Headers{{"KORVEL_LEDGER", path}});
    EXPECT_FALSE(d->banner().empty()) << d->stderr_text();
    auto viewer = join(*d, "/ws");
    auto src = join(*d, "/ws?source=1&label=panel");
    if (!viewer || !src) {
        ADD_FAILURE() << "no connection";
        return out;
    }
    EXPECT_TRUE(src->send_json({{"type", "register"}, {"id", "p"}, {"kind", "slider"}, {"x", 0}, {"y", 0}}));
    auto ms = viewer->next_of_type("merge_sources");
    std::string sid;
    if (ms)
        for (const auto& s : (*ms)["sources"])
            if (s["label"] == "panel") sid = s["sid"];
    if (sid.empty() || !viewer->next_of_type("register")) {
        ADD_FAILURE() << "no panel";
        return out;
    }

    std::atomic<bool> go{true};
    std::thread sender([&] {
        for (int64_t n = 0; go; ++n)
            if (!viewer->send_json({{"type", "input"}, {"id", sid + ":p"}, {"payload", {{"n", n}, {"run", run}}}}))
                break;
    });
    // Signal while the source is still being handed events.
    while (out.received.size() < 3000) {
        auto m = src->next_of_type("input", 10s);
        if (!m) break;
        out.received.insert((*m)["payload"]["n"].get<int64_t>());
    }
    EXPECT_GE(out.received.size(), 3000u);
    // A kill is to find rows of this run already in the file, so that what
    // it keeps can be checked.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         signo == SIGKILL && std::chrono::steady_clock::now() < until;) {
        if (last_row_is_of(path, run)) break;
        // Keeps reading meanwhile, for a moment.
        for (auto stop = std::chrono::steady_clock::now() + 50ms; std::chrono::steady_clock::now() < stop;) {
            auto m = src->next_of_type("input", 10ms);
            if (!m) break;
            out.received.insert((*m)["payload"]["n"].get<int64_t>());
        }
    }
    EXPECT_EQ(::kill(d->pid(), signo), 0);
    d->wait_exit(20);
    // Whatever else was forwarded before the signal took effect.
    while (auto m = src->next_of_type("input", 500ms)) out.received.insert((*m)["payload"]["n"].get<int64_t>());
    go = false;
    sender.join();
    out.ended = ::kill(d->pid(), 0) != 0;
    d.reset();
    return out;
}

// The run's rows hold n = 0, 1, 2, ... in row order, with no gap and no repeat.
void expect_gap_free(const std::vector<int64_t>& ns) {
    for (size_t i = 0; i < ns.size(); ++i) {
        if (ns[i] != static_cast<int64_t>(i)) {
            ADD_FAILURE() << "row " << i << " of the run holds n " << ns[i];
            return;
        }
    }
}

TEST(ReliabilityLedger, KilledMidStreamTheLedgerIsSoundAndHoldsTheFirstEventsInOrder) {
    auto dir = std::filesystem::temp_directory_path() /
               ("rz_ledger_crash_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "events.db").string();

    size_t rows_so_far = 0;
    // The same file through several crashes: each restart recovers the
    // write-ahead log of the killed process and appends after it.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string run = "r" + std::to_string(round);
        Round r = stream_then_signal(path, run, SIGKILL);
        EXPECT_TRUE(r.ended);

        LedgerContent ledger = read_ledger(path, run);
        EXPECT_EQ(ledger.integrity, "ok");
        // The rows committed before the kill are the first events, as
        // handled.
        EXPECT_FALSE(ledger.ns.empty());
        expect_gap_free(ledger.ns);
        // Rows of earlier rounds are all still there.
        EXPECT_GE(ledger.rows, rows_so_far + ledger.ns.size());
        rows_so_far = ledger.rows;
    }

    // Told to end, the daemon writes every queued row first: each event a
    // source was handed has its row.
    for (int signo : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signo);
        const std::string run = "t" + std::to_string(signo);
        Round r = stream_then_signal(path, run, signo);
        EXPECT_TRUE(r.ended);
        LedgerContent ledger = read_ledger(path, run);
        EXPECT_EQ(ledger.integrity, "ok");
        expect_gap_free(ledger.ns);
        std::set<int64_t> have(ledger.ns.begin(), ledger.ns.end());
        std::vector<int64_t> missing;
        for (int64_t n : r.received)
            if (!have.count(n)) missing.push_back(n);
        EXPECT_TRUE(missing.empty()) << missing.size() << " forwarded events without a row, first n "
                                     << (missing.empty() ? -1 : missing.front());
    }
    std::filesystem::remove_all(dir);
}

// Another process holds the ledger's write lock for 3 s: chat round trips and
// panel events go on meanwhile, and the rows are written once it lets go.
TEST(ReliabilityLedger, HeldWriteLockStallsNoOne) {
    auto path = std::filesystem::temp_directory_path() / ("rz_ledger_lock_" + std::to_string(::getpid()) + ".db");
    std::filesystem::remove(path);
    DaemonProcess d({}, {{"KORVEL_LEDGER", path.string()}});
    ASSERT_FALSE(d.banner().empty()) << d.stderr_text();
    auto viewer = join(d, "/ws");
    auto talker = join(d, "/ws");
    auto src = join(d, "/ws?source=1&label=panel");
    ASSERT_TRUE(viewer && talker && src);
    ASSERT_TRUE(src->send_json({{"type", "register"}, {"id", "p"}, {"kind", "slider"}, {"x", 0}, {"y", 0}}));
    auto ms = viewer->next_of_type("merge_sources");
    ASSERT_TRUE(ms);
    std::string sid;
    for (const auto& s : (*ms)["sources"])
        if (s["label"] == "panel") sid = s["sid"];
    ASSERT_FALSE(sid.empty());
    ASSERT_TRUE(viewer->next_of_type("register"));

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto locked_at = std::chrono::steady_clock::now();

    // Panel events, each handed to the source, interleaved with chat round
    // trips; before, the first event froze the hub for the lock's 3 s.
    const int events = 10;
    std::chrono::steady_clock::duration worst{};
    for (int n = 0; n < events; ++n) {
        ASSERT_TRUE(viewer->send_json({{"type", "input"}, {"id", sid + ":p"}, {"payload", {{"n", n}}}}));
        auto got = src->next_of_type("input", 10s);
        ASSERT_TRUE(got);
        EXPECT_EQ((*got)["payload"]["n"], n);
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(talker->send_json({{"type", "chat"}, {"text", "hello " + std::to_string(n)}}));
        ASSERT_TRUE(talker->next_of_type("chat", 10s));
        worst = std::max(worst, std::chrono::steady_clock::now() - t0);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - locked_at, 3s) << "the events themselves were held";
    EXPECT_LT(worst, 1500ms);
    std::this_thread::sleep_until(locked_at + 3s);
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);

    // The rows land, in order, once the lock is free.
    std::vector<std::string> payloads;
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        payloads.clear();
        sqlite3* db = nullptr;
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT type, comp, payload FROM events ORDER BY seq", -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW)
                payloads.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + "|" +
                                   reinterpret_cast<const char*>(sqlite3_column_text(st, 1)) + "|" +
                                   reinterpret_cast<const char*>(sqlite3_column_text(st, 2)));
        sqlite3_finalize(st);
        sqlite3_close(db);
        if (payloads.size() >= size_t(events)) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(payloads.size(), size_t(events));
    for (int n = 0; n < events; ++n)
        EXPECT_EQ(payloads[n], "input|" + sid + ":p|" +
                                   to_text(Json{{"id", sid + ":p"}, {"payload", {{"n", n}}}, {"type", "input"}}));
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
}

}  // namespace
}  // namespace rz
