// The event ledger survives the daemon being killed mid-stream: the file
// stays sound, and every event a source was handed is in it, because the row
// is written before the event is forwarded.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "support/daemon_process.hpp"
#include "support/ws_test_client.hpp"

namespace rz {
namespace {

using namespace std::chrono_literals;
using test::DaemonProcess;
using test::WsTestClient;

std::unique_ptr<WsTestClient> join(const DaemonProcess& d, const std::string& target) {
    auto c = std::make_unique<WsTestClient>();
    if (!c->connect(d.port()) || !c->handshake(d.port(), target)) return nullptr;
    if (!c->next_of_type("welcome") || !c->next_of_type("presence")) return nullptr;
    return c;
}

struct LedgerContent {
    std::string integrity;
    std::set<int64_t> ns;  // the "n" of every input row of this run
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
            out.ns.insert((*j)["payload"]["n"].get<int64_t>());
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

TEST(ReliabilityLedger, KilledMidStreamTheLedgerIsSoundAndHoldsEveryForwardedEvent) {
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
        auto d = std::make_unique<DaemonProcess>(std::vector<std::string>{},
                                                 test::Headers{{"KORVEL_LEDGER", path}});
        ASSERT_FALSE(d->banner().empty()) << d->stderr_text();
        auto viewer = join(*d, "/ws");
        auto src = join(*d, "/ws?source=1&label=panel");
        ASSERT_TRUE(viewer && src);
        ASSERT_TRUE(src->send_json({{"type", "register"}, {"id", "p"}, {"kind", "slider"}, {"x", 0}, {"y", 0}}));
        auto ms = viewer->next_of_type("merge_sources");
        ASSERT_TRUE(ms);
        std::string sid;
        for (const auto& s : (*ms)["sources"])
            if (s["label"] == "panel") sid = s["sid"];
        ASSERT_FALSE(sid.empty());
        ASSERT_TRUE(viewer->next_of_type("register"));

        std::atomic<bool> go{true};
        std::thread sender([&] {
            for (int64_t n = 0; go; ++n)
                if (!viewer->send_json({{"type", "input"}, {"id", sid + ":p"},
                                        {"payload", {{"n", n}, {"run", run}}}}))
                    break;
        });
        // Kill while the source is still being handed events.
        std::set<int64_t> received;
        while (received.size() < 3000) {
            auto m = src->next_of_type("input", 10s);
            if (!m) break;
            received.insert((*m)["payload"]["n"].get<int64_t>());
        }
        ASSERT_GE(received.size(), 3000u);
        ASSERT_EQ(::kill(d->pid(), SIGKILL), 0);
        d->wait_exit(10);
        // Whatever else was forwarded before the kill took effect.
        while (auto m = src->next_of_type("input", 500ms)) received.insert((*m)["payload"]["n"].get<int64_t>());
        go = false;
        sender.join();
        d.reset();

        LedgerContent ledger = read_ledger(path, run);
        EXPECT_EQ(ledger.integrity, "ok");
        std::vector<int64_t> missing;
        for (int64_t n : received)
            if (!ledger.ns.count(n)) missing.push_back(n);
        EXPECT_TRUE(missing.empty()) << missing.size() << " forwarded events without a row, first n "
                                     << (missing.empty() ? -1 : missing.front());
        // Rows of earlier rounds are all still there.
        EXPECT_GE(ledger.rows, rows_so_far + received.size());
        rows_so_far = ledger.rows;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace rz
