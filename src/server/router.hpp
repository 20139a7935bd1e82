// The route table of one listener: method and path to handler.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_types.hpp"
#include "hub/state.hpp"

namespace rz {

/// Largest request body a route accepts (512 MiB).
inline constexpr uint64_t kBodyLimit = 536'870'912;

/// Largest login form body (64 KiB): the login is open to everybody, so
/// what it reads before deciding stays small.
inline constexpr uint64_t kLoginBodyLimit = 65'536;

using Handler = std::function<boost::asio::awaitable<HttpResponse>(StatePtr, HttpRequest&)>;

/// Runs on the header alone, before a body is read; an answer given here is
/// sent without reading the body. It may set how the body is read (see
/// HttpRequest).
using BodyGate = std::function<std::optional<HttpResponse>(const StatePtr&, HttpRequest&)>;

struct Route {
    http::verb method;     // GET routes also answer HEAD
    std::string pattern;   // whole path; a final ":token" is one non-empty segment
    Handler handler;
    bool reads_body = false;     // the handler takes the body, of at most body_limit bytes
    bool watch_client = false;   // long-running: cancelled when the client goes away
    uint64_t body_limit = kBodyLimit;
    BodyGate before_body = nullptr;
};

/// What the router decided for one request line.
struct RouteMatch {
    const Route* route = nullptr;  // set when the handler runs
    std::string allow;             // set for 405: the row's methods
    std::string param;             // the raw ":token" segment
};

struct Router {
    StatePtr state;
    std::vector<Route> routes;
    Handler fallback;  // GET and HEAD on every other path

    RouteMatch match(http::verb method, std::string_view path) const;
};

using RouterPtr = std::shared_ptr<const Router>;

/// The daemon's routes over `sp`. Cannot fail.
RouterPtr build_router(StatePtr sp);

}  // namespace rz
