// The event ledger: an SQLite file to which component events are appended.
// Rows go through an in-order queue to one writer thread, so that the hub
// never waits for the file, not even while another process holds its lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/json.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace rz {

/// The schema batch run at every open (467 bytes).
extern const char kLedgerSchema[];

/// One row of the events table, as it will be inserted.
struct LedgerRow {
    double ts = 0.0;
    std::string type;
    std::string comp;
    std::string payload;
};

/// How much the writer's queue may hold. A row past either bound is dropped
/// and counted; a row alone in the queue is always taken.
struct LedgerLimits {
    size_t rows = 100'000;
    size_t bytes = size_t{256} << 20;
};

/// An open ledger connection and its writer thread. Destroying it writes
/// what is queued (rows locked out for 5 s after that are dropped), then
/// closes the connection.
class Ledger {
public:
    Ledger(sqlite3* db, LedgerLimits limits);
    ~Ledger();
    Ledger(const Ledger&) = delete;
    Ledger& operator=(const Ledger&) = delete;

    /// Queues a row for the writer and returns at once; false when the row
    /// was dropped because the queue is full.
    bool enqueue(LedgerRow row);

    /// Waits up to `limit` until every row queued so far has been written
    /// (or has failed); true when that happened.
    bool wait_idle(std::chrono::milliseconds limit);

    /// Rows dropped so far because the queue was full.
    uint64_t dropped() const { return dropped_.load(); }

    /// The connection. The writer uses it: read through it only after
    /// wait_idle returned true and before the next enqueue.
    sqlite3* handle() const { return db_; }

private:
    void run();
    void write_batch(std::deque<LedgerRow>& batch);
    // Rows [from, to) in one transaction; false when it did not commit.
    bool write_together(const std::deque<LedgerRow>& batch, size_t from, size_t to);
    // The insert is prepared once; a failed prepare is tried again later.
    bool prepare_insert();
    int step_insert(const LedgerRow& row);
    // Inserts one row; retries while the file is locked. False when the row
    // could not be written and was given up.
    bool write_row(const LedgerRow& row);
    void report_drops(bool final);

    sqlite3* db_;
    sqlite3_stmt* insert_ = nullptr;
    const LedgerLimits limits_;

    std::mutex mu_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<LedgerRow> queue_;
    size_t queued_bytes_ = 0;     // queue_ and the batch in the writer's hands
    size_t in_flight_rows_ = 0;   // rows of that batch
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> dropped_{0};

    // The writer's own.
    uint64_t reported_ = 0;
    std::chrono::steady_clock::time_point last_report_{};
    std::chrono::steady_clock::time_point give_up_at_{};
    bool giving_up_ = false;

    std::thread writer_;
};

/// Opens or creates the ledger at `path` (UTF-8, URI names accepted) and
/// starts its writer. Nothing when the file cannot be opened or the schema
/// cannot be applied.
std::unique_ptr<Ledger> open_ledger(const std::string& path, LedgerLimits limits = {});

/// Queues one event row stamped with the time of this call; never waits for
/// the file, and every error is swallowed.
void append_event(Ledger& ledger, std::string_view type, std::string_view id, const Json& msg);

}  // namespace rz
