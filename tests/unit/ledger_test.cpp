/*
 * Tests the ledger, which opens a SQLite file with open_ledger, applies kLedgerSchema, and hands
 * rows from append_event or enqueue to a writer that runs apart from the caller. The tests watch
 * that writer through wait_idle, dropped and read-only queries on their own connections. TempDir
 * gives each test a scratch directory. LockHolder takes the write lock from a second connection to
 * stand for another process. StderrCapture points descriptor 2 at a file so the logged drop counts
 * can be read back.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "hub/ledger.hpp"

using namespace rz;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Scratch directory made unique by mkdtemp; the destructor deletes it with everything inside, so
// files never outlive the test.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the XXXXXX in place, so the template must be a writable array rather
        // than a string literal.
        char tmpl[] = "/tmp/rz_ledger_XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path_); }
    std::string file(const std::string& name) const { return (fs::path(path_) / name).string(); }

private:
    std::string path_;
};

// Opens the file read-only on a fresh connection, so it sees only what the ledger has committed.
// Every column comes back as text and a NULL as "<null>". If preparing the SQL fails, the result
// is simply empty.
std::vector<std::vector<std::string>> query(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                auto t = sqlite3_column_text(st, i);
                row.emplace_back(t ? reinterpret_cast<const char*>(t) : "<null>");
            }
            rows.push_back(row);
        }
    }
    // Finalizing a null statement is a no-op in SQLite, so this also covers a failed prepare.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

// A second connection to the file that holds its write lock, as another
// process would, until released.
class LockHolder {
public:
    // begin is the statement that takes the lock, e.g. "BEGIN IMMEDIATE". ok_ records whether it
    // succeeded, and the other members check it.
    LockHolder(const std::string& path, const char* begin) {
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
        ok_ = sqlite3_exec(db_, begin, nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~LockHolder() {
        release();
        sqlite3_close(db_);
    }
    bool ok() const { return ok_; }
    // What this connection sees of the events table: nothing that another
    // connection wrote after the lock was taken.
    int rows() {
        sqlite3_stmt* st = nullptr;
        // Stays -1 when the count cannot be read, which no test expects.
        int n = -1;
        if (sqlite3_prepare_v2(db_, "SELECT count(*) FROM events", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
        return n;
    }
    // The lock is held by the open transaction, so ROLLBACK frees it. Clearing ok_ makes a second
    // call, such as the one from the destructor after an explicit release, do nothing.
    void release() {
        if (ok_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        ok_ = false;
    }

private:
    sqlite3* db_ = nullptr;
    bool ok_ = false;
};

// What the process writes to its standard error meanwhile, in a file.
class StderrCapture {
public:
    explicit StderrCapture(std::string path) : path_(std::move(path)) {
        // Flushes first so output buffered before the redirect still goes to the real stderr.
        std::fflush(stderr);
        // Keeps a duplicate of the original descriptor 2 so the destructor can put it back with
        // dup2.
        saved_ = ::dup(2);
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
    }
    // Rereads the whole file on each call. Flushing first puts this process's buffered stderr into
    // the file before it is read.
    std::vector<std::string> lines() const {
        std::fflush(stderr);
        std::ifstream in(path_);
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }

private:
    std::string path_;
    int saved_ = -1;
};

// Wall-clock seconds since the epoch, the same scale the tests expect in the ts column.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Files written by earlier runs hold these statements as they were: the
// batch is compared byte for byte, and a fresh file keeps its CREATE
// statements as written.
TEST(Ledger, SchemaIsTheExactBatch) {
    const std::string create_meta = "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT)";
    const std::string create_snapshots =
        "CREATE TABLE snapshots (\n"
        "           seq INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "           ts REAL NOT NULL, state TEXT NOT NULL)";
    const std::string create_events =
        "CREATE TABLE events (\n"
        "           seq INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "           ts REAL NOT NULL, type TEXT NOT NULL, comp TEXT, payload TEXT)";
    const std::string batch =
        "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT);\n"
        "         CREATE TABLE IF NOT EXISTS snapshots (\n"
        "           seq INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "           ts REAL NOT NULL, state TEXT NOT NULL);\n"
        "         CREATE TABLE IF NOT EXISTS events (\n"
        "           seq INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "           ts REAL NOT NULL, type TEXT NOT NULL, comp TEXT, payload TEXT);\n"
        "         INSERT OR IGNORE INTO meta (key, value) VALUES ('schema_version', '1');";
    EXPECT_EQ(std::string(kLedgerSchema).size(), 467u);
    EXPECT_EQ(std::string(kLedgerSchema), batch);

    TempDir d;
    auto path = d.file("l.db");
    ASSERT_TRUE(open_ledger(path));
    // SQLite keeps each CREATE statement as written but without IF NOT EXISTS and the semicolon,
    // which is why the expected text is the batch's statements trimmed that way. sqlite_sequence
    // is left out because SQLite adds it itself for AUTOINCREMENT tables.
    EXPECT_EQ(query(path, "SELECT name, sql FROM sqlite_master WHERE type='table' AND name<>'sqlite_sequence' "
                          "ORDER BY name"),
              (std::vector<std::vector<std::string>>{
                  {"events", create_events}, {"meta", create_meta}, {"snapshots", create_snapshots}}));
}

TEST(Ledger, FreshFileGetsTablesMetaRowAndWal) {
    TempDir d;
    auto path = d.file("l.db");
    auto l = open_ledger(path);
    ASSERT_TRUE(l);
    auto tables = query(path, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
    std::vector<std::string> names;
    for (auto& r : tables) names.push_back(r[0]);
    // sqlite_sequence appears because both AUTOINCREMENT tables create it on first use.
    EXPECT_EQ(names, (std::vector<std::string>{"events", "meta", "snapshots", "sqlite_sequence"}));
    EXPECT_EQ(query(path, "SELECT key, value FROM meta"),
              (std::vector<std::vector<std::string>>{{"schema_version", "1"}}));
    // WAL mode is recorded in the file, so the separate read-only connection reports it too.
    EXPECT_EQ(query(path, "PRAGMA journal_mode")[0][0], "wal");
}

TEST(Ledger, RowsAppendAndSurviveReopen) {
    TempDir d;
    auto path = d.file("l.db");
    {
        auto l = open_ledger(path);
        ASSERT_TRUE(l);
        // No wait_idle here: the ledger going out of scope must still write this row.
        append_event(*l, "input", "s0:btn", Json::parse(R"({"type":"input","id":"s0:btn","payload":{"b":1,"a":2}})"));
    }
    // Another schema_version stays as it is at the next open.
    {
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        // Rewrites schema_version behind the ledger's back. The batch's INSERT OR IGNORE leaves an
        // existing key alone, so the value 7 must survive the reopen.
        sqlite3_exec(db, "UPDATE meta SET value='7'", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    auto l = open_ledger(path);
    ASSERT_TRUE(l);
    append_event(*l, "layout", "s0:p", Json::parse(R"({"type":"layout","id":"s0:p"})"));
    ASSERT_TRUE(l->wait_idle(10s));
    auto rows = query(path, "SELECT seq, type, comp, payload FROM events ORDER BY seq");
    ASSERT_EQ(rows.size(), 2u);
    // The payload is stored with its object keys sorted at every depth: the input's "b" before "a"
    // comes back as "a", then "b", and "id", "payload" and "type" are alphabetical.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"1", "input", "s0:btn",
                                                 R"({"id":"s0:btn","payload":{"a":2,"b":1},"type":"input"})"}));
    EXPECT_EQ(rows[1][0], "2");
    EXPECT_EQ(query(path, "SELECT value FROM meta")[0][0], "7");
    // ts is a REAL of epoch seconds; a value above 1.7e9 rules out milliseconds or an integer
    // count.
    auto ts = query(path, "SELECT typeof(ts), ts > 1.7e9 FROM events");
    EXPECT_EQ(ts[0], (std::vector<std::string>{"real", "1"}));
}

TEST(Ledger, OpenFailuresLeaveNoLedger) {
    TempDir d;
    // Each open below is expected to fail and return an empty result: a missing parent directory,
    // a directory, a text file and a read-only URI.
    EXPECT_FALSE(open_ledger(d.file("missing/dir/l.db")));
    fs::create_directory(d.file("adir"));
    EXPECT_FALSE(open_ledger(d.file("adir")));
    {
        FILE* f = fopen(d.file("junk.db").c_str(), "w");
        fputs("this is not a database, not at all, just text that is long enough", f);
        fclose(f);
    }
    EXPECT_FALSE(open_ledger(d.file("junk.db")));
    // A read-only URI cannot take the schema batch.
    auto path = d.file("ro.db");
    ASSERT_TRUE(open_ledger(path));
    EXPECT_FALSE(open_ledger("file:" + path + "?mode=ro"));
}

TEST(Ledger, MemoryAndTemporaryDatabases) {
    // An empty path and ":memory:" give SQLite databases with no shared file, so query cannot
    // reach them. The count is read through the ledger's own handle instead.
    for (std::string p : {"", ":memory:"}) {
        auto l = open_ledger(p);
        ASSERT_TRUE(l) << p;
        append_event(*l, "input", "s0:a", Json::object());
        ASSERT_TRUE(l->wait_idle(10s));
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(l->handle(), "SELECT count(*) FROM events", -1, &st, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(st, 0), 1);
        sqlite3_finalize(st);
    }
}

// The batch uses CREATE TABLE IF NOT EXISTS, so an existing events table with other columns is
// kept and the open succeeds. Each insert into it then fails.
TEST(Ledger, ForeignEventsTableOpensButInsertsFailSilently) {
    TempDir d;
    auto path = d.file("l.db");
    {
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db, "CREATE TABLE events (x INTEGER)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    auto l = open_ledger(path);
    ASSERT_TRUE(l);
    append_event(*l, "input", "s0:a", Json::object());
    // wait_idle still returns true: the failed row is discarded instead of being retried.
    ASSERT_TRUE(l->wait_idle(10s));
    EXPECT_EQ(query(path, "SELECT count(*) FROM events")[0][0], "0");
    // The failure costs that row only: the writer goes on with the next ones.
    append_event(*l, "input", "s0:b", Json::object());
    EXPECT_TRUE(l->wait_idle(10s));
}

TEST(Ledger, RowsKeepTheirOrderAndColumns) {
    TempDir d;
    auto path = d.file("l.db");
    auto l = open_ledger(path);
    ASSERT_TRUE(l);
    // 3000 rows spread over 7 component ids with alternating types. Each must land at seq i+1 with
    // its nested keys sorted and the non-ASCII text and newline kept intact.
    const int n = 3000;
    for (int i = 0; i < n; ++i) {
        std::string id = "s" + std::to_string(i % 7) + ":p";
        append_event(*l, i % 2 ? "input" : "layout", id,
                     Json{{"type", "x"}, {"id", id}, {"payload", {{"n", i}, {"deep", {{"b", 1}, {"a", "é\n"}}}}}});
    }
    ASSERT_TRUE(l->wait_idle(30s));
    auto rows = query(path, "SELECT seq, type, comp, payload FROM events ORDER BY seq");
    ASSERT_EQ(rows.size(), size_t(n));
    for (int i = 0; i < n; ++i) {
        std::string id = "s" + std::to_string(i % 7) + ":p";
        EXPECT_EQ(rows[i], (std::vector<std::string>{
                               std::to_string(i + 1), i % 2 ? "input" : "layout", id,
                               R"({"id":")" + id + R"(","payload":{"deep":{"a":"é\n","b":1},"n":)" +
                                   std::to_string(i) + R"(},"type":"x"})"}))
            << i;
    }
    // 3000 rows stay far below the default bound of 100000, so nothing is dropped.
    EXPECT_EQ(l->dropped(), 0u);
}

// Another process holds the write lock: appending does not wait for it, the
// rows stay queued, and they land in order once the lock is free. Their "ts"
// is the time of the append, not of the write.
TEST(Ledger, LockedFileDoesNotHoldTheCallerAndRowsLandAfterwards) {
    // Both lock modes are checked, since each keeps the ledger's connection from writing.
    for (const char* begin : {"BEGIN IMMEDIATE", "BEGIN EXCLUSIVE"}) {
        SCOPED_TRACE(begin);
        TempDir d;
        auto path = d.file("l.db");
        auto l = open_ledger(path);
        ASSERT_TRUE(l);
        LockHolder holder(path, begin);
        ASSERT_TRUE(holder.ok());

        const int n = 200;
        double first = now_seconds();
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) append_event(*l, "input", "s0:p", Json{{"n", i}});
        auto spent = std::chrono::steady_clock::now() - t0;
        double last = now_seconds();
        // The old insert waited up to 5 s per row on a locked file.
        EXPECT_LT(spent, 1s);

        // The writer keeps trying across several of its waits.
        EXPECT_FALSE(l->wait_idle(600ms));
        // The holder's own view shows that nothing reached the table while it held the lock.
        EXPECT_EQ(holder.rows(), 0);
        double released = now_seconds();
        holder.release();
        ASSERT_TRUE(l->wait_idle(20s));

        auto rows = query(path, "SELECT seq, payload, ts FROM events ORDER BY seq");
        ASSERT_EQ(rows.size(), size_t(n));
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(rows[i][0], std::to_string(i + 1));
            EXPECT_EQ(rows[i][1], R"({"n":)" + std::to_string(i) + "}");
            double ts = std::stod(rows[i][2]);
            EXPECT_GE(ts, first - 0.001) << i;
            EXPECT_LE(ts, last + 0.001) << i;
            // Every timestamp is earlier than the release, so it was taken when the row was
            // queued.
            EXPECT_LT(ts, released) << i;
        }
        EXPECT_EQ(l->dropped(), 0u);
    }
}

// While the file is locked the queue fills; past its bound rows are dropped
// and counted, and what was queued is written once the lock is free.
TEST(Ledger, QueueBoundDropsAndCounts) {
    TempDir d;
    auto path = d.file("l.db");
    auto l = open_ledger(path);
    ASSERT_TRUE(l);
    LockHolder holder(path, "BEGIN IMMEDIATE");
    ASSERT_TRUE(holder.ok());
    StderrCapture err(d.file("stderr"));
    const size_t bound = LedgerLimits{}.rows;
    ASSERT_EQ(bound, 100'000u);
    size_t accepted = 0;
    // 100025 attempts against a bound of 100000 while nothing can be written: exactly 25 are
    // refused.
    for (size_t i = 0; i < bound + 25; ++i)
        accepted += l->enqueue(LedgerRow{1.5, "input", "s0:p", std::to_string(i)}) ? 1 : 0;
    EXPECT_EQ(accepted, bound);
    EXPECT_EQ(l->dropped(), 25u);

    // The count is logged at once, then at most once a second while it grows.
    const std::string first = "[korveld] ledger: 25 rows dropped (write queue full or file locked)";
    const std::string second = "[korveld] ledger: 30 rows dropped (write queue full or file locked)";
    // Polls the captured stderr every 20 ms for up to 10 s until it holds n lines.
    auto until = [&](size_t n) {
        for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
            if (err.lines().size() >= n) return;
            std::this_thread::sleep_for(20ms);
        }
    };
    until(1);
    EXPECT_EQ(err.lines(), std::vector<std::string>{first});
    auto logged = std::chrono::steady_clock::now();
    // Five more refusals raise the count from 25 to 30, which is the second line's number.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(l->enqueue(LedgerRow{1.5, "input", "s0:p", "x"}));
    until(2);
    // The second line must come roughly a second after the first, allowing 100 ms of slack.
    EXPECT_GE(std::chrono::steady_clock::now() - logged, 900ms);
    EXPECT_EQ(err.lines(), (std::vector<std::string>{first, second}));
    // No growth, no line.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(err.lines().size(), 2u);
    holder.release();
    ASSERT_TRUE(l->wait_idle(120s));
    auto rows = query(path, "SELECT count(*), min(seq), max(seq), min(CAST(payload AS INTEGER)), "
                            "max(CAST(payload AS INTEGER)), sum(seq - 1 != CAST(payload AS INTEGER)) FROM events");
    // Every queued row is written once the lock goes. The last column counts rows whose payload is
    // not seq-1, and it must be 0, so the order was kept.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"100000", "1", "100000", "0", "99999", "0"}));
    // Room again once written.
    EXPECT_TRUE(l->enqueue(LedgerRow{1.5, "input", "s0:p", "again"}));
    // Still 30: the final enqueue was accepted, so the count did not grow.
    EXPECT_EQ(l->dropped(), 30u);
}

TEST(Ledger, QueueBoundOnBytes) {
    TempDir d;
    auto path = d.file("l.db");
    // The bytes counted per row are type, comp and payload lengths together: a 600-byte payload
    // with "t" and "c" counts 602. The trace runs 602 accepted, 1204 over 1000 refused, 904
    // accepted, 1003 refused.
    auto l = open_ledger(path, LedgerLimits{100, 1000});
    ASSERT_TRUE(l);
    LockHolder holder(path, "BEGIN IMMEDIATE");
    ASSERT_TRUE(holder.ok());
    auto row = [](char c, size_t payload) { return LedgerRow{1.0, "t", "c", std::string(payload, c)}; };
    EXPECT_TRUE(l->enqueue(row('a', 600)));   // 602 bytes
    EXPECT_FALSE(l->enqueue(row('b', 600)));  // would make 1204
    EXPECT_TRUE(l->enqueue(row('c', 300)));   // 904
    EXPECT_FALSE(l->enqueue(row('d', 97)));   // 1003
    EXPECT_EQ(l->dropped(), 2u);
    holder.release();
    ASSERT_TRUE(l->wait_idle(10s));
    // A row alone in the queue is taken whatever its size.
    EXPECT_TRUE(l->enqueue(row('e', 5000)));
    ASSERT_TRUE(l->wait_idle(10s));
    auto rows = query(path, "SELECT substr(payload, 1, 1), length(payload) FROM events ORDER BY seq");
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"a", "600"}, {"c", "300"}, {"e", "5000"}}));
}

// Closing the ledger writes what is still queued, waiting for a lock that
// is released meanwhile; a lock that stays is given up on after a while.
TEST(Ledger, ShutdownFlushesTheQueue) {
    TempDir d;
    auto path = d.file("l.db");
    {
        auto l = open_ledger(path);
        ASSERT_TRUE(l);
        // No wait: dropping the ledger at the end of this block must write all 2000 rows.
        for (int i = 0; i < 2000; ++i) append_event(*l, "input", "s0:p", Json{{"n", i}});
    }
    EXPECT_EQ(query(path, "SELECT count(*), max(seq) FROM events")[0], (std::vector<std::string>{"2000", "2000"}));

    {
        auto l = open_ledger(path);
        ASSERT_TRUE(l);
        LockHolder holder(path, "BEGIN IMMEDIATE");
        ASSERT_TRUE(holder.ok());
        for (int i = 0; i < 10; ++i) append_event(*l, "input", "s0:p", Json{{"n", i}});
        std::thread releaser([&] {
            std::this_thread::sleep_for(700ms);
            holder.release();
        });
        // Destroying the ledger waits for the queued rows. The thread frees the lock after 700 ms,
        // during that wait, so all ten land.
        l.reset();
        // Joined before holder leaves the scope, since the thread still refers to it.
        releaser.join();
    }
    EXPECT_EQ(query(path, "SELECT count(*) FROM events")[0][0], "2010");

    auto l = open_ledger(path);
    ASSERT_TRUE(l);
    LockHolder forever(path, "BEGIN IMMEDIATE");
    ASSERT_TRUE(forever.ok());
    append_event(*l, "input", "s0:p", Json::object());
    auto t0 = std::chrono::steady_clock::now();
    // The lock is never freed: destruction must return within a bounded time, and the row it gave
    // up on is missing from the count of 2010.
    l.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    forever.release();
    EXPECT_EQ(query(path, "SELECT count(*) FROM events")[0][0], "2010");
}
