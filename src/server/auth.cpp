/*
 * Handles password login and logout for the canvas. Form bodies are split and URL-decoded, and
 * same_text compares the given password with the single password and then with each role password.
 * A successful login on a protected canvas stores a session under a token from make_token and sets
 * that token as the pc_session cookie. State is read and written only under sp->mu, and the
 * session map is pruned of expired entries only when it grows past login_prune_at. Logout ends
 * every session the Cookie header names and expires the cookie.
 */
#include "server/auth.hpp"

#include <algorithm>

#include "core/clock.hpp"
#include "core/text_scan.hpp"
#include "hub/connections.hpp"
#include "server/static_files.hpp"

namespace rz {

// The form posts the field "password" to /__auth__, the path and field name auth_handler reads.
const std::string_view LOGIN_PAGE =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\"><head><title>korvel</title></head>"
    "<body style=\"margin:0;height:100vh;display:flex;align-items:center;justify-content:center;"
    "font-family:system-ui;background:#111;color:#eee\">"
    "<form method=\"post\" action=\"/__auth__\" style=\"text-align:center\">"
    "<h2>This canvas is protected</h2>"
    "<input type=\"password\" name=\"password\" autofocus style=\"padding:8px 12px;font-size:14px;"
    "border-radius:8px;border:1px solid #444;background:#1c1c1c;color:#eee\"> "
    "<button type=\"submit\" style=\"padding:8px 16px;font-size:14px;border-radius:8px;"
    "border:none;background:#2563eb;color:#fff;cursor:pointer\">Enter</button>"
    "</form></body></html>";

namespace {

// Two bytes read as a one-byte hex number; a leading "+" is accepted, so
// "+f" reads as 15.
std::optional<unsigned char> hex_byte(char a, char b) {
    if (a == '+') {
        int v = hex_digit(b);
        if (v < 0) return std::nullopt;
        return static_cast<unsigned char>(v);
    }
    // For example, "4f" gives 4 * 16 + 15 = 79.
    int hi = hex_digit(a), lo = hex_digit(b);
    if (hi < 0 || lo < 0) return std::nullopt;
    return static_cast<unsigned char>(hi * 16 + lo);
}

// Equal texts in time that depends only on their lengths.
// Compares a secret with what was given in time that depends only on the
// given text's length, so neither the secret's bytes nor its length leak.
bool same_text(std::string_view secret, std::string_view given) {
    // A length mismatch sets diff up front, and a shorter secret is padded with zero bytes. The
    // loop ORs every byte difference without stopping early.
    unsigned char diff = secret.size() == given.size() ? 0 : 1;
    for (size_t i = 0; i < given.size(); ++i) {
        unsigned char s = i < secret.size() ? static_cast<unsigned char>(secret[i]) : 0;
        diff |= static_cast<unsigned char>(s ^ static_cast<unsigned char>(given[i]));
    }
    return diff == 0;
}

}  // namespace

std::optional<std::string> url_decode(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        // A "%" with fewer than two characters after it is kept literally; for example, "a%4"
        // decodes to "a%4".
        if (c == '%' && i + 2 < value.size()) {
            auto b = hex_byte(value[i + 1], value[i + 2]);
            if (!b) return std::nullopt;
            out.push_back(static_cast<char>(*b));
            i += 2;
        } else if (c == '+') {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    // Escapes can yield any byte, so UTF-8 is checked on the decoded text.
    if (utf8_error(out)) return std::nullopt;
    return out;
}

std::optional<std::string> form_field(std::string_view body, std::string_view name) {
    while (true) {
        // Pairs are split on "&" and the first matching name wins; for example,
        // "a=1&password=x%21" yields "x!". An empty body gives nothing.
        size_t amp = body.find('&');
        std::string_view pair = body.substr(0, amp);
        size_t eq = pair.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        // A bad escape in the matching value gives nothing rather than moving on to later pairs.
        if (pair.substr(0, eq) == name) return url_decode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) return std::nullopt;
        body.remove_prefix(amp + 1);
    }
}

std::optional<std::optional<std::string>> login_decision(const State& st,
                                                         const std::optional<std::string>& given) {
    using Outcome = std::optional<std::optional<std::string>>;
    // With no password of either kind, every login succeeds with no role.
    if (!st.password && st.role_passwords.empty()) return Outcome(std::in_place, std::nullopt);
    // A missing field, or one that failed to decode, fails on a protected canvas.
    if (!given) return std::nullopt;
    // The first password that matches decides the role.
    if (st.password && same_text(*st.password, *given)) return Outcome(std::in_place, std::nullopt);
    for (const auto& [role, pw] : st.role_passwords)
        if (same_text(pw, *given)) return Outcome(std::in_place, role);
    return std::nullopt;
}

void insert_login_session(State& st, const std::string& token, std::optional<std::string> role,
                          SteadyClock::time_point now) {
    // Pruning is spread out: after each prune, the next waits until the map holds more than twice
    // what survived. For example, 900 survivors set the threshold to 1800, while 300 survivors
    // leave it at 1024.
    if (st.login_sessions.size() > st.login_prune_at) {
        st.login_sessions.erase_expired(now);
        st.login_prune_at = std::max(kLoginPruneThreshold, 2 * st.login_sessions.size());
    }
    // An existing entry under the same token is overwritten.
    st.login_sessions[token] = LoginSession{std::move(role), now + kLoginLifetime};
}

HttpResponse auth_handler(StatePtr sp, HttpRequest& req) {
    if (auto err = utf8_error(req.body))
        return HttpResponse::text(400, "Request body didn't contain valid UTF-8: " + *err);
    auto given = form_field(req.body, "password");

    std::lock_guard lk(sp->mu);
    State& st = sp->st;
    auto outcome = login_decision(st, given);
    // A failed login answers 401 with the login page again.
    if (!outcome) return HttpResponse::html(401, LOGIN_PAGE);
    std::string token = make_token();
    // On an open canvas a session grants nothing: the cookie is still set,
    // but nothing is kept for it.
    if (st.protected_canvas()) insert_login_session(st, token, std::move(*outcome), SteadyClock::now());
    // A 303 makes the browser follow with a GET of "/" after its POST.
    auto r = HttpResponse::text(303, "");
    r.headers.set(http::field::location, "/");
    // HttpOnly keeps the token from page scripts. With no Max-Age or Expires, the browser treats
    // it as a session cookie.
    r.headers.set(http::field::set_cookie, "pc_session=" + token + "; Path=/; SameSite=Lax; HttpOnly");
    return r;
}

size_t end_login_sessions(State& st, const boost::beast::http::fields& headers) {
    auto it = headers.begin();
    while (it != headers.end() && it->name() != http::field::cookie) ++it;
    if (it == headers.end()) return 0;
    std::string_view value(it->value().data(), it->value().size());
    constexpr std::string_view kPrefix = "pc_session=";
    size_t ended = 0;
    while (!value.empty()) {
        size_t semi = value.find(';');
        std::string_view piece = value.substr(0, semi);
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
        while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
        // Each pc_session value is passed to log_out, and only those for which it returns true are
        // counted.
        if (piece.substr(0, kPrefix.size()) == kPrefix)
            ended += log_out(st, std::string(piece.substr(kPrefix.size()))) ? 1 : 0;
        if (semi == std::string_view::npos) break;
        value.remove_prefix(semi + 1);
    }
    return ended;
}

HttpResponse logout_handler(StatePtr sp, HttpRequest& req) {
    bool open_canvas = false;
    {
        std::lock_guard lk(sp->mu);
        open_canvas = !sp->st.protected_canvas();
        // Sessions are ended under the same lock that guards the session map.
        if (!open_canvas) end_login_sessions(sp->st, req.headers);
    }
    // On an open canvas this path is served like any other file.
    if (open_canvas) return static_handler(std::move(sp), req);
    // Whether or not a session was there, the cookie goes and the login page follows.
    auto r = HttpResponse::text(303, "");
    r.headers.set(http::field::location, "/");
    // An empty value with Max-Age=0 deletes the cookie, and no-store keeps the redirect from being
    // cached.
    r.headers.set(http::field::set_cookie, "pc_session=; Path=/; Max-Age=0; SameSite=Lax; HttpOnly");
    r.headers.set(http::field::cache_control, "no-store");
    return r;
}

}  // namespace rz
