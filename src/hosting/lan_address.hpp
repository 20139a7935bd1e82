// The machine's outward IPv4 address, as the routing table sees it.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace rz {

/// The local address of a UDP socket connected (no datagram sent) to a
/// public address; nothing when there is no route or a socket call fails.
std::optional<std::string> detect_lan_address();

using LanAddressDetector = std::function<std::optional<std::string>()>;

/// Replaces the detection used by the LAN server (an empty function restores
/// detect_lan_address). Tests point it at a loopback address so that they
/// never bind an outward interface.
void set_lan_address_detector(LanAddressDetector detector);

/// The detection in force.
std::optional<std::string> lan_address();

}  // namespace rz
