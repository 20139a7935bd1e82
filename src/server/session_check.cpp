#include "server/session_check.hpp"

#include "server/http_types.hpp"

namespace rz {

namespace {

std::string_view trim_space_tab(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<Access> session_role(const boost::beast::http::fields& headers, State& st) {
    if (!st.protected_canvas()) return Access{};
    // The clock is read only when a cookie header is there to check.
    for (const auto& f : headers)
        if (f.name() == boost::beast::http::field::cookie) return session_role_at(headers, st, SteadyClock::now());
    return std::nullopt;
}

std::optional<Access> session_role_at(const boost::beast::http::fields& headers, State& st,
                                      SteadyClock::time_point now) {
    if (!st.protected_canvas()) return Access{};
    // The first Cookie header in arrival order; later ones are not read.
    auto it = headers.begin();
    while (it != headers.end() && it->name() != boost::beast::http::field::cookie) ++it;
    if (it == headers.end()) return std::nullopt;
    std::string_view value(it->value().data(), it->value().size());
    // One stray byte refuses the whole header, not only its cookie.
    if (!is_visible_ascii(value)) return std::nullopt;
    constexpr std::string_view kPrefix = "pc_session=";
    while (true) {
        size_t semi = value.find(';');
        std::string_view piece = trim_space_tab(value.substr(0, semi));
        if (piece.substr(0, kPrefix.size()) == kPrefix && !st.login_sessions.empty()) {
            std::string token(piece.substr(kPrefix.size()));
            const LoginSession* found = st.login_sessions.use(token);
            if (found != nullptr && found->expires > now) return Access{found->role, std::move(token)};
        }
        if (semi == std::string_view::npos) break;
        value.remove_prefix(semi + 1);
    }
    return std::nullopt;
}

}  // namespace rz
