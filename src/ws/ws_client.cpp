/*
 * Builds the client's upgrade request, sends it with a random 16-byte key, reads only the response
 * header, and checks the status, Upgrade, Connection and the accept value derived from that key.
 * Anything read past the header is returned, so the caller's frame decoder starts with it. Any
 * write, read or check failure gives nullopt.
 */
#include "ws/ws_client.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <cctype>

#include "core/base64.hpp"
#include "core/http_text.hpp"
#include "core/ws_codec.hpp"

namespace rz {

namespace asio = boost::asio;
namespace http = boost::beast::http;

using boost::beast::iequals;


std::string ws_handshake_request(std::string_view host, std::string_view target,
                                 std::string_view key, const std::optional<std::string>& token) {
    std::string req;
    req.reserve(256);
    req += "GET ";
    // An empty target becomes "/", since a request line needs a path.
    req += target.empty() ? std::string_view("/") : target;
    req += " HTTP/1.1\r\nHost: ";
    req += host;
    req += "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: ";
    req += key;
    req += "\r\n";
    if (token) {
        // The token travels as the pc_session cookie and is checked as one whole header value.
        std::string cookie = "pc_session=" + *token;
        // A token that cannot travel in a header is left out, not reported.
        if (is_valid_header_value(cookie)) {
            req += "cookie: ";
            req += cookie;
            req += "\r\n";
        }
    }
    req += "\r\n";
    return req;
}

bool ws_handshake_accepted(unsigned status, std::string_view upgrade,
                           std::string_view connection, std::string_view accept,
                           std::string_view key) {
    // Connection must be exactly "Upgrade", ignoring case; a listed value such as "keep-alive,
    // Upgrade" is not accepted here.
    return status == 101 && iequals(upgrade, "websocket") && iequals(connection, "Upgrade") &&
           accept == ws_accept_key(key);
}

asio::awaitable<std::optional<std::string>> ws_client_handshake(asio::ip::tcp::socket& socket,
                                                                std::string host,
                                                                std::string target,
                                                                std::optional<std::string> token) {
    unsigned char raw_key[16];
    ws_random_bytes(raw_key, sizeof raw_key);
    // Base64 of 16 bytes gives the 24-character key that the server hashes into its accept value.
    std::string key = base64_encode(std::string_view(reinterpret_cast<char*>(raw_key), 16));
    std::string request = ws_handshake_request(host, target, key, token);

    auto [wec, wn] =
        co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    (void)wn;
    if (wec) co_return std::nullopt;

    boost::beast::flat_buffer buffer;
    // With an empty body the parser stops after the header, and any bytes read beyond it stay in
    // buffer.
    http::response_parser<http::empty_body> parser;
    auto [rec, rn] = co_await http::async_read_header(socket, buffer, parser,
                                                      asio::as_tuple(asio::use_awaitable));
    (void)rn;
    if (rec || !parser.is_header_done()) co_return std::nullopt;
    const auto& res = parser.get();
    auto field = [&res](http::field f) {
        auto v = res[f];
        return std::string_view(v.data(), v.size());
    };
    if (!ws_handshake_accepted(res.result_int(), field(http::field::upgrade),
                               field(http::field::connection),
                               field(http::field::sec_websocket_accept), key)) {
        co_return std::nullopt;
    }
    // buffer may already hold the start of the peer's first frames, read in along with the header.
    auto rest = buffer.cdata();
    co_return std::string(static_cast<const char*>(rest.data()), rest.size());
}

}  // namespace rz
