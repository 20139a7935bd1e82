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

bool is_valid_header_value(std::string_view value) {
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

bool is_visible_ascii(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

HttpResponse HttpResponse::text(unsigned status, std::string body) {
    return with_type(status, std::move(body), "text/plain; charset=utf-8");
}

HttpResponse HttpResponse::json(unsigned status, std::string body) {
    return with_type(status, std::move(body), "application/json");
}

HttpResponse HttpResponse::html(unsigned status, std::string_view body) {
    return with_type(status, std::string(body), "text/html; charset=utf-8");
}

}  // namespace rz
