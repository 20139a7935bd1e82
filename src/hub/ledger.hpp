// The event ledger: an SQLite file to which component events are appended.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/json.hpp"

struct sqlite3;

namespace rz {

/// The schema batch run at every open (467 bytes).
extern const char kLedgerSchema[];

/// An open ledger connection; closed when destroyed. Used only by the
/// holder of the State lock.
class Ledger {
public:
    explicit Ledger(sqlite3* db) : db_(db) {}
    ~Ledger();
    Ledger(const Ledger&) = delete;
    Ledger& operator=(const Ledger&) = delete;

    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_;
};

/// Opens or creates the ledger at `path` (UTF-8, URI names accepted). Nothing
/// when the file cannot be opened or the schema cannot be applied.
std::unique_ptr<Ledger> open_ledger(const std::string& path);

/// Appends one event row; every error is swallowed.
void append_event(Ledger& ledger, std::string_view type, std::string_view id, const Json& msg);

}  // namespace rz
