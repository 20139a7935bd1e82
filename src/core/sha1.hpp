// SHA-1 (RFC 3174), for the WebSocket accept value only: not for anything
// that needs a collision-resistant hash.
//
// Written here rather than taken from OpenSSL: OpenSSL sets itself up on its
// first use (about 2 MB, on the first handshake), which took the resident
// memory per idle connection with 100 viewers from about 16 KB to 35 KB.
#pragma once

#include <array>
#include <string_view>

namespace rz {

/// The 20-byte digest of `bytes`.
std::array<unsigned char, 20> sha1(std::string_view bytes);

}  // namespace rz
