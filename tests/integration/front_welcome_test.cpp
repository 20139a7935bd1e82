/*
 * Checks that the welcome, the first text frame a /ws client receives, reflects the daemon's start
 * flags and the caller's login session. first_message performs the websocket upgrade by hand over
 * a raw Connection and decodes one server frame into JSON. The tests start a daemon with arguments
 * or role passwords, log in through /__auth__ when needed, and pass the session cookie into
 * first_message.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/daemon_process.hpp"

namespace rz::test {
namespace {

using nlohmann::json;

// Opens /ws with `cookie` and returns the first text frame (the welcome).
std::optional<json> first_message(uint16_t port, const std::string& target, const std::string& cookie = "") {
    Connection c(port);
    Headers h = {{"Connection", "Upgrade"},
                 {"Upgrade", "websocket"},
                 {"Sec-WebSocket-Version", "13"},
                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    // A Cookie header is sent only when one is given.
    if (!cookie.empty()) h.emplace_back("Cookie", cookie);
    if (!c.send_all(request_text("GET", target, h, ""))) return std::nullopt;
    auto r = c.read_reply();
    // Anything but 101 Switching Protocols means no websocket and yields nullopt.
    if (!r || r->status != 101) return std::nullopt;
    // pending() holds the bytes read past the HTTP reply, where the first frame starts.
    std::string& in = c.pending();
    while (in.size() < 2)
        if (!c.fill()) return std::nullopt;
    // The low seven bits of the second byte give the payload length; server frames carry no mask
    // key, so the payload follows the length field.
    size_t len = static_cast<unsigned char>(in[1]) & 0x7f, at = 2;
    // 126 means a 2-byte and 127 an 8-byte big-endian length follows; for example, bytes 0x01 0x00
    // give 256.
    if (len == 126 || len == 127) {
        size_t n = len == 126 ? 2 : 8;
        while (in.size() < 2 + n)
            if (!c.fill()) return std::nullopt;
        len = 0;
        for (size_t i = 0; i < n; ++i) len = len * 256 + static_cast<unsigned char>(in[2 + i]);
        at = 2 + n;
    }
    while (in.size() < at + len)
        if (!c.fill()) return std::nullopt;
    // The low nibble of the first byte is the opcode, and only 1 (text) is accepted.
    if ((in[0] & 0x0f) != 1) return std::nullopt;
    // Parsing with exceptions off turns bad JSON into a discarded value, which then fails the
    // caller's is_object check.
    return json::parse(in.substr(at, len), nullptr, false);
}

TEST(FrontWelcome, StartConfigurationReachesTheWelcome) {
    struct Case {
        std::vector<std::string> args;
        const char* key;
        json want;
    };
    const Case cases[] = {
        {{}, "uiHosting", true},
        {{"--host", "0.0.0.0"}, "uiHosting", false},
        {{"--host", "0.0.0.0", "--ui-hosting", "1"}, "uiHosting", true},
        {{"--ui-hosting", "false"}, "uiHosting", false},
        {{"--ui-hosting", "true", "--ui-hosting"}, "uiHosting", true},  // unset again: derived
        {{}, "cursors", false},
        {{"--cursors", "1"}, "cursors", true},
        {{"--ui-inspector", "true"}, "uiInspector", true},
        {{"--ui-graveyard", "TRUE"}, "uiGraveyard", false},
        {{}, "mergeServer", nullptr},
        {{"--merge-server", "peer:8080"}, "mergeServer", "peer:8080"},
        {{"--self-url", "http://me"}, "selfUrl", "http://me"},
        {{}, "auth", false},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += "[" + a + "]";
        // A fresh daemon per case, so flags never carry over.
        DaemonProcess d(c.args);
        auto w = first_message(d.port(), "/ws");
        ASSERT_TRUE(w && w->is_object()) << label;
        EXPECT_EQ((*w)["type"], "welcome") << label;
        EXPECT_EQ((*w)[c.key], c.want) << label << " " << c.key;
        // The run id is the one the health endpoint reports.
        json health = json::parse(d.http("GET", "/__health__").body);
        // The welcome's runId must equal the run_id reported by /__health__.
        EXPECT_EQ((*w)["runId"], health["run_id"]) << label;
    }
}

TEST(FrontWelcome, SessionRoleIsHandedOver) {
    // Logging in with the viewer's password yields a cookie bound to that role.
    DaemonProcess d({}, {{"KORVEL_ROLE_PASSWORDS", "admin=ad,viewer=vi"}});
    HttpReply login = d.http("POST", "/__auth__", {}, "password=vi");
    ASSERT_EQ(login.status, 303);
    std::string cookie = login.header("Set-Cookie");
    // Only the name=value part before the first ';' is sent back.
    cookie = cookie.substr(0, cookie.find(';'));
    // An unrelated cookie in front shows the session cookie is found among several.
    auto w = first_message(d.port(), "/ws", "other=1; " + cookie);
    ASSERT_TRUE(w);
    EXPECT_EQ((*w)["auth"], true);
    EXPECT_EQ((*w)["you"]["role"], "viewer");
}

TEST(FrontWelcome, OpenCanvasHandsOverNoRole) {
    DaemonProcess d;
    // With no passwords configured the login still returns a cookie, but the welcome hands over a
    // null role.
    HttpReply login = d.http("POST", "/__auth__", {}, "password=x");
    std::string cookie = login.header("Set-Cookie");
    auto w = first_message(d.port(), "/ws", cookie.substr(0, cookie.find(';')));
    ASSERT_TRUE(w);
    EXPECT_EQ((*w)["you"]["role"], nullptr);
}

}  // namespace
}  // namespace rz::test
