// What the hub knows of one connection served on /ws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace rz {

struct SessionInfo {
    uint64_t conn_id = 0;
    bool is_source = false;
    std::string label;
    std::string name;
    std::string color;
    std::optional<std::string> role;

    std::string public_id() const {
        // Not `"v" + std::to_string(...)`: GCC 12 warns falsely on it at -O3.
        std::string id = std::to_string(conn_id);
        id.insert(id.begin(), 'v');
        return id;
    }
};

}  // namespace rz
