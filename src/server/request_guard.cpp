/*
 * Parses Host values and URL authorities into a lower-cased host and an optional port. url_host,
 * origin_matches_host and check_host all go through parse_host_port, so they reject the same
 * malformed text. check_request_line instead works on the raw received bytes.
 */
#include "server/request_guard.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>

#include "core/text_scan.hpp"

namespace rz {

namespace {

bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Bytes a host name or address literal may hold here: visible ASCII other
// than the delimiters of a URL's authority.
bool plain_host_text(std::string_view s) {
    for (unsigned char c : s) {
        if (c <= 0x20 || c >= 0x7F) return false;
        if (c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') return false;
    }
    return true;
}

std::optional<uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return std::nullopt;
}

}  // namespace

std::optional<HostPort> parse_host_port(std::string_view text) {
    HostPort out;
    std::string_view rest;
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find(']');
        if (close == std::string_view::npos || close == 1) return std::nullopt;
        std::string_view inner = text.substr(1, close - 1);
        boost::system::error_code ec;
        boost::asio::ip::make_address_v6(std::string(inner), ec);
        if (ec) return std::nullopt;
        // The brackets stay in the host, so "[::1]:80" gives "[::1]"; is_loopback_name strips them
        // again.
        out.host = ascii_lower(text.substr(0, close + 1));
        rest = text.substr(close + 1);
    } else {
        // Without brackets the first colon ends the name, so a bare "::1" leaves an empty name and
        // is refused.
        size_t colon = text.find(':');
        std::string_view name = text.substr(0, colon);
        if (name.empty() || !plain_host_text(name)) return std::nullopt;
        out.host = ascii_lower(name);
        if (colon != std::string_view::npos) rest = text.substr(colon);
    }
    if (rest.empty()) return out;
    if (rest.front() != ':') return std::nullopt;
    std::string_view digits = rest.substr(1);
    if (!all_digits(digits)) return std::nullopt;  // also a second ':'
    if (digits.empty()) return out;                // "host:" names no port
    out.port = parse_port(digits);
    if (!out.port) return std::nullopt;
    return out;
}

std::optional<std::string> url_host(std::string_view url) {
    // --self-url is free text: "host:port" without a scheme is taken too.
    size_t sep = url.find("://");
    std::string_view authority = sep == std::string_view::npos ? url : url.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    auto hp = parse_host_port(authority);
    if (!hp) return std::nullopt;
    return std::move(hp->host);
}

bool is_loopback_name(std::string_view host) {
    std::string h = ascii_lower(host);
    if (h == "localhost" || h == "localhost.") return true;
    // The size test keeps "[]" whole, and it then fails to parse as an address.
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(h, ec);
    if (ec) return false;
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).is_loopback();
    return addr.is_loopback();
}

bool origin_matches_host(std::string_view origin, std::string_view host) {
    size_t sep = origin.find("://");
    // A zero offset refuses "://x", which has no scheme; "null" has no "://" at all.
    if (sep == std::string_view::npos || sep == 0) return false;
    std::string scheme = ascii_lower(origin.substr(0, sep));
    auto o = parse_host_port(origin.substr(sep + 3));
    auto h = parse_host_port(host);
    if (!o || !h || o->host != h->host) return false;
    std::optional<uint16_t> fallback = default_port(scheme);
    std::optional<uint16_t> op = o->port ? o->port : fallback;
    std::optional<uint16_t> hp = h->port ? h->port : fallback;
    return op == hp;
}

bool origin_allowed(const boost::beast::http::fields& headers) {
    std::optional<std::string_view> host;
    for (const auto& f : headers) {
        if (f.name() != boost::beast::http::field::host) continue;
        // Only the first Host header is compared.
        host = std::string_view(f.value().data(), f.value().size());
        break;
    }
    for (const auto& f : headers) {
        if (f.name() != boost::beast::http::field::origin) continue;
        std::string_view origin(f.value().data(), f.value().size());
        // Each Origin header must match, so one foreign Origin among several refuses the request;
        // with no Host, any Origin refuses it.
        if (!host || !origin_matches_host(origin, *host)) return false;
    }
    return true;
}

HostVerdict check_host(const std::vector<std::string_view>& hosts, unsigned version,
                       bool loopback_listener, const std::vector<std::string>& extra_names) {
    // A missing Host counts as malformed only from HTTP/1.1 (version 11) on, so an HTTP/1.0
    // request without one passes even on a loopback listener.
    if (hosts.size() > 1 || (hosts.empty() && version >= 11)) return HostVerdict::Malformed;
    if (!loopback_listener || hosts.empty()) return HostVerdict::Ok;
    auto hp = parse_host_port(hosts.front());
    if (!hp) return HostVerdict::Refused;
    if (is_loopback_name(hp->host)) return HostVerdict::Ok;
    // Hosts are lower-cased but extra_names are compared as given, so an IPv6 name must be listed
    // with brackets to match.
    for (const auto& name : extra_names)
        if (hp->host == name) return HostVerdict::Ok;
    return HostVerdict::Refused;
}

std::vector<std::string_view> host_values(const boost::beast::http::fields& headers) {
    std::vector<std::string_view> out;
    for (const auto& f : headers)
        if (f.name() == boost::beast::http::field::host)
            out.emplace_back(f.value().data(), f.value().size());
    return out;
}

RequestLine check_request_line(std::string_view received) {
    size_t lf = received.find('\n');
    if (lf == std::string_view::npos) return RequestLine::Incomplete;
    bool crlf = lf > 0 && received[lf - 1] == '\r';
    std::string_view line = received.substr(0, crlf ? lf - 1 : lf);
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // After the second space at least 8 bytes must follow, the length of "HTTP/1.1"; "GET /
    // HTTP/1" leaves 6 and is refused. A line with fewer than two spaces is not judged here.
    if (sp2 != std::string_view::npos && line.size() - sp2 - 1 < 8)  // "HTTP/x.y"
        return RequestLine::LacksVersion;
    return crlf ? RequestLine::Complete : RequestLine::BareLineFeed;
}

}  // namespace rz
