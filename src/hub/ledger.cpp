#include "hub/ledger.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "core/clock.hpp"
#include "core/log.hpp"

namespace rz {

const char kLedgerSchema[] =
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT);\n"
    "         CREATE TABLE IF NOT EXISTS snapshots (\n"
    "           seq INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "           ts REAL NOT NULL, state TEXT NOT NULL);\n"
    "         CREATE TABLE IF NOT EXISTS events (\n"
    "           seq INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "           ts REAL NOT NULL, type TEXT NOT NULL, comp TEXT, payload TEXT);\n"
    "         INSERT OR IGNORE INTO meta (key, value) VALUES ('schema_version', '1');";

namespace {

constexpr char kInsert[] = "INSERT INTO events (ts, type, comp, payload) VALUES (?1, ?2, ?3, ?4)";

// How long the opening statements wait for a locked file.
constexpr int kOpenBusyMs = 5000;
// How long one try of the writer waits for a locked file before it looks
// at its queue and its reports again; it then tries the same row anew.
constexpr int kWriteBusyMs = 100;
// At shutdown, how long the writer keeps trying a file that stays locked.
constexpr auto kGiveUpAfter = std::chrono::seconds(5);
constexpr auto kReportEvery = std::chrono::seconds(1);
// Rows that were queued together are committed together, up to this many:
// one commit per row would cap the writer far below what the hub handles.
constexpr size_t kRowsPerCommit = 1000;

struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

void exec_ignoring_errors(sqlite3* db, const char* sql) {
    sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

bool locked_out(int rc) {
    int primary = rc & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

size_t row_bytes(const LedgerRow& r) { return r.type.size() + r.comp.size() + r.payload.size(); }

// Every panel event lands in the file: one that does not exist yet is
// made the user's alone before SQLite opens it (SQLite gives its journal
// and write-ahead files the mode of the database). A file that exists keeps
// its mode. A URI or an in-memory database is left to SQLite.
void create_private(const std::string& path) {
    if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) return;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

}  // namespace

Ledger::Ledger(sqlite3* db, LedgerLimits limits) : db_(db), limits_(limits) {
    writer_ = std::thread([this] { run(); });
}

Ledger::~Ledger() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
    sqlite3_finalize(insert_);
    sqlite3_close_v2(db_);
}

bool Ledger::enqueue(LedgerRow row) {
    size_t bytes = row_bytes(row);
    {
        std::lock_guard lk(mu_);
        size_t rows = queue_.size() + in_flight_rows_;
        if (rows >= limits_.rows || (rows > 0 && queued_bytes_ + bytes > limits_.bytes)) {
            dropped_.fetch_add(1);
            return false;
        }
        queued_bytes_ += bytes;
        queue_.push_back(std::move(row));
    }
    wake_.notify_one();
    return true;
}

bool Ledger::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return idle_.wait_for(lk, limit, [this] { return queue_.empty() && in_flight_rows_ == 0; });
}

void Ledger::run() {
    std::unique_lock lk(mu_);
    for (;;) {
        // Wakes at least once a second, so that drops are reported while the
        // queue stays full.
        wake_.wait_for(lk, kReportEvery, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) {
            if (stopping_) break;
            lk.unlock();
            report_drops(false);
            lk.lock();
            continue;
        }
        std::deque<LedgerRow> batch;
        batch.swap(queue_);
        in_flight_rows_ = batch.size();
        size_t batch_bytes = 0;
        for (const auto& r : batch) batch_bytes += row_bytes(r);
        lk.unlock();
        write_batch(batch);
        batch.clear();
        report_drops(false);
        lk.lock();
        in_flight_rows_ = 0;
        queued_bytes_ -= batch_bytes;
        if (queue_.empty()) idle_.notify_all();
    }
    lk.unlock();
    report_drops(true);
}

void Ledger::write_batch(std::deque<LedgerRow>& batch) {
    size_t i = 0;
    while (i < batch.size()) {
        size_t end = std::min(batch.size(), i + kRowsPerCommit);
        if (end - i == 1 || giving_up_ || !write_together(batch, i, end)) {
            // One row, or a transaction that did not go through as a whole:
            // the rows go one by one, each retried while the file is locked.
            for (size_t k = i; k < end; ++k) {
                if (giving_up_) {
                    dropped_.fetch_add(1);
                } else if (!write_row(batch[k]) && giving_up_) {
                    dropped_.fetch_add(1);
                }
            }
        }
        i = end;
    }
}

bool Ledger::write_together(const std::deque<LedgerRow>& batch, size_t from, size_t to) {
    if (!prepare_insert() || sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return false;
    for (size_t k = from; k < to; ++k) {
        int rc = step_insert(batch[k]);
        if (rc == SQLITE_DONE) continue;
        // A row that fails on its own (a foreign table) is lost alone, as it
        // would be by itself; anything that ends the transaction sends the
        // rows back to be written one by one.
        if (locked_out(rc) || sqlite3_get_autocommit(db_)) {
            exec_ignoring_errors(db_, "ROLLBACK");
            return false;
        }
    }
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    exec_ignoring_errors(db_, "ROLLBACK");
    return false;
}

bool Ledger::prepare_insert() {
    if (insert_) return true;
    if (sqlite3_prepare_v2(db_, kInsert, -1, &insert_, nullptr) == SQLITE_OK) return true;
    sqlite3_finalize(insert_);
    insert_ = nullptr;
    return false;
}

int Ledger::step_insert(const LedgerRow& row) {
    // The row outlives the step, and the bindings are cleared after it.
    sqlite3_bind_double(insert_, 1, row.ts);
    sqlite3_bind_text(insert_, 2, row.type.data(), static_cast<int>(row.type.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert_, 3, row.comp.data(), static_cast<int>(row.comp.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert_, 4, row.payload.data(), static_cast<int>(row.payload.size()), SQLITE_STATIC);
    int rc = sqlite3_step(insert_);
    sqlite3_reset(insert_);
    sqlite3_clear_bindings(insert_);
    return rc;
}

bool Ledger::write_row(const LedgerRow& row) {
    for (;;) {
        int rc = prepare_insert() ? SQLITE_OK : sqlite3_extended_errcode(db_);
        if (insert_) {
            rc = step_insert(row);
            if (rc == SQLITE_DONE) return true;
        }
        // Any other failure (a full disk, a foreign table) loses this row
        // only; the next one tries again.
        if (!locked_out(rc)) return false;
        // Another connection holds the write lock: the same row waits, and
        // every row after it, so that their order stays.
        report_drops(false);
        if (stopping_) {
            auto now = std::chrono::steady_clock::now();
            if (give_up_at_ == std::chrono::steady_clock::time_point{}) give_up_at_ = now + kGiveUpAfter;
            if (now >= give_up_at_) {
                giving_up_ = true;
                return false;
            }
        }
    }
}

void Ledger::report_drops(bool final) {
    uint64_t n = dropped_.load();
    if (n == reported_) return;
    auto now = std::chrono::steady_clock::now();
    if (!final && now - last_report_ < kReportEvery) return;
    reported_ = n;
    last_report_ = now;
    log_line("ledger: " + std::to_string(n) + " rows dropped (write queue full or file locked)");
}

std::unique_ptr<Ledger> open_ledger(const std::string& path, LedgerLimits limits) {
    create_private(path);
    sqlite3* raw = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    std::unique_ptr<sqlite3, DbCloser> db(raw);
    if (rc != SQLITE_OK) return nullptr;
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, kOpenBusyMs);
    exec_ignoring_errors(raw, "PRAGMA journal_mode = WAL");
    exec_ignoring_errors(raw, "PRAGMA synchronous = NORMAL");
    if (sqlite3_exec(raw, kLedgerSchema, nullptr, nullptr, nullptr) != SQLITE_OK) return nullptr;
    sqlite3_busy_timeout(raw, kWriteBusyMs);
    // From here on the connection belongs to the writer thread.
    return std::make_unique<Ledger>(db.release(), limits);
}

void append_event(Ledger& ledger, std::string_view type, std::string_view id, const Json& msg) {
    ledger.enqueue(LedgerRow{unix_seconds(), std::string(type), std::string(id), to_text(msg)});
}

}  // namespace rz
