#include <gtest/gtest.h>

#include <algorithm>

#include "server/auth.hpp"
#include "server/session_check.hpp"
#include "core/clock.hpp"
#include "hub/connections.hpp"

namespace rz {
namespace {

TEST(UrlDecode, Cases) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"abc", "abc"},
        {"a+b", "a b"},
        {"%2B", "+"},
        {"%41%62", "Ab"},
        {"%c3%A9", "\xc3\xa9"},
        {"%+f", "\x0f"},
        {"%+", "% "},       // fewer than two bytes after "%": literal
        {"ab%", "ab%"},
        {"ab%4", "ab%4"},
        {"%zz", std::nullopt},
        {"%4g", std::nullopt},
        {"%-1", std::nullopt},
        {"%++", std::nullopt},
        {"%ff", std::nullopt},     // decodes to invalid UTF-8
        {"\xff", std::nullopt},
        {"", ""},
        {"%25", "%"},
        {"%00", std::string("\0", 1)},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(url_decode(in), out) << in;
}

TEST(FormField, Cases) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"password=pw", "pw"},
        {"a=1&password=pw", "pw"},
        {"password=first&password=second", "first"},
        {"password=a=b", "a=b"},
        {"password=", ""},
        {"", std::nullopt},
        {"word&password=pw", std::nullopt},    // a pair without "=" ends the search
        {"&password=pw", std::nullopt},        // so does a leading empty pair
        {"a=1&&password=pw", std::nullopt},
        {"password=pw&junk", "pw"},
        {"Password=pw", std::nullopt},
        {"pass%77ord=pw", std::nullopt},       // names are not decoded
        {"password=p%zz", std::nullopt},
        {"password=a+b%2Bc", "a b+c"},
    };
    for (const auto& [body, out] : cases) EXPECT_EQ(form_field(body, "password"), out) << body;
}

using Outcome = std::optional<std::optional<std::string>>;

struct DecisionCase {
    std::optional<std::string> password;
    std::vector<std::pair<std::string, std::string>> roles;
    std::optional<std::string> given;
    Outcome want;
};

TEST(LoginDecision, Order) {
    const Outcome fail = std::nullopt;
    const Outcome no_role{std::in_place, std::nullopt};
    auto role = [](const char* r) { return Outcome{std::in_place, std::string(r)}; };
    const DecisionCase cases[] = {
        {std::nullopt, {}, std::nullopt, no_role},
        {std::nullopt, {}, "anything", no_role},
        {"pw", {}, std::nullopt, fail},
        {"pw", {}, "pw", no_role},
        {"pw", {}, "PW", fail},
        {"pw", {}, "pw ", fail},
        {"pw", {}, "p", fail},                       // a prefix of the secret
        {"pw", {}, std::string("pw\0", 3), fail},
        {"pw", {}, "", fail},
        {"pw", {{"admin", "pw"}}, "pw", no_role},       // single password first
        {"pw", {{"admin", "a"}}, "a", role("admin")},
        {std::nullopt, {{"admin", "a"}}, std::nullopt, fail},
        {std::nullopt, {{"one", "same"}, {"two", "same"}}, "same", role("one")},
        {std::nullopt, {{"one", "x"}, {"two", "y"}}, "y", role("two")},
        {std::nullopt, {{"empty", ""}}, "", role("empty")},
        {std::nullopt, {{"empty", ""}}, std::nullopt, fail},
        {std::nullopt, {{"r", "x"}}, "z", fail},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        State st;
        st.password = c.password;
        st.role_passwords = c.roles;
        EXPECT_EQ(login_decision(st, c.given), c.want) << "case " << i;
    }
}

TEST(LoginSessions, PruningOnlyAboveThreshold) {
    State st;
    auto now = SteadyClock::now();
    // 1,024 stored, one of them expired: the next login does not prune.
    for (size_t i = 0; i < kLoginPruneThreshold; ++i)
        st.login_sessions["s" + std::to_string(i)] = {std::nullopt, i == 0 ? now : now + std::chrono::hours(1)};
    insert_login_session(st, "t1", std::nullopt, now);
    EXPECT_EQ(st.login_sessions.size(), 1025u);
    EXPECT_TRUE(st.login_sessions.count("s0"));
    // 1,025 stored: the expired one goes before the insert.
    insert_login_session(st, "t2", "admin", now);
    EXPECT_EQ(st.login_sessions.size(), 1025u);
    EXPECT_FALSE(st.login_sessions.count("s0"));
    EXPECT_EQ(st.login_sessions.at("t2").role, "admin");
    EXPECT_EQ(st.login_sessions.at("t2").expires, now + std::chrono::seconds(2'592'000));
    // None expired: the map keeps growing.
    insert_login_session(st, "t3", std::nullopt, now);
    EXPECT_EQ(st.login_sessions.size(), 1026u);
}

TEST(LoginSessions, PruningScansOnlyAfterTheMapDoubles) {
    State st;
    auto now = SteadyClock::now();
    auto later = now + std::chrono::hours(1);
    for (size_t i = 0; i < 1500; ++i) st.login_sessions["live" + std::to_string(i)] = {std::nullopt, later};
    // Over the mark: expired ones go, and the mark becomes twice what is left.
    insert_login_session(st, "a", std::nullopt, now);
    EXPECT_EQ(st.login_prune_at, 3000u);
    // Sessions that expire now are left alone until the map passes 3,000...
    for (size_t i = 0; st.login_sessions.size() < 3000; ++i)
        insert_login_session(st, "old" + std::to_string(i), std::nullopt, now - kLoginLifetime);
    EXPECT_EQ(st.login_sessions.size(), 3000u);
    insert_login_session(st, "b", std::nullopt, now);
    EXPECT_EQ(st.login_sessions.size(), 3001u);
    // ...and then all go in one scan; the mark never drops below 1,024.
    insert_login_session(st, "c", std::nullopt, now);
    EXPECT_EQ(st.login_sessions.size(), 1503u);
    EXPECT_EQ(st.login_prune_at, 3004u);
    EXPECT_FALSE(st.login_sessions.count("old0"));
    State small;
    for (int i = 0; i < 1100; ++i) small.login_sessions["x" + std::to_string(i)] = {std::nullopt, now};
    insert_login_session(small, "y", std::nullopt, now);
    EXPECT_EQ(small.login_sessions.size(), 1u);
    EXPECT_EQ(small.login_prune_at, kLoginPruneThreshold);
}

// Past 100,000 sessions the least recently used one goes: recency is set by
// a login and by every request that presents the session's cookie.
TEST(LoginSessions, BoundDropsTheLeastRecentlyUsed) {
    State st;
    st.password = "pw";
    auto now = SteadyClock::now();
    const size_t max = LoginSessions::kMax;
    ASSERT_EQ(max, 100'000u);
    for (size_t i = 0; i < max; ++i) insert_login_session(st, "s" + std::to_string(i), std::nullopt, now);
    ASSERT_EQ(st.login_sessions.size(), max);

    // s0 is presented with a request, s1 logs in again: s2 is now the oldest.
    boost::beast::http::fields h;
    h.insert(boost::beast::http::field::cookie, "pc_session=s0");
    ASSERT_TRUE(session_role_at(h, st, now));
    insert_login_session(st, "s1", "admin", now);
    EXPECT_EQ(st.login_sessions.size(), max);

    const char* fresh[] = {"n0", "n1", "n2"};
    const char* gone[] = {"s2", "s3", "s4"};
    for (size_t i = 0; i < 3; ++i) {
        insert_login_session(st, fresh[i], std::nullopt, now);
        EXPECT_EQ(st.login_sessions.size(), max);
        EXPECT_FALSE(st.login_sessions.count(gone[i])) << gone[i];
    }
    for (const char* kept : {"s0", "s1", "s5", "n0", "n1", "n2"}) EXPECT_TRUE(st.login_sessions.count(kept)) << kept;
    EXPECT_EQ(st.login_sessions.at("s1").role, "admin");
    // A dropped session no longer opens anything.
    boost::beast::http::fields g;
    g.insert(boost::beast::http::field::cookie, "pc_session=s2");
    EXPECT_FALSE(session_role_at(g, st, now));

    // Expired ones still go in one scan, and the order of the rest holds.
    LoginSessions small;
    small["a"] = {std::nullopt, now - std::chrono::seconds(1)};
    small["b"] = {std::nullopt, now + std::chrono::hours(1)};
    small["c"] = {std::nullopt, now};
    small["d"] = {std::nullopt, now + std::chrono::hours(1)};
    ASSERT_TRUE(small.use("b"));
    EXPECT_FALSE(small.use("zz"));
    small.erase_expired(now);
    EXPECT_EQ(small.size(), 2u);
    // One taken out by hand leaves the order of the others as it was.
    small["e"] = {std::nullopt, now + std::chrono::hours(1)};
    EXPECT_EQ(small.erase("e"), 1u);
    EXPECT_EQ(small.erase("e"), 0u);
    for (size_t i = 0; i < max - 2; ++i) small["f" + std::to_string(i)] = {std::nullopt, now};
    EXPECT_EQ(small.size(), max);
    EXPECT_TRUE(small.count("d") && small.count("b"));
    small["g"] = {std::nullopt, now};
    EXPECT_FALSE(small.count("d"));
    EXPECT_TRUE(small.count("b"));
}

// A session with an open connection is never the one dropped for the bound;
// once its last connection closes it counts as just used.
TEST(LoginSessions, ASessionWithAConnectionIsNeverDropped) {
    const auto later = SteadyClock::now() + std::chrono::hours(1);
    const size_t max = LoginSessions::kMax;
    LoginSessions s;
    s["open"] = {"admin", later};
    s["twice"] = {std::nullopt, later};
    EXPECT_FALSE(s.attach("none", 1));
    ASSERT_TRUE(s.attach("open", 1));
    ASSERT_TRUE(s.attach("twice", 2));
    ASSERT_TRUE(s.attach("twice", 3));
    for (size_t i = 0; i < max; ++i) s["f" + std::to_string(i)] = {std::nullopt, later};
    // The bound counts the sessions without a connection.
    EXPECT_EQ(s.size(), max + 2);
    EXPECT_TRUE(s.count("open") && s.count("twice") && s.count("f0"));
    // Looked up while open, it is not put back into the order.
    ASSERT_TRUE(s.use("open"));
    s["g0"] = {std::nullopt, later};
    EXPECT_FALSE(s.count("f0"));

    // The last connection closing makes the session the most recent: the
    // oldest other one goes for it, and it outlives the next logins.
    s.detach("twice", 2);
    EXPECT_EQ(s.size(), max + 2);
    s.detach("twice", 3);
    s.detach("twice", 3);
    EXPECT_EQ(s.size(), max + 1);
    EXPECT_FALSE(s.count("f1"));
    for (size_t i = 1; i < 10; ++i) s["g" + std::to_string(i)] = {std::nullopt, later};
    EXPECT_TRUE(s.count("twice") && s.count("open"));
    EXPECT_FALSE(s.count("f10"));

    // Ended: its connections are handed back, once.
    ASSERT_TRUE(s.attach("open", 4));
    auto conns = s.end("open");
    ASSERT_TRUE(conns);
    std::sort(conns->begin(), conns->end());
    EXPECT_EQ(*conns, (std::vector<uint64_t>{1, 4}));
    EXPECT_FALSE(s.end("open"));
    s.detach("open", 1);
    EXPECT_FALSE(s.count("open"));
    EXPECT_FALSE(s.attach("open", 5));

    // Expired sessions go in a scan whether open or not, and the order of
    // the others still holds.
    s.erase_expired(later);
    EXPECT_TRUE(s.empty());
    s["a"] = {std::nullopt, later};
    s["b"] = {std::nullopt, later};
    ASSERT_TRUE(s.attach("a", 6));
    s.erase_expired(later - std::chrono::hours(2));
    EXPECT_EQ(s.size(), 2u);
    s.detach("a", 6);
    s["c"] = {std::nullopt, later};
    EXPECT_EQ(s.size(), 3u);
}

// Logging out queues the close on every connection opened with the session
// and on no other; a connection whose session ended before it joined is
// closed the same way and never joins.
TEST(Logout, ClosesTheConnectionsOfTheSessionOnly) {
    State st;
    st.password = "pw";
    const auto now = SteadyClock::now();
    insert_login_session(st, "gone", std::nullopt, now);
    insert_login_session(st, "kept", std::nullopt, now);
    auto enter = [&](uint64_t id, const std::string& token, ConnKind kind = ConnKind::Viewer) {
        Joining j;
        j.identity.conn_id = id;
        j.identity.kind = kind;
        j.identity.label = "src" + std::to_string(id);
        j.login_token = token;
        j.outbox = new_outbox();
        const bool joined = join_connection(st, j);
        return std::make_pair(joined, j.outbox);
    };
    auto [j1, tab1] = enter(1, "gone");
    auto [j2, tab2] = enter(2, "gone", ConnKind::Source);
    auto [j3, other] = enter(3, "kept");
    auto [j4, no_session] = enter(4, "");
    ASSERT_TRUE(j1 && j2 && j3 && j4);
    for (const auto& ob : {tab1, tab2, other, no_session}) ob->drain();

    boost::beast::http::fields h;
    h.insert(boost::beast::http::field::cookie, "theme=dark; pc_session=gone");
    EXPECT_EQ(end_login_sessions(st, h), 1u);
    const std::string logged_out = std::string("\x03\xF0", 2) + "logged out";
    for (const auto& ob : {tab1, tab2}) {
        EXPECT_TRUE(ob->closing());
        auto queued = ob->drain();
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued[0].kind, MsgKind::Close);
        EXPECT_EQ(queued[0].payload(), logged_out);
    }
    for (const auto& ob : {other, no_session}) {
        EXPECT_FALSE(ob->closing());
        EXPECT_EQ(ob->pending_count(), 0u);
    }
    EXPECT_EQ(end_login_sessions(st, h), 0u);

    // Upgraded with the session just before it ended, joined after.
    auto [late, late_ob] = enter(5, "gone");
    EXPECT_FALSE(late);
    EXPECT_EQ(st.connections.count(5), 0u);
    auto queued = late_ob->drain();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].payload(), logged_out);

    // The records leave as their sessions end them; the other session's
    // connection counts as using it until it leaves too.
    leave_connection(st, 1);
    leave_connection(st, 2);
    EXPECT_TRUE(st.login_sessions.end("kept").value_or(std::vector<uint64_t>{}) == std::vector<uint64_t>{3});
}

TEST(LoginTokens, RandomHexThenTheCounter) {
    std::string a = make_token(), b = make_token();
    for (const std::string& t : {a, b}) {
        ASSERT_GT(t.size(), 32u) << t;
        EXPECT_EQ(t.substr(0, 32).find_first_not_of("0123456789abcdef"), std::string::npos) << t;
        EXPECT_EQ(t.find_first_not_of("0123456789", 32), std::string::npos) << t;
    }
    EXPECT_EQ(std::stoull(b.substr(32)), std::stoull(a.substr(32)) + 1);
    EXPECT_NE(a.substr(0, 32), b.substr(0, 32));
}

TEST(AuthHandler, OpenCanvasSetsACookieButKeepsNoSession) {
    auto sp = make_shared_state();
    HttpRequest req;
    req.method = http::verb::post;
    for (const char* body : {"", "password=anything"}) {
        req.body = body;
        HttpResponse r = auth_handler(sp, req);
        EXPECT_EQ(r.status, 303u);
        EXPECT_EQ(r.headers[http::field::location], "/");
        std::string cookie(r.headers[http::field::set_cookie]);
        EXPECT_EQ(cookie.substr(0, 11), "pc_session=");
        EXPECT_NE(cookie.find("; Path=/; SameSite=Lax; HttpOnly"), std::string::npos);
    }
    EXPECT_TRUE(sp->st.login_sessions.empty());
}

TEST(AuthHandler, SuccessSetsCookieAndStoresSession) {
    auto sp = make_shared_state();
    sp->st.role_passwords = {{"admin", "a+b"}};
    HttpRequest req;
    req.method = http::verb::post;
    req.body = "password=a%2Bb";
    HttpResponse r = auth_handler(sp, req);
    EXPECT_EQ(r.status, 303u);
    EXPECT_EQ(r.headers[http::field::location], "/");
    std::string cookie(r.headers[http::field::set_cookie]);
    const std::string prefix = "pc_session=", suffix = "; Path=/; SameSite=Lax; HttpOnly";
    ASSERT_GT(cookie.size(), prefix.size() + suffix.size());
    EXPECT_EQ(cookie.substr(0, prefix.size()), prefix);
    EXPECT_EQ(cookie.substr(cookie.size() - suffix.size()), suffix);
    std::string token = cookie.substr(prefix.size(), cookie.size() - prefix.size() - suffix.size());
    ASSERT_EQ(sp->st.login_sessions.size(), 1u);
    EXPECT_EQ(sp->st.login_sessions.at(token).role, "admin");
    EXPECT_TRUE(r.body_view().empty());
}

TEST(AuthHandler, FailuresChangeNothing) {
    auto sp = make_shared_state();
    sp->st.password = "pw";
    const std::pair<std::string, unsigned> cases[] = {
        {"password=a+b", 401},           // "+" is a space
        {"password=wrong", 401},
        {"x&password=pw", 401},
        {"", 401},
        {"password=pw\xff", 400},
    };
    for (const auto& [body, status] : cases) {
        HttpRequest req;
        req.body = body;
        HttpResponse r = auth_handler(sp, req);
        EXPECT_EQ(r.status, status) << body;
        if (status == 401) {
            EXPECT_EQ(r.body_view(), LOGIN_PAGE);
            EXPECT_EQ(r.headers[http::field::content_type], "text/html; charset=utf-8");
        } else {
            EXPECT_EQ(r.body_view().substr(0, 41), "Request body didn't contain valid UTF-8: ");
        }
    }
    EXPECT_TRUE(sp->st.login_sessions.empty());
}

TEST(LoginPage, Shape) {
    EXPECT_EQ(LOGIN_PAGE.size(), 636u);
    EXPECT_EQ(LOGIN_PAGE,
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
              "</form></body></html>");
    for (const char* part : {"<title>korvel</title>", "action=\"/__auth__\"", "method=\"post\"",
                             "name=\"password\"", "autofocus", "This canvas is protected", ">Enter<"})
        EXPECT_NE(LOGIN_PAGE.find(part), std::string_view::npos) << part;
    EXPECT_EQ(LOGIN_PAGE.find("<script"), std::string_view::npos);
}

TEST(Utf8Error, PointsAtFirstBadSequence) {
    EXPECT_FALSE(utf8_error("plain \xc3\xa9 \xf0\x9f\x98\x80"));
    EXPECT_EQ(utf8_error("ab\xff"), "invalid utf-8 sequence of 1 bytes from index 2");
    EXPECT_EQ(utf8_error("a\xe2\x82"), "incomplete utf-8 byte sequence from index 1");
    EXPECT_TRUE(utf8_error("\xed\xa0\x80"));  // a surrogate
    EXPECT_TRUE(utf8_error("\xc0\x80"));      // overlong
}

}  // namespace
}  // namespace rz
