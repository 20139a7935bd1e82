// The client end of a WebSocket handshake, for links to another daemon.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace rz {

/// The handshake request for `target` (path and query) on `host` (the URL's
/// authority without user information). `key` is the Sec-WebSocket-Key. A
/// token gives a "cookie" header when it makes a valid header value.
std::string ws_handshake_request(std::string_view host, std::string_view target,
                                 std::string_view key, const std::optional<std::string>& token);

/// Whether a response accepts the upgrade: status 101, Upgrade "websocket",
/// Connection "Upgrade" (both ignoring case) and the accept value of `key`.
bool ws_handshake_accepted(unsigned status, std::string_view upgrade,
                           std::string_view connection, std::string_view accept,
                           std::string_view key);

/// Performs the client handshake on a connected socket with a fresh random
/// key. Returns the bytes read past the response (the start of the peer's
/// first frames), or nothing when the peer did not accept.
boost::asio::awaitable<std::optional<std::string>> ws_client_handshake(
    boost::asio::ip::tcp::socket& socket, std::string host, std::string target,
    std::optional<std::string> token);

}  // namespace rz
