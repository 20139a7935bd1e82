// The raw HTTP/1.1 exchanges of a merge join: the probe and the login
// against a peer daemon, each over a fresh TCP connection.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rz {

struct PeerAddress {
    std::string host;  // as written, IPv6 brackets included
    uint16_t port = 0;
};

struct HttpReply {
    uint16_t status = 0;
    std::string text;  // the whole response, decoded as lossy UTF-8
};

/// Host and port of the authority of a "ws://" or "wss://" URL; nothing when
/// the authority has no ":port".
std::optional<PeerAddress> parse_peer_address(std::string_view url);

/// "password=" and the password, every byte outside A-Z a-z 0-9 - . _ ~
/// written as "%" and two upper-case hex digits.
std::string password_body(std::string_view password);

std::string probe_request(std::string_view host);
std::string login_request(std::string_view host, std::string_view password);

/// The "pc_session" value of the first "set-cookie:" line (header name in
/// any case) that carries a non-empty one.
std::optional<std::string> extract_session_cookie(std::string_view response);

/// The second white-space separated word read as a status code.
std::optional<uint16_t> parse_status(std::string_view response);

/// How long a reply may take once the request is written.
inline constexpr std::chrono::seconds kPeerReadDeadline{6};
/// Most of a reply that is read: a join needs its status line and headers.
inline constexpr size_t kPeerReplyMaxBytes = 64 * 1024;

/// Connects, writes `request`, reads until the status line and headers are
/// in, kPeerReplyMaxBytes have arrived, the peer closes, a read fails or
/// `deadline` has passed since the write. Nothing when no connection or
/// write succeeded or the reply has no status.
boost::asio::awaitable<std::optional<HttpReply>> http_exchange(
    std::string request, std::string host, uint16_t port,
    std::chrono::steady_clock::duration deadline = kPeerReadDeadline);

boost::asio::awaitable<std::optional<uint16_t>> probe_peer(std::string host, uint16_t port);
boost::asio::awaitable<std::optional<std::string>> login_to_peer(std::string host, uint16_t port,
                                                                 std::string password);

}  // namespace rz
