// Base64 for the WebSocket handshake's key and accept value, written here
// for the reason given in sha1.hpp: OpenSSL's set-up would cost every idle
// connection about 20 KB more.
#pragma once

#include <string>
#include <string_view>

namespace rz {

/// Standard Base64 (RFC 4648) with padding.
std::string base64_encode(std::string_view bytes);

}  // namespace rz
