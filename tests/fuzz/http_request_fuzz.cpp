// Whole HTTP requests, parsed from the bytes as a connection reads them and
// answered by the router's handlers in memory: no socket, no upgrade taken.
// Handlers that would wait (the file relay) are cut off at their first wait.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "server/auth.hpp"
#include "server/http_server.hpp"
#include "server/router.hpp"
#include "hub/state.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace rz;
namespace beast = boost::beast;
namespace asio = boost::asio;

constexpr const char* kFailure = "http request check failed";

StatePtr protected_state() {
    State st;
    st.password = "pw";
    st.role_passwords = {{"admin", "adm"}, {"viewer", "view"}};
    const auto now = SteadyClock::now();
    st.login_sessions["t1"] = LoginSession{std::string("admin"), now + std::chrono::hours(1)};
    st.login_sessions["t2"] = LoginSession{std::nullopt, now + std::chrono::hours(1)};
    st.run_id = "18a2b";
    st.port = 8080;
    return make_shared_state(std::move(st));
}

void check_response(const HttpResponse& r) {
    CHECK(r.status >= 100 && r.status <= 599, std::to_string(r.status));
    // Nothing from the request may split the response head.
    for (const auto& f : r.headers) {
        std::string_view v(f.value().data(), f.value().size());
        CHECK(v.find_first_of("\r\n") == std::string_view::npos, v);
        std::string_view n(f.name_string().data(), f.name_string().size());
        CHECK(n.find_first_of("\r\n: ") == std::string_view::npos, n);
    }
    if (r.status == 405) CHECK(r.headers.find(http::field::allow) != r.headers.end(), "allow");
    if (r.status == 101) CHECK(static_cast<bool>(r.upgrade), "upgrade");
}

void run(std::string_view bytes, bool open_canvas) {
    StatePtr sp = open_canvas ? make_shared_state() : protected_state();
    RouterPtr router = build_router(sp);

    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(1024 * 1024);
    parser.eager(true);
    beast::error_code ec;
    size_t used = 0;
    while (used < bytes.size() && !parser.is_done()) {
        size_t n = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
        if (ec == http::error::need_more) break;
        if (ec) return;  // answered 400 or 431 by the connection
        if (n == 0) break;
        used += n;
    }
    if (!parser.is_header_done()) return;

    const auto& msg = parser.get();
    HttpRequest req = request_from_header(msg, parser.upgrade());

    RouteMatch m = router->match(req.method, req.path);
    if (!m.route && !m.allow.empty()) return;  // 405 from the table alone
    if (m.route && !m.param.empty()) {
        req.path_param = percent_decode(m.param);
        if (utf8_error(req.path_param)) return;  // 400
    }
    if (m.route && m.route->reads_body) {
        if (!parser.is_done()) return;  // the body is still on its way
        req.body = parser.get().body();
    }

    std::optional<HttpResponse> resp;
    {
        asio::io_context ctx;
        Handler h = m.route ? m.route->handler : router->fallback;
        asio::co_spawn(ctx, h(router->state, req),
                       [&resp](std::exception_ptr e, HttpResponse r) {
                           if (e) ::rz::fuzz::fail(kFailure, "handler threw");
                           resp = std::move(r);
                       });
        // Run what is ready; a handler that waits for a source is dropped.
        while (!resp && ctx.poll() > 0) {
        }
    }
    if (resp) check_response(*resp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    run(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), data[0] & 1);
    return 0;
}
