#include "hub/ledger.hpp"

#include <sqlite3.h>

#include "core/clock.hpp"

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

struct StmtCloser {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

void exec_ignoring_errors(sqlite3* db, const char* sql) {
    sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

}  // namespace

Ledger::~Ledger() { sqlite3_close_v2(db_); }

std::unique_ptr<Ledger> open_ledger(const std::string& path) {
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close_v2(db);
        return nullptr;
    }
    auto ledger = std::make_unique<Ledger>(db);
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    exec_ignoring_errors(db, "PRAGMA journal_mode = WAL");
    exec_ignoring_errors(db, "PRAGMA synchronous = NORMAL");
    if (sqlite3_exec(db, kLedgerSchema, nullptr, nullptr, nullptr) != SQLITE_OK) return nullptr;
    return ledger;
}

void append_event(Ledger& ledger, std::string_view type, std::string_view id, const Json& msg) {
    double ts = unix_seconds();
    std::string payload = to_text(msg);
    sqlite3_stmt* raw = nullptr;
    static const char kInsert[] =
        "INSERT INTO events (ts, type, comp, payload) VALUES (?1, ?2, ?3, ?4)";
    if (sqlite3_prepare_v2(ledger.handle(), kInsert, -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return;
    }
    Stmt stmt(raw);
    sqlite3_bind_double(raw, 1, ts);
    sqlite3_bind_text(raw, 2, type.data(), static_cast<int>(type.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(raw, 3, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(raw, 4, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
    sqlite3_step(raw);
}

}  // namespace rz
