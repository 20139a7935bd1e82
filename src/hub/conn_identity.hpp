// The identity a connection is opened with: who it is and what kind of
// connection it is. Built once before the connection joins; the hub then
// keeps what it needs of it in the connection's ConnectionRecord (state.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace rz {

enum class ConnKind : uint8_t {
    Viewer,    // a web client on /ws
    Source,    // a program on /ws?source
    PeerLink,  // this daemon's link to another one, owning a source entry
};

struct ConnIdentity {
    uint64_t conn_id = 0;
    ConnKind kind = ConnKind::Viewer;
    /// The label of the source entry it owns (sources and peer links).
    std::string label;
    /// Name and colour of its presence entry (sessions only).
    std::string name;
    std::string color;
    /// Its login session's role, if any.
    std::optional<std::string> role;

    /// It speaks as a source: a program on /ws?source, or a peer link,
    /// which stands for the other daemon's sources.
    bool is_source() const { return kind != ConnKind::Viewer; }

    std::string public_id() const {
        // Not `"v" + std::to_string(...)`: GCC 12 warns falsely on it at -O3.
        std::string id = std::to_string(conn_id);
        id.insert(id.begin(), 'v');
        return id;
    }
};

}  // namespace rz
