// Helpers for the source-side hub tests: sources entered straight into the
// registry (no registration traffic), binary frames, ledger row counts.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hub_fixture.hpp"
#include "hub/ledger.hpp"

namespace rz::test {

/// A source entry under `label` with source id `sid`; connected (owning a new
/// Outbox, whose connection record is under `conn_id`) unless `online` is false.
inline std::shared_ptr<Outbox> put_source(HubFixture& fx, const std::string& label,
                                          const std::string& sid, uint64_t conn_id,
                                          double ox = 0.0, double oy = 0.0, bool online = true) {
    std::lock_guard lk(fx.sp->mu);
    State& st = fx.st();
    SourceEntry e;
    e.sid = sid;
    e.offset_x = ox;
    e.offset_y = oy;
    std::shared_ptr<Outbox> ob;
    if (online) {
        ob = new_outbox();
        e.owner_outbox = ob;
        ConnectionRecord& c = st.connections[conn_id];
        c.outbox = ob;
        c.kind = ConnKind::Source;
        c.label = label;
    }
    st.source_registry[label] = std::move(e);
    st.source_labels[sid] = label;
    return ob;
}

inline SourceEntry& entry(HubFixture& fx, const std::string& label) {
    return fx.st().source_registry.at(label);
}

inline Json j(const std::string& text) { return parse_json(text).value(); }

/// kind, name length, name, payload.
inline std::string frame(unsigned char kind, const std::string& name, const std::string& payload) {
    std::string f;
    f.push_back(static_cast<char>(kind));
    f.push_back(static_cast<char>(static_cast<unsigned char>(name.size())));
    return f + name + payload;
}

/// Every queued binary message of `ob` (texts are skipped). Drains.
inline std::vector<std::string> binaries(const std::shared_ptr<Outbox>& ob) {
    std::vector<std::string> out;
    for (auto& m : ob->drain()) {
        if (m.kind == MsgKind::Binary) out.emplace_back(m.payload());
    }
    return out;
}

/// The rows of the events table as "type|comp|payload", once the writer
/// has written what was queued.
inline std::vector<std::string> ledger_rows(Ledger& ledger) {
    std::vector<std::string> rows;
    if (!ledger.wait_idle(std::chrono::seconds(10))) return {"<writer still busy>"};
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(ledger.handle(), "SELECT type, comp, payload FROM events ORDER BY seq", -1,
                       &stmt, nullptr);
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
        std::string row;
        for (int c = 0; c < 3; ++c) {
            if (c) row += '|';
            auto* t = sqlite3_column_text(stmt, c);
            row += t ? reinterpret_cast<const char*>(t) : "<null>";
        }
        rows.push_back(row);
    }
    sqlite3_finalize(stmt);
    return rows;
}

}  // namespace rz::test
