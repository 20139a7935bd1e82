#include "server/router.hpp"

#include "server/file_transfer.hpp"
#include "server/auth.hpp"
#include "server/endpoints.hpp"
#include "server/request_guard.hpp"
#include "server/static_files.hpp"
#include "server/ws_upgrade.hpp"

namespace rz {

namespace {

template <HttpResponse (*F)(StatePtr, HttpRequest&)>
boost::asio::awaitable<HttpResponse> plain(StatePtr sp, HttpRequest& req) {
    co_return F(std::move(sp), req);
}

// The path parameter when `path` fits `pattern`; "" for a fixed pattern that
// matches; nothing otherwise.
std::optional<std::string_view> fit(std::string_view pattern, std::string_view path) {
    constexpr std::string_view kParam = ":token";
    if (pattern.size() >= kParam.size() &&
        pattern.substr(pattern.size() - kParam.size()) == kParam) {
        std::string_view prefix = pattern.substr(0, pattern.size() - kParam.size());
        if (path.substr(0, prefix.size()) != prefix) return std::nullopt;
        std::string_view seg = path.substr(prefix.size());
        if (seg.empty() || seg.find('/') != std::string_view::npos) return std::nullopt;
        return seg;
    }
    if (pattern != path) return std::nullopt;
    return std::string_view();
}

// Posts act with the viewer's cookie: a page of another origin may not send
// them (a login form that swaps the viewer's session, a file pushed to the
// relay). Decided on the header, before the body is read.
BodyGate same_origin_first(BodyGate next) {
    return [next = std::move(next)](const StatePtr& sp,
                                    HttpRequest& req) -> std::optional<HttpResponse> {
        if (!origin_allowed(req.headers)) return HttpResponse::text(403, std::string(kOriginRefused));
        if (next) return next(sp, req);
        return std::nullopt;
    };
}

}  // namespace

RouteMatch Router::match(http::verb method, std::string_view path) const {
    RouteMatch m;
    bool get_like = method == http::verb::get || method == http::verb::head;
    for (const auto& r : routes) {
        auto param = fit(r.pattern, path);
        if (!param) continue;
        bool ok = r.method == method || (r.method == http::verb::get && get_like);
        if (!ok) {
            m.allow = r.method == http::verb::get ? "GET,HEAD" : std::string(http::to_string(r.method));
            return m;
        }
        m.route = &r;
        m.param = std::string(*param);
        return m;
    }
    if (!get_like) m.allow = "GET,HEAD";
    return m;
}

RouterPtr build_router(StatePtr sp) {
    auto r = std::make_shared<Router>();
    r->state = std::move(sp);
    // Posts read their bodies (the login form's kept small); downloads and
    // uploads wait on a source, for as long as their client stays.
    r->routes = {
        {.method = http::verb::get, .pattern = "/ws", .handler = plain<ws_handler>},
        {.method = http::verb::post,
         .pattern = "/__auth__",
         .handler = plain<auth_handler>,
         .reads_body = true,
         .body_limit = kLoginBodyLimit,
         .before_body = same_origin_first(nullptr)},
        {.method = http::verb::get, .pattern = "/__logout__", .handler = plain<logout_handler>},
        {.method = http::verb::get, .pattern = "/__logout__/", .handler = plain<logout_handler>},
        {.method = http::verb::get, .pattern = "/__health__", .handler = plain<health_handler>},
        {.method = http::verb::get, .pattern = "/__describe__", .handler = plain<describe_handler>},
        {.method = http::verb::get, .pattern = "/__templates__", .handler = plain<templates_handler>},
        {.method = http::verb::get,
         .pattern = "/__download__/:token",
         .handler = download_handler,
         .watch_client = true},
        {.method = http::verb::post,
         .pattern = "/__upload__/:token",
         .handler = upload_handler,
         .reads_body = true,
         .watch_client = true,
         .before_body = same_origin_first(upload_gate)},
    };
    r->fallback = plain<static_handler>;
    return r;
}

}  // namespace rz
