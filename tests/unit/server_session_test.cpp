/*
 * Tests session_role, which decides from a request's Cookie header and the shared State whether a
 * caller may enter and with which role. A canvas with a password needs a live pc_session cookie
 * whose token is in login_sessions, while an open canvas admits anyone with no role. The cases pin
 * down cookie parsing, expiry at the exact deadline, and that a check leaves the session table
 * unchanged.
 */
#include <gtest/gtest.h>

#include "server/session_check.hpp"

namespace rz {
namespace {

namespace http = boost::beast::http;

// A protected canvas with one role session, one plain session and one that
// has expired.
struct SessionFixture : ::testing::Test {
    State st;
    void SetUp() override {
        // Setting a password makes the canvas protected, so every check below must find a live
        // session to grant access.
        st.password = "pw";
        auto now = SteadyClock::now();
        st.login_sessions["live"] = {std::nullopt, now + std::chrono::hours(1)};
        st.login_sessions["boss"] = {"admin", now + std::chrono::hours(1)};
        // One second past its deadline already, so this token must never grant access.
        st.login_sessions["old"] = {"admin", now - std::chrono::seconds(1)};
    }
    std::optional<Access> check(std::vector<std::string> cookies) {
        http::fields h;
        // Each string becomes its own Cookie header, so the multi-element cases test how separate
        // headers are treated.
        for (auto& c : cookies) h.insert(http::field::cookie, c);
        return session_role(h, st);
    }
};

TEST_F(SessionFixture, CookieCases) {
    enum Want { None, NoRole, Admin };
    // Taken together: only the first Cookie header is read, and the name matches exactly and
    // case-sensitively. Spaces and tabs around a pair are trimmed, but a space before "=", quotes
    // or an empty value fail. A non-ASCII or control byte anywhere in the header rejects all of
    // it. Among repeated pc_session pairs the first live one wins, so old then live gives a
    // session with no role.
    const std::pair<std::vector<std::string>, Want> cases[] = {
        {{}, None},
        {{"pc_session=live"}, NoRole},
        {{"pc_session=boss"}, Admin},
        {{"a=1; pc_session=live; b=2"}, NoRole},
        {{"a=1;pc_session=boss"}, Admin},
        {{" \tpc_session=live\t ;x=y"}, NoRole},
        {{"pc_session=nope; pc_session=boss"}, Admin},
        {{"pc_session=old; pc_session=live"}, NoRole},
        {{"pc_session=old"}, None},
        {{"PC_SESSION=live"}, None},
        {{"xpc_session=live"}, None},
        {{"pc_session =live"}, None},
        {{"pc_session=\"live\""}, None},
        {{"pc_session="}, None},
        {{"a=caf\xc3\xa9; pc_session=live"}, None},
        {{"a=\x7f; pc_session=live"}, None},
        {{"a=\x01; pc_session=live"}, None},
        {{"a=1\t; pc_session=live"}, NoRole},
        {{"x=1", "pc_session=live"}, None},
        {{"pc_session=live", "pc_session=nope"}, NoRole},
    };
    for (const auto& [cookies, want] : cases) {
        std::string label;
        for (const auto& c : cookies) label += "[" + c + "]";
        auto r = check(cookies);
        // ASSERT ends the whole test at the first case with the wrong outcome; the label names
        // that case.
        ASSERT_EQ(r.has_value(), want != None) << label;
        if (r) {
            EXPECT_EQ(r->role, want == Admin ? std::optional<std::string>("admin") : std::nullopt) << label;
        }
    }
}

TEST_F(SessionFixture, ExpiryAtNowCountsAsAbsent) {
    auto now = SteadyClock::now();
    st.login_sessions["edge"] = {std::nullopt, now};
    http::fields h;
    h.insert(http::field::cookie, "pc_session=edge");
    // An expiry equal to now counts as expired, while one nanosecond earlier it is still live.
    EXPECT_FALSE(session_role_at(h, st, now));
    EXPECT_TRUE(session_role_at(h, st, now - std::chrono::nanoseconds(1)));
}

TEST_F(SessionFixture, OtherHeadersBeforeTheCookieDoNotMatter) {
    http::fields h;
    h.insert(http::field::user_agent, "x");
    h.insert(http::field::cookie, "pc_session=live");
    EXPECT_TRUE(session_role(h, st));
}

TEST_F(SessionFixture, CheckChangesNothing) {
    check({"pc_session=old"});
    check({"pc_session=live"});
    // Even the expired entry is not pruned by a check.
    EXPECT_EQ(st.login_sessions.size(), 3u);
}

TEST(SessionRole, OpenCanvasGrantsWithoutRoleWhateverTheCookie) {
    State st;
    st.login_sessions["boss"] = {"admin", SteadyClock::now() + std::chrono::hours(1)};
    http::fields h;
    h.insert(http::field::cookie, "pc_session=boss");
    // With no password the admin cookie is ignored and access comes with no role, even when there
    // are no headers at all.
    auto r = session_role(h, st);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->role);
    EXPECT_TRUE(session_role(http::fields{}, st));
}

TEST(SessionRole, RolePasswordsAloneProtect) {
    State st;
    st.role_passwords = {{"r", "x"}};
    // role_passwords alone, with no main password, are enough to require a session.
    EXPECT_FALSE(session_role(http::fields{}, st));
}

}  // namespace
}  // namespace rz
