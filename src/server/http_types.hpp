// One HTTP request as handlers see it, and the response they build.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_text.hpp"

namespace rz {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

struct HttpResponse;

struct HttpRequest {
    http::verb method = http::verb::get;
    std::string target;  // as received: path and query
    std::string path;    // before "?"
    std::string query;   // after "?", empty when none
    http::fields headers;
    std::string body;        // read only for routes whose handlers take it
    std::string path_param;  // the ":token" segment, percent-decoded
    bool upgradable = false; // HTTP/1.1 request asking for an upgrade

    // Set by a route's gate, before the body is read. Bytes the gate puts in
    // `body` stay in front of the body. `body_watch` is called after each
    // piece of the body with what `body` holds so far: it may take bytes out
    // (a body read only to be dropped) or end the reading with an answer,
    // after which the connection closes. `gate_state` is kept for the
    // handler.
    std::function<std::optional<HttpResponse>(std::string& body)> body_watch;
    std::shared_ptr<void> gate_state;
};

/// Called with the raw connection once a 101 has been written; `leftover`
/// holds bytes already read past the request.
using UpgradeFn = std::function<void(tcp::socket socket, std::string leftover)>;

struct HttpResponse {
    unsigned status = 200;
    http::fields headers;
    std::string body;
    /// When set, the body is this constant (embedded data) instead of `body`.
    const char* static_data = nullptr;
    size_t static_size = 0;
    UpgradeFn upgrade;
    /// Kept until the response is written or its connection ends (a body's
    /// share of a budget).
    std::shared_ptr<void> hold;

    static HttpResponse text(unsigned status, std::string body);
    static HttpResponse json(unsigned status, std::string body);
    static HttpResponse html(unsigned status, std::string_view body);

    std::string_view body_view() const {
        return static_data ? std::string_view(static_data, static_size) : std::string_view(body);
    }
};

/// Lets only pages of the daemon's own origin frame the response: every HTML
/// page carries this, so that no other site (or port) can frame the canvas.
void same_origin_framing_only(HttpResponse& r);


}  // namespace rz
