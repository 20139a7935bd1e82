/*
 * Builds handler responses: text, json and html each pass through with_type, which sets the
 * status, the Content-Type and the body. html also adds the same-origin framing headers, which any
 * other response can take by calling same_origin_framing_only.
 */
#include "server/http_types.hpp"

namespace rz {

namespace {
HttpResponse with_type(unsigned status, std::string body, const char* type) {
    HttpResponse r;
    r.status = status;
    r.headers.set(http::field::content_type, type);
    r.body = std::move(body);
    return r;
}
}  // namespace

HttpResponse HttpResponse::text(unsigned status, std::string body) {
    return with_type(status, std::move(body), "text/plain; charset=utf-8");
}

HttpResponse HttpResponse::json(unsigned status, std::string body) {
    return with_type(status, std::move(body), "application/json");
}

HttpResponse HttpResponse::html(unsigned status, std::string_view body) {
    HttpResponse r = with_type(status, std::string(body), "text/html; charset=utf-8");
    same_origin_framing_only(r);
    return r;
}

void same_origin_framing_only(HttpResponse& r) {
    // Both headers are set rather than inserted, so calling this twice on one response still
    // leaves one header of each kind.
    r.headers.set("Content-Security-Policy", "frame-ancestors 'self'");
    // For browsers that predate frame-ancestors.
    r.headers.set(http::field::x_frame_options, "SAMEORIGIN");
}

}  // namespace rz
