// A panel registered for admins only, on the real daemon and through a
// merge of two daemons: every kind of message about it reaches an admin and
// never a guest, live and in a later initial sync, while a panel without
// roles reaches both.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/canvas_clients.hpp"
#include "support/daemon_process.hpp"
#include "support/ws_test_client.hpp"

namespace rz {
namespace {

using namespace std::chrono_literals;
using test::binary_frame;
using test::DaemonProcess;
using test::join;
using test::WsTestClient;

constexpr auto kWait = 10000ms;

// One message as received: a text or a binary frame.
struct Msg {
    bool binary = false;
    std::string payload;
    Json json;  // null for binaries and texts that are not JSON
};

// Reads until `stop` holds for a message (which is kept) or the time is up.
std::vector<Msg> read_until(WsTestClient& c, const std::function<bool(const Msg&)>& stop) {
    std::vector<Msg> out;
    auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return out;
        auto f = c.next_frame(left);
        if (!f || f->type == WsFrame::Type::Close) return out;
        if (f->type != WsFrame::Type::Text && f->type != WsFrame::Type::Binary) continue;
        Msg m;
        m.binary = f->type == WsFrame::Type::Binary;
        m.payload = f->payload;
        if (!m.binary) m.json = parse_json(m.payload).value_or(Json());
        out.push_back(std::move(m));
        if (stop(out.back())) return out;
    }
}

bool is_type(const Msg& m, const char* type) {
    const std::string* t = m.binary ? nullptr : get_string(m.json, "type");
    return t != nullptr && *t == type;
}

bool about(const Msg& m, const std::string& qid) {
    const std::string* id = m.binary ? nullptr : get_string(m.json, "id");
    return id != nullptr && *id == qid;
}

// The canvas as its viewers see it: a source's panels "locked" (admins
// only) and "open", two admins (one of them operates the panels) and a
// guest, every viewer subscribed to both panels' input.
struct Canvas {
    uint16_t port = 0;               // where the viewers are
    std::string admin_token, guest_token;
    std::string locked, open;        // the panels' ids as the viewers know them
    std::unique_ptr<WsTestClient> source;  // connected where the panels come from
    std::unique_ptr<WsTestClient> admin, guest, op;

    // Connects the viewers and waits until each has the open panel and is
    // subscribed; `prefix` is the panels' id prefix as the viewers see it.
    bool connect_viewers(const std::function<std::string(WsTestClient&)>& find_prefix) {
        admin = join(port, "/ws?vname=admin", admin_token, nullptr, 0, kWait);
        guest = join(port, "/ws?vname=guest", guest_token, nullptr, 0, kWait);
        op = join(port, "/ws?vname=op", admin_token, nullptr, 0, kWait);
        if (!admin || !guest || !op) return false;
        const std::string prefix = find_prefix(*op);
        if (prefix.empty()) return false;
        locked = prefix + "locked";
        open = prefix + "open";
        for (auto* v : {admin.get(), guest.get()}) {
            if (read_until(*v, [&](const Msg& m) { return is_type(m, "register") && about(m, open); }).empty())
                return false;
            v->send_json({{"type", "subscribe"}, {"id", locked}});
            v->send_json({{"type", "subscribe"}, {"id", open}});
            // Handled after the subscriptions: its presence list says they hold.
            v->send_json({{"type", "set_name"}, {"name", "subscribed"}});
            auto done = read_until(*v, [](const Msg& m) {
                if (!is_type(m, "presence")) return false;
                for (const auto& e : m.json["viewers"])
                    if (e.value("name", "") == "subscribed") return true;
                return false;
            });
            if (done.empty() || !is_type(done.back(), "presence")) return false;
        }
        return true;
    }
};

std::unique_ptr<WsTestClient> register_panels(uint16_t port, const std::string& token) {
    auto src = join(port, "/ws?source=1&label=plant", token, nullptr, 0, kWait);
    if (!src) return nullptr;
    src->send_json({{"type", "register"}, {"id", "locked"}, {"kind", "button"}, {"roles", {"admin"}}, {"x", 0}, {"y", 0}});
    src->send_json({{"type", "register"}, {"id", "open"}, {"kind", "button"}, {"x", 0}, {"y", 0}});
    return src;
}

// The sid under which the viewer is told `label` stands, as "sid:".
std::string prefix_of(WsTestClient& v, const std::string& label) {
    for (int i = 0; i < 20; ++i) {
        auto ms = v.next_of_type("merge_sources", kWait);
        if (!ms) return {};
        for (const auto& s : (*ms)["sources"])
            if (s["label"] == label && s["status"] == "live") return s["sid"].get<std::string>() + ":";
    }
    return {};
}

// A kind of message about a panel. `trigger` makes the daemon send it for
// both panels, the locked one first; `receive` gives what the viewer with
// that token got, up to the open panel's message; `is_it` tells the kind's
// message about a panel.
struct KindCase {
    const char* name;
    std::function<void(Canvas&)> trigger;
    std::function<std::vector<Msg>(Canvas&, WsTestClient& live, const std::string& token)> receive;
    std::function<bool(const Msg&, const std::string& qid)> is_it;
};

// What a live viewer gets up to the open panel's message of the kind.
auto live_until(const std::function<bool(const Msg&, const std::string&)>& is_it) {
    return [is_it](Canvas& c, WsTestClient& v, const std::string&) {
        return read_until(v, [&](const Msg& m) { return is_it(m, c.open); });
    };
}

// What a viewer connecting now gets in its initial sync (which ends with
// the source list).
std::vector<Msg> later_sync(Canvas& c, WsTestClient&, const std::string& token) {
    auto v = join(c.port, "/ws", token, nullptr, 0, kWait);
    if (!v) return {};
    return read_until(*v, [](const Msg& m) { return is_type(m, "merge_sources"); });
}

bool payload_is(const Msg& m, const std::string& qid, const char* key, const Json& value) {
    if (!is_type(m, "update") || !about(m, qid)) return false;
    const Json& p = m.json["payload"];
    return p.is_object() && p.contains(key) && p[key] == value;
}

std::vector<KindCase> kinds() {
    auto live_update = [](const Msg& m, const std::string& id) { return payload_is(m, id, "v", "secret"); };
    auto echo = [](const Msg& m, const std::string& id) { return payload_is(m, id, "x", 55); };
    auto greyed = [](const Msg& m, const std::string& id) { return payload_is(m, id, "operable", false); };
    auto copy = [](const Msg& m, const std::string& id) { return is_type(m, "input") && about(m, id); };
    auto binary = [](const Msg& m, const std::string& id) {
        return m.binary && m.payload == binary_frame(1, id, "FRAME");
    };
    auto nothing = [](Canvas&) {};
    return {
        {"live update without roles",
         [](Canvas& c) {
             c.source->send_json({{"type", "update"}, {"id", "locked"}, {"payload", {{"v", "secret"}}}});
             c.source->send_json({{"type", "update"}, {"id", "open"}, {"payload", {{"v", "secret"}}}});
         },
         live_until(live_update), live_update},
        {"stored update state in a later initial sync", nothing, later_sync, live_update},
        {"position echo",
         [](Canvas& c) {
             c.op->send_json({{"type", "layout"}, {"id", c.locked}, {"x", 55}, {"y", 66}});
             c.op->send_json({{"type", "layout"}, {"id", c.open}, {"x", 55}, {"y", 66}});
         },
         live_until(echo), echo},
        {"binary frame named after the panel",
         [](Canvas& c) {
             c.source->send_binary(binary_frame(1, "locked", "FRAME"));
             c.source->send_binary(binary_frame(1, "open", "FRAME"));
         },
         live_until(binary), binary},
        {"subscribe copy",
         [](Canvas& c) {
             c.op->send_json({{"type", "input"}, {"id", c.locked}, {"payload", "pressed"}});
             c.op->send_json({{"type", "input"}, {"id", c.open}, {"payload", "pressed"}});
         },
         live_until(copy), copy},
        {"describe", nothing,
         [](Canvas& c, WsTestClient&, const std::string& token) {
             auto r = test::http_request(c.port, "GET", "/__describe__", {{"Cookie", "pc_session=" + token}});
             std::vector<Msg> out;
             auto j = parse_json(r.body).value_or(Json());
             if (r.status != 200 || !j.contains("components")) return out;
             for (const auto& el : j["components"]) out.push_back(Msg{false, to_text(el), el});
             return out;
         },
         [](const Msg& m, const std::string& id) { return about(m, id); }},
        // Last: the source goes for good.
        {"greyed-out update when the source goes offline",
         [](Canvas& c) {
             c.source->send_close();
             c.source->wait_disconnect(kWait);
             c.source.reset();
         },
         live_until(greyed), greyed},
        {"greyed-out update in a later initial sync", nothing, later_sync, greyed},
    };
}

void expect_admins_only(Canvas& c) {
    for (const KindCase& k : kinds()) {
        SCOPED_TRACE(k.name);
        k.trigger(c);
        auto to_admin = k.receive(c, *c.admin, c.admin_token);
        auto to_guest = k.receive(c, *c.guest, c.guest_token);
        auto any = [&](const std::vector<Msg>& got, const std::string& qid) {
            for (const auto& m : got)
                if (k.is_it(m, qid)) return true;
            return false;
        };
        EXPECT_TRUE(any(to_admin, c.locked));
        EXPECT_TRUE(any(to_admin, c.open));
        EXPECT_TRUE(any(to_guest, c.open));
        EXPECT_FALSE(any(to_guest, c.locked));
        // Nothing at all about the locked panel, of whatever kind.
        for (const auto& m : to_guest) {
            EXPECT_FALSE(about(m, c.locked)) << m.payload;
            EXPECT_EQ(m.payload.find(c.locked), std::string::npos) << m.payload;
        }
    }
}

TEST(PanelRoles, AdminOnlyPanelReachesAdminsOnly) {
    DaemonProcess d({"--password", "pw"}, {{"KORVEL_ROLE_PASSWORDS", "admin=ad,guest=gu"}});
    ASSERT_FALSE(d.banner().empty()) << d.stderr_text();
    Canvas c;
    c.port = d.port();
    c.admin_token = d.login("ad");
    c.guest_token = d.login("gu");
    ASSERT_FALSE(c.admin_token.empty() || c.guest_token.empty());
    c.source = register_panels(d.port(), d.login("pw"));
    ASSERT_TRUE(c.source);
    ASSERT_TRUE(c.connect_viewers([](WsTestClient& v) { return prefix_of(v, "plant"); }));
    expect_admins_only(c);
}

TEST(PanelRoles, MergedPeerPanelReachesThisDaemonsAdminsOnly) {
    // The peer's link logs in there as an admin: it is sent the locked
    // panel, which this daemon must keep from its own guests.
    DaemonProcess peer({"--password", "pw"}, {{"KORVEL_ROLE_PASSWORDS", "admin=ad,guest=gu"}});
    DaemonProcess here({"--password", "pw2"}, {{"KORVEL_ROLE_PASSWORDS", "admin=ad2,guest=gu2"}});
    ASSERT_FALSE(peer.banner().empty()) << peer.stderr_text();
    ASSERT_FALSE(here.banner().empty()) << here.stderr_text();
    Canvas c;
    c.port = here.port();
    c.admin_token = here.login("ad2");
    c.guest_token = here.login("gu2");
    ASSERT_FALSE(c.admin_token.empty() || c.guest_token.empty());
    c.source = register_panels(peer.port(), peer.login("pw"));
    ASSERT_TRUE(c.source);

    const std::string label = "127.0.0.1:" + std::to_string(peer.port());
    ASSERT_TRUE(c.connect_viewers([&](WsTestClient& op) {
        op.send_json({{"type", "merge_add"}, {"uri", label}});
        if (!op.next_of_type("merge_auth_required", kWait)) return std::string();
        op.send_json({{"type", "merge_auth"}, {"uri", label}, {"password", "ad"}});
        std::string sid = prefix_of(op, label);
        // The peer's own source id comes after this daemon's.
        return sid.empty() ? sid : sid + "s0:";
    }));
    expect_admins_only(c);
}

// An update that names roles of its own, for a panel registered without
// any: its members reach a later admin's initial sync, never a later
// guest's, until an update for everyone sets them again.
TEST(PanelRoles, UpdateNamingRolesKeepsThemInTheStoredState) {
    DaemonProcess d({"--password", "pw"}, {{"KORVEL_ROLE_PASSWORDS", "admin=ad,guest=gu"}});
    ASSERT_FALSE(d.banner().empty()) << d.stderr_text();
    const std::string admin_token = d.login("ad"), guest_token = d.login("gu");
    ASSERT_FALSE(admin_token.empty() || guest_token.empty());
    auto watcher = join(d.port(), "/ws?vname=watcher", admin_token, nullptr, 0, kWait);
    auto guest_watcher = join(d.port(), "/ws?vname=gwatcher", guest_token, nullptr, 0, kWait);
    auto src = join(d.port(), "/ws?source=1&label=payroll", d.login("pw"), nullptr, 0, kWait);
    ASSERT_TRUE(watcher && guest_watcher && src);
    src->send_json({{"type", "register"}, {"id", "table"}, {"kind", "table"}, {"x", 0}, {"y", 0}});
    const std::string prefix = prefix_of(*watcher, "payroll");
    ASSERT_FALSE(prefix.empty());
    const std::string table = prefix + "table";

    // Sends an update and waits until a viewer it reaches has it: handled.
    auto send_update = [&](const Json& payload, const std::optional<std::vector<std::string>>& roles) {
        Json u = {{"type", "update"}, {"id", "table"}, {"payload", payload}};
        if (roles) u["roles"] = *roles;
        src->send_json(u);
        const bool for_guests = roles && std::find(roles->begin(), roles->end(), "guest") != roles->end();
        auto got = read_until(for_guests ? *guest_watcher : *watcher, [&](const Msg& m) {
            return is_type(m, "update") && about(m, table) && m.json["payload"] == payload;
        });
        return !got.empty() && is_type(got.back(), "update");
    };
    // The table's stored state in the initial sync of a viewer of `token`,
    // and whether anything in that sync names `text`.
    auto synced = [&](const std::string& token, const std::string& text) {
        auto v = join(d.port(), "/ws", token, nullptr, 0, kWait);
        std::pair<Json, bool> out{Json::object(), false};
        if (!v) return out;
        for (const auto& m : read_until(*v, [](const Msg& m) { return is_type(m, "merge_sources"); })) {
            if (m.payload.find(text) != std::string::npos) out.second = true;
            if (is_type(m, "update") && about(m, table))
                for (const auto& [k, val] : m.json["payload"].items()) out.first[k] = val;
        }
        return out;
    };

    ASSERT_TRUE(send_update({{"title", "Payroll"}, {"rows", "PUBLIC-ROWS"}}, std::nullopt));
    ASSERT_TRUE(send_update({{"rows", "ADMIN-ONLY-ROWS"}, {"total", "ADMIN-ONLY-TOTAL"}},
                            std::vector<std::string>{"admin", "auditor"}));
    ASSERT_TRUE(send_update({{"note", "GUEST-NOTE"}}, std::vector<std::string>{"guest"}));

    auto guest = synced(guest_token, "ADMIN-ONLY");
    EXPECT_FALSE(guest.second) << to_text(guest.first);
    EXPECT_EQ(guest.first, Json({{"title", "Payroll"}, {"rows", "PUBLIC-ROWS"}, {"note", "GUEST-NOTE"}}));
    auto admin = synced(admin_token, "GUEST-NOTE");
    EXPECT_FALSE(admin.second) << to_text(admin.first);
    EXPECT_EQ(admin.first,
              Json({{"title", "Payroll"}, {"rows", "ADMIN-ONLY-ROWS"}, {"total", "ADMIN-ONLY-TOTAL"}}));

    // An update for everyone sets the rows again: admins, as they saw live,
    // now have the later rows; what only they were given stays theirs.
    ASSERT_TRUE(send_update({{"rows", "NEW-ROWS"}}, std::nullopt));
    guest = synced(guest_token, "ADMIN-ONLY");
    EXPECT_FALSE(guest.second) << to_text(guest.first);
    EXPECT_EQ(guest.first, Json({{"title", "Payroll"}, {"rows", "NEW-ROWS"}, {"note", "GUEST-NOTE"}}));
    admin = synced(admin_token, "GUEST-NOTE");
    EXPECT_EQ(admin.first, Json({{"title", "Payroll"}, {"rows", "NEW-ROWS"}, {"total", "ADMIN-ONLY-TOTAL"}}));
}

}  // namespace
}  // namespace rz
