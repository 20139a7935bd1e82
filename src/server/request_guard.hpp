// Where a request may come from: the Host header against the listener it
// arrived on (DNS rebinding), and the Origin of a WebSocket upgrade or of a
// post against its Host (pages of other sites). And the first line's shape,
// which the parser would otherwise wait on.
#pragma once

#include <boost/beast/http/fields.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rz {

/// A Host header's value, or the authority of a URL: the host lower-cased
/// (an IPv6 literal keeps its brackets) and the port when one is written.
struct HostPort {
    std::string host;
    std::optional<uint16_t> port;
};

/// Nothing when `text` is not `host[:port]` (an empty host, a bad port, an
/// IPv6 address without brackets, blanks or control bytes).
std::optional<HostPort> parse_host_port(std::string_view text);

/// The host of an absolute URL ("https://Name.example:8443/x" → "name.example"),
/// or of "host[:port][/path]" written without a scheme.
std::optional<std::string> url_host(std::string_view url);

/// "localhost" or a loopback address literal (127.0.0.0/8, [::1]).
bool is_loopback_name(std::string_view host);

/// True when the serialised origin ("scheme://host[:port]") names the same
/// host and port as the Host header. A port left out on either side is the
/// origin scheme's default one, so "https://x.example" matches "x.example".
/// "null" and anything that is not an origin never match.
bool origin_matches_host(std::string_view origin, std::string_view host);

/// The text of the 403 that a request from a page of another origin gets.
inline constexpr std::string_view kOriginRefused = "origin not allowed";

/// False when an Origin header of the request does not name the origin of
/// its first Host header (see origin_matches_host). A request without
/// Origin (a program, a peer link, a form of an old browser) passes.
bool origin_allowed(const boost::beast::http::fields& headers);

/// What the front door makes of a request's Host headers.
enum class HostVerdict { Ok, Malformed, Refused };

/// `hosts`: the values of every Host header of the request. Two of them, or
/// none on HTTP/1.1, are malformed. On a loopback listener the Host must
/// name a loopback address, "localhost" or one of `extra_names` (lower-case
/// host names); any other listener serves every Host.
HostVerdict check_host(const std::vector<std::string_view>& hosts, unsigned version,
                       bool loopback_listener, const std::vector<std::string>& extra_names);

/// The values of every Host header, in arrival order.
std::vector<std::string_view> host_values(const boost::beast::http::fields& headers);

/// What the first line of a request tells, from the bytes received so far.
enum class RequestLine {
    Incomplete,    // no line feed yet: read on
    Complete,      // ended by CRLF: the parser judges the rest
    LacksVersion,  // "METHOD SP target SP" and too little after it for a version
    BareLineFeed,  // ended by a line feed alone
};

/// The parser waits for a CRLF that a line of the last two kinds may never
/// send, so those are refused at once.
RequestLine check_request_line(std::string_view received);

}  // namespace rz
