#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "hub/ledger.hpp"

using namespace rz;
namespace fs = std::filesystem;

namespace {

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/rz_ledger_XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path_); }
    std::string file(const std::string& name) const { return (fs::path(path_) / name).string(); }

private:
    std::string path_;
};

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
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

}  // namespace

TEST(Ledger, SchemaIsTheExactBatch) { EXPECT_EQ(std::string(kLedgerSchema).size(), 467u); }

TEST(Ledger, FreshFileGetsTablesMetaRowAndWal) {
    TempDir d;
    auto path = d.file("l.db");
    auto l = open_ledger(path);
    ASSERT_TRUE(l);
    auto tables = query(path, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
    std::vector<std::string> names;
    for (auto& r : tables) names.push_back(r[0]);
    EXPECT_EQ(names, (std::vector<std::string>{"events", "meta", "snapshots", "sqlite_sequence"}));
    EXPECT_EQ(query(path, "SELECT key, value FROM meta"),
              (std::vector<std::vector<std::string>>{{"schema_version", "1"}}));
    EXPECT_EQ(query(path, "PRAGMA journal_mode")[0][0], "wal");
}

TEST(Ledger, RowsAppendAndSurviveReopen) {
    TempDir d;
    auto path = d.file("l.db");
    {
        auto l = open_ledger(path);
        ASSERT_TRUE(l);
        append_event(*l, "input", "s0:btn", Json::parse(R"({"type":"input","id":"s0:btn","payload":{"b":1,"a":2}})"));
    }
    // Another schema_version stays as it is at the next open.
    {
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db, "UPDATE meta SET value='7'", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    auto l = open_ledger(path);
    ASSERT_TRUE(l);
    append_event(*l, "layout", "s0:p", Json::parse(R"({"type":"layout","id":"s0:p"})"));
    auto rows = query(path, "SELECT seq, type, comp, payload FROM events ORDER BY seq");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"1", "input", "s0:btn",
                                                 R"({"id":"s0:btn","payload":{"a":2,"b":1},"type":"input"})"}));
    EXPECT_EQ(rows[1][0], "2");
    EXPECT_EQ(query(path, "SELECT value FROM meta")[0][0], "7");
    auto ts = query(path, "SELECT typeof(ts), ts > 1.7e9 FROM events");
    EXPECT_EQ(ts[0], (std::vector<std::string>{"real", "1"}));
}

TEST(Ledger, OpenFailuresLeaveNoLedger) {
    TempDir d;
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
    for (std::string p : {"", ":memory:"}) {
        auto l = open_ledger(p);
        ASSERT_TRUE(l) << p;
        append_event(*l, "input", "s0:a", Json::object());
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(l->handle(), "SELECT count(*) FROM events", -1, &st, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(st, 0), 1);
        sqlite3_finalize(st);
    }
}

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
    EXPECT_EQ(query(path, "SELECT count(*) FROM events")[0][0], "0");
}
