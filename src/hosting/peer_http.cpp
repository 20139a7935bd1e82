/*
 * Speaks just enough HTTP/1.1 to another daemon to read a status or a session cookie.
 * http_exchange connects to the first reachable endpoint and writes the whole request. It then
 * reads until the header ends, the peer closes, the byte cap is reached or the deadline passes,
 * and takes the status from the text. probe_peer and login_to_peer build their requests with
 * probe_request and login_request. From the reply they take the status or the pc_session cookie.
 */
#include "hosting/peer_http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <vector>

#include "core/text_scan.hpp"
#include "server/http_types.hpp"

namespace rz {

namespace asio = boost::asio;
using asio::ip::tcp;

std::optional<PeerAddress> parse_peer_address(std::string_view url) {
    size_t sep = url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    std::string_view rest = url.substr(sep + 3);
    std::string_view authority = rest.substr(0, rest.find('/'));
    size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = parse_port(authority.substr(colon + 1));
    if (!port) return std::nullopt;
    return PeerAddress{std::string(authority.substr(0, colon)), *port};
}

std::string password_body(std::string_view password) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "password=";
    for (char ch : password) {
        auto b = static_cast<unsigned char>(ch);
        // Only unreserved characters are kept; every other byte, including each byte of a
        // multibyte character, becomes %XX in upper-case hex. Example: "a b" becomes
        // "password=a%20b".
        bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                    b == '-' || b == '.' || b == '_' || b == '~';
        if (keep) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0x0F]);
        }
    }
    return out;
}

std::string probe_request(std::string_view host) {
    std::string r = "GET / HTTP/1.1\r\nHost: ";
    r.append(host);
    r.append("\r\nConnection: close\r\n\r\n");
    return r;
}

std::string login_request(std::string_view host, std::string_view password) {
    std::string body = password_body(password);
    std::string r = "POST /__auth__ HTTP/1.1\r\nHost: ";
    r.append(host);
    r.append("\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: ");
    // Content-Length counts the encoded body, not the raw password.
    r.append(std::to_string(body.size()));
    r.append("\r\nConnection: close\r\n\r\n");
    r.append(body);
    return r;
}

std::optional<std::string> extract_session_cookie(std::string_view response) {
    static constexpr std::string_view kHeader = "set-cookie:";
    static constexpr std::string_view kName = "pc_session=";
    size_t start = 0;
    // The <= bound lets a last line without a newline be read; after it, start jumps past the end
    // to stop the loop.
    while (start <= response.size()) {
        size_t end = response.find('\n', start);
        std::string_view line = response.substr(start, end == std::string_view::npos ? end : end - start);
        start = end == std::string_view::npos ? response.size() + 1 : end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() < kHeader.size()) continue;
        bool header = true;
        for (size_t i = 0; i < kHeader.size(); ++i) {
            char c = line[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != kHeader[i]) {
                header = false;
                break;
            }
        }
        if (!header) continue;
        // The cookie name is searched anywhere in the line, and its value ends at the first ';'
        // and is then cut by until_space. Example: "Set-Cookie: pc_session=abc; Path=/" yields
        // "abc".
        size_t at = line.find(kName);
        if (at == std::string_view::npos) continue;
        std::string_view token = line.substr(at + kName.size());
        token = token.substr(0, token.find(';'));
        token = until_space(token);
        // An empty value does not end the search, so a later Set-Cookie line may still supply one.
        if (!token.empty()) return std::string(token);
    }
    return std::nullopt;
}

std::optional<uint16_t> parse_status(std::string_view text) {
    // Walk white-space separated words; the second one is the status.
    int word = 0;
    size_t i = 0;
    while (i < text.size()) {
        // utf8_next gives one code point and its byte length, so multi-byte spaces are skipped
        // whole.
        char32_t cp = 0;
        size_t len = utf8_next(text, i, cp);
        if (is_unicode_space(cp)) {
            i += len;
            continue;
        }
        size_t begin = i;
        while (i < text.size()) {
            len = utf8_next(text, i, cp);
            if (is_unicode_space(cp)) break;
            i += len;
        }
        // Example: "HTTP/1.1 401 Unauthorized" reaches its second word "401", which parse_port
        // turns into 401.
        if (++word == 2) return parse_port(text.substr(begin, i - begin));
    }
    return std::nullopt;
}

namespace {

asio::awaitable<std::optional<tcp::socket>> connect_to(const std::string& host, uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code ec;
    // A literal IP address skips the resolver; otherwise every resolved endpoint is tried in
    // order.
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) {
        endpoints.emplace_back(literal, port);
    } else {
        tcp::resolver resolver(ex);
        auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port),
                                                              asio::as_tuple(asio::use_awaitable));
        if (rec) co_return std::nullopt;
        for (const auto& r : results) endpoints.push_back(r.endpoint());
    }
    for (const auto& ep : endpoints) {
        tcp::socket sock(ex);
        // Each attempt uses a fresh socket, and the first one that connects is returned.
        auto [cec] = co_await sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
        if (!cec) co_return std::optional<tcp::socket>(std::move(sock));
    }
    co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<HttpReply>> http_exchange(std::string request, std::string host,
                                                         uint16_t port,
                                                         std::chrono::steady_clock::duration deadline) {
    using namespace asio::experimental::awaitable_operators;
    auto sock = co_await connect_to(host, port);
    if (!sock) co_return std::nullopt;
    auto [wec, written] = co_await asio::async_write(*sock, asio::buffer(request),
                                                     asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (wec) co_return std::nullopt;

    // The timer starts only after the whole request is written, so the deadline bounds the reply
    // and not the connect or write.
    asio::steady_timer timer(sock->get_executor());
    timer.expires_after(deadline);
    std::string raw;
    char buf[8192];
    while (raw.size() < kPeerReplyMaxBytes) {
        // Each read asks for no more than fits under kPeerReplyMaxBytes, so raw never grows past
        // it.
        const size_t room = std::min(sizeof buf, kPeerReplyMaxBytes - raw.size());
        // The read and the timer race, and whichever finishes first cancels the other. The timer
        // keeps running across reads, so it bounds the whole reply rather than each read.
        auto r = co_await (sock->async_read_some(asio::buffer(buf, room), asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (r.index() == 1) break;  // deadline
        auto [rec, n] = std::get<0>(r);
        // A header end may straddle two reads.
        const size_t scan_from = raw.size() < 3 ? 0 : raw.size() - 3;
        raw.append(buf, n);
        if (rec) break;  // closed by the peer or failed: keep what arrived
        if (raw.find("\r\n\r\n", scan_from) != std::string::npos ||
            raw.find("\n\n", scan_from) != std::string::npos) {
            break;  // the body is of no use here
        }
    }
    boost::system::error_code ignored;
    sock->shutdown(tcp::socket::shutdown_both, ignored);
    sock->close(ignored);

    HttpReply reply;
    reply.text = utf8_lossy(raw);
    auto status = parse_status(reply.text);
    // A reply cut off by the deadline still counts if its status line arrived; without a status
    // the exchange yields nothing.
    if (!status) co_return std::nullopt;
    reply.status = *status;
    co_return reply;
}

asio::awaitable<std::optional<uint16_t>> probe_peer(std::string host, uint16_t port) {
    auto reply = co_await http_exchange(probe_request(host), host, port);
    if (!reply) co_return std::nullopt;
    co_return reply->status;
}

asio::awaitable<std::optional<std::string>> login_to_peer(std::string host, uint16_t port,
                                                          std::string password) {
    auto reply = co_await http_exchange(login_request(host, password), host, port);
    if (!reply) co_return std::nullopt;
    // A reply without a usable pc_session cookie yields nothing, whatever its status.
    co_return extract_session_cookie(reply->text);
}

}  // namespace rz
