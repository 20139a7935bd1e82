// What the tests against the real daemon start from: a WebSocket client
// upgraded on a path of the daemon, one that has joined the canvas, and the
// binary frames sources and viewers exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon_process.hpp"
#include "ws_test_client.hpp"

namespace rz::test {

/// A client connected to 127.0.0.1:`port` and upgraded on `target` (with
/// the login session `token`, when given); null when either step failed.
/// `status` receives the upgrade's status code; `rcvbuf` > 0 shrinks the
/// client's receive buffer.
inline std::unique_ptr<WsTestClient> open_ws(uint16_t port, const std::string& target,
                                             const std::optional<std::string>& token = std::nullopt,
                                             int* status = nullptr, int rcvbuf = 0) {
    auto c = std::make_unique<WsTestClient>();
    if (!c->connect(port, rcvbuf) || !c->handshake(port, target, token, status)) return nullptr;
    return c;
}

/// open_ws, then the welcome and the presence list read, each within
/// `wait`: a viewer (or a source) that is on the canvas. Null otherwise.
inline std::unique_ptr<WsTestClient> join(uint16_t port, const std::string& target,
                                          const std::optional<std::string>& token = std::nullopt,
                                          int* status = nullptr, int rcvbuf = 0,
                                          std::chrono::milliseconds wait = 5000ms) {
    auto c = open_ws(port, target, token, status, rcvbuf);
    if (!c || !c->next_of_type("welcome", wait) || !c->next_of_type("presence", wait)) return nullptr;
    return c;
}

inline std::unique_ptr<WsTestClient> join(const DaemonProcess& d, const std::string& target,
                                          const std::optional<std::string>& token = std::nullopt,
                                          int* status = nullptr) {
    return join(d.port(), target, token, status);
}

/// The "merge_sources" entry of `label`, once one arrives at `v` whose status
/// is `status` (any status when empty), within `timeout`; nothing otherwise.
inline std::optional<Json> wait_merge_entry(WsTestClient& v, const std::string& label,
                                            const std::string& status = "",
                                            std::chrono::milliseconds timeout = 10000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto m = v.next_of_type("merge_sources", left);
        if (!m) return std::nullopt;
        for (const auto& e : (*m)["sources"])
            if (e.value("label", "") == label && (status.empty() || e.value("status", "") == status)) return e;
    }
    return std::nullopt;
}

/// A binary message: its kind, the length of its name, the name, the payload.
inline std::string binary_frame(uint8_t kind, std::string_view name, std::string_view payload) {
    std::string f;
    f.push_back(static_cast<char>(kind));
    f.push_back(static_cast<char>(static_cast<unsigned char>(name.size())));
    f.append(name);
    f.append(payload);
    return f;
}

}  // namespace rz::test
