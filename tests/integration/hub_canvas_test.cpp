// The hub over real WebSocket connections to the running daemon: sources and
// viewers meeting on one canvas.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "support/canvas_clients.hpp"
#include "support/daemon_process.hpp"
#include "support/ws_test_client.hpp"

namespace rz {
namespace {

using namespace std::chrono_literals;
using test::binary_frame;
using test::DaemonProcess;
using test::WsTestClient;

// Each test starts its own daemon through start(), optionally with extra environment, and then
// opens WebSocket clients against that daemon's port.
class HubCanvas : public ::testing::Test {
protected:
    std::unique_ptr<DaemonProcess> daemon;

    // An ASSERT in this void helper returns only from start(), and when it fails the daemon's
    // stderr is printed.
    void start(test::Headers env = {}) {
        daemon = std::make_unique<DaemonProcess>(std::vector<std::string>{}, std::move(env));
        ASSERT_FALSE(daemon->banner().empty()) << daemon->stderr_text();
    }

    // Returns nullptr when the connection or the upgrade fails; `status` receives the HTTP status,
    // so a refused upgrade such as 401 can be checked.
    std::unique_ptr<WsTestClient> ws(const std::string& target,
                                     std::optional<std::string> token = std::nullopt,
                                     int* status = nullptr) {
        auto c = std::make_unique<WsTestClient>();
        if (!c->connect(daemon->port())) return nullptr;
        if (!c->handshake(daemon->port(), target, token, status)) return nullptr;
        return c;
    }

    // Connects and reads the welcome and the presence; the welcome.
    Json join(std::unique_ptr<WsTestClient>& c, const std::string& target,
              std::optional<std::string> token = std::nullopt) {
        // Expects exactly a welcome and then a presence; any other order adds a non-fatal failure,
        // and on a failed upgrade an empty Json is returned so the caller goes on.
        c = ws(target, std::move(token));
        if (!c) {
            ADD_FAILURE() << "no upgrade for " << target;
            return Json();
        }
        auto w = c->next_json();
        EXPECT_TRUE(w && (*w)["type"] == "welcome");
        auto p = c->next_json();
        EXPECT_TRUE(p && (*p)["type"] == "presence");
        return w.value_or(Json());
    }

    std::string login(const std::string& password) {
        auto r = daemon->http("POST", "/__auth__",
                              {{"Content-Type", "application/x-www-form-urlencoded"}},
                              "password=" + password);
        EXPECT_EQ(r.status, 303);
        std::string cookie = r.header("Set-Cookie");
        auto start = cookie.find("pc_session=");
        auto end = cookie.find(';');
        if (start == std::string::npos) return {};
        // 11 is the length of "pc_session=". For "pc_session=abc; Path=/", start is 0 and end is
        // 14, giving substr(11, 3) = "abc"; with no ';' the huge count takes the rest of the
        // header.
        return cookie.substr(start + 11, end - start - 11);
    }

    // The sid that merge_sources gives `label`.
    static std::string sid_of(const Json& merge_sources, const std::string& label) {
        // Returns the first entry whose label matches, or an empty string when none does.
        for (const auto& s : merge_sources["sources"])
            if (s["label"] == label) return s["sid"];
        return {};
    }
};

TEST_F(HubCanvas, SourceRegistersUpdatesAndRemovesUnderQualifiedIds) {
    start();
    std::unique_ptr<WsTestClient> a, src, b;
    join(a, "/ws");
    Json sw = join(src, "/ws?source=1&label=cam");
    // A source's own welcome reports its device as "desktop".
    EXPECT_EQ(sw["you"]["device"], "desktop");
    auto p = a->next_json();
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)["type"], "presence");
    // The source counts in presence like any viewer, so the count is 2.
    EXPECT_EQ((*p)["count"], 2u);
    auto ms = a->next_of_type("merge_sources");
    ASSERT_TRUE(ms);
    std::string sid = sid_of(*ms, "cam");
    ASSERT_FALSE(sid.empty());
    // The only source on this canvas is the first entry of the list.
    EXPECT_EQ((*ms)["sources"][0]["status"], "live");

    ASSERT_TRUE(src->send_json({{"type", "register"}, {"id", "btn"}, {"kind", "button"},
                                {"x", 10}, {"y", 20}}));
    auto reg = a->next_of_type("register");
    ASSERT_TRUE(reg);
    // Viewers see the source's bare id as "<sid>:btn", with the source's label as its owner.
    EXPECT_EQ((*reg)["id"], sid + ":btn");
    EXPECT_EQ((*reg)["owner"], "cam");

    // A chat sent before the late viewer joins, so that the history replay can be checked.
    ASSERT_TRUE(a->send_json({{"type", "chat"}, {"text", "before b"}}));
    auto chat = a->next_of_type("chat");
    ASSERT_TRUE(chat);

    // A late viewer: welcome, presence, the chat history, then the
    // registration, then the list.
    b = ws("/ws");
    ASSERT_TRUE(b);
    // The late viewer must get exactly these five messages in this order, with the registration
    // and the chat matching what was sent earlier.
    std::vector<std::string> order;
    for (int i = 0; i < 5; ++i) {
        auto j = b->next_json();
        ASSERT_TRUE(j) << i;
        order.push_back((*j)["type"]);
        if ((*j)["type"] == "register") {
            EXPECT_EQ((*j)["id"], sid + ":btn");
        }
        if ((*j)["type"] == "chat") {
            EXPECT_EQ(to_text(*j), to_text(*chat));
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"welcome", "presence", "chat", "register",
                                               "merge_sources"}));

    // The source keeps using its bare id; the daemon qualifies it again for every viewer.
    ASSERT_TRUE(src->send_json({{"type", "update"}, {"id", "btn"}, {"payload", {{"label", "Go"}}}}));
    for (auto* v : {a.get(), b.get()}) {
        auto u = v->next_of_type("update");
        ASSERT_TRUE(u);
        EXPECT_EQ((*u)["id"], sid + ":btn");
        EXPECT_EQ((*u)["payload"]["label"], "Go");
    }
    ASSERT_TRUE(src->send_json({{"type", "remove"}, {"id", "btn"}}));
    for (auto* v : {a.get(), b.get()}) {
        auto r = v->next_of_type("remove");
        ASSERT_TRUE(r);
        // Compared as exact text, keys sorted: the remove carries only the qualified id.
        EXPECT_EQ(to_text(*r), "{\"id\":\"" + sid + ":btn\",\"type\":\"remove\"}");
    }
}

TEST_F(HubCanvas, DrawingOnTheHostCanvasAndOnASourceLayer) {
    start();
    std::unique_ptr<WsTestClient> a, b, src;
    join(a, "/ws");
    join(b, "/ws");
    join(src, "/ws?source=1&label=pen");
    auto ms = a->next_of_type("merge_sources");
    ASSERT_TRUE(ms);
    std::string sid = sid_of(*ms, "pen");

    // Free drawing: the other viewer and the source get it, ids unchanged.
    Json host_diff = {{"added", {{"shape:a1", {{"id", "shape:a1"}, {"x", 1}}}}},
                      {"removed", Json::object()},
                      {"updated", Json::object()}};
    ASSERT_TRUE(a->send_json({{"type", "draw"}, {"diff", host_diff}}));
    for (auto* v : {b.get(), src.get()}) {
        auto d = v->next_of_type("draw");
        ASSERT_TRUE(d);
        EXPECT_EQ(to_text(*d), to_text(Json{{"diff", host_diff}, {"type", "draw"}}));
    }

    // On the source's layer: only the source, in its own ids.
    Json layer_diff = {{"added", {{sid + ":r1", {{"id", sid + ":r1"}, {"x", 5}}}}},
                       {"removed", Json::object()},
                       {"updated", Json::object()}};
    ASSERT_TRUE(a->send_json({{"type", "draw"}, {"diff", layer_diff}}));
    auto d = src->next_of_type("draw");
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)["diff"]["added"].begin().key(), "r1");
    EXPECT_EQ((*d)["diff"]["added"]["r1"]["id"], "r1");

    // The sender never gets its own drawing back; a newcomer sees the host part.
    std::vector<Json> seen;
    // `seen` collects the frames skipped while waiting; a 300 ms wait with no draw shows that
    // neither the sender nor the other viewer got the layer drawing.
    EXPECT_FALSE(a->next_of_type("draw", 300ms, &seen));
    EXPECT_FALSE(b->next_of_type("draw", 300ms, &seen));
    std::unique_ptr<WsTestClient> c = ws("/ws");
    ASSERT_TRUE(c);
    // A newcomer's sync holds the host shape drawn earlier.
    auto sync = c->next_of_type("draw");
    ASSERT_TRUE(sync);
    EXPECT_TRUE((*sync)["diff"]["added"].contains("shape:a1"));
}

TEST_F(HubCanvas, RolesDecideWhoSeesARestrictedPanel) {
    start({{"KORVEL_ROLE_PASSWORDS", "admin=pa,user=pu"}});
    int status = 0;
    // With role passwords set, an upgrade without a token is refused with 401.
    EXPECT_FALSE(ws("/ws", std::nullopt, &status));
    EXPECT_EQ(status, 401);

    std::string admin_token = login("pa");
    std::string user_token = login("pu");
    ASSERT_FALSE(admin_token.empty());
    ASSERT_FALSE(user_token.empty());
    std::unique_ptr<WsTestClient> admin, user, src;
    Json aw = join(admin, "/ws", admin_token);
    Json uw = join(user, "/ws", user_token);
    EXPECT_EQ(aw["you"]["role"], "admin");
    EXPECT_EQ(uw["you"]["role"], "user");
    EXPECT_EQ(aw["auth"], true);
    // The source joins with the admin token.
    join(src, "/ws?source=1&label=ctl", admin_token);

    // "secret" is limited to admin. The admin gets both registrations in order, while the user's
    // first registration is "open", which shows that "secret" was held back from the user.
    ASSERT_TRUE(src->send_json({{"type", "register"}, {"id", "secret"}, {"roles", {"admin"}}}));
    ASSERT_TRUE(src->send_json({{"type", "register"}, {"id", "open"}}));
    auto r = admin->next_of_type("register");
    ASSERT_TRUE(r);
    // Only the part from the ':' on is compared, because the sid before it is not read in this
    // test.
    EXPECT_EQ((*r)["id"].get<std::string>().substr((*r)["id"].get<std::string>().find(':')),
              ":secret");
    r = admin->next_of_type("register");
    ASSERT_TRUE(r);
    r = user->next_of_type("register");
    ASSERT_TRUE(r);
    std::string open_id = (*r)["id"];
    EXPECT_EQ(open_id.substr(open_id.find(':')), ":open");
}

TEST_F(HubCanvas, BinaryStreamsArePrefixedAndInputReachesTheOwner) {
    start();
    std::unique_ptr<WsTestClient> v, src;
    join(v, "/ws");
    join(src, "/ws?source=1&label=cam");
    auto ms = v->next_of_type("merge_sources");
    ASSERT_TRUE(ms);
    std::string sid = sid_of(*ms, "cam");

    // binary_frame(kind, id, data): the source sends bare ids and viewers receive them prefixed
    // with the sid; frames from a viewer carry the prefix and reach the source without it.
    ASSERT_TRUE(src->send_binary(binary_frame(1, "video", "\xFF\xD8jpeg")));
    auto got = v->next_binary();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, binary_frame(1, sid + ":video", "\xFF\xD8jpeg"));

    // Far above a client library's usual limits, well within the daemon's.
    std::string big(20 << 20, 'j');
    ASSERT_TRUE(src->send_binary(binary_frame(3, "blob", big)));
    got = v->next_binary(30s);
    ASSERT_TRUE(got);
    // Compared with == inside EXPECT_TRUE, so a failure does not print two 20 MiB strings.
    EXPECT_TRUE(*got == binary_frame(3, sid + ":blob", big));

    ASSERT_TRUE(v->send_binary(binary_frame(5, sid + ":pad", "xy")));
    got = src->next_binary();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, binary_frame(5, "pad", "xy"));

    ASSERT_TRUE(src->send_json({{"type", "register"}, {"id", "btn"}}));
    ASSERT_TRUE(v->next_of_type("register"));
    // Input addressed to a qualified id reaches the owning source under its bare id.
    ASSERT_TRUE(v->send_json({{"type", "input"}, {"id", sid + ":btn"}, {"payload", {{"v", 1}}}}));
    auto in = src->next_of_type("input");
    ASSERT_TRUE(in);
    EXPECT_EQ((*in)["id"], "btn");
    EXPECT_EQ((*in)["payload"]["v"], 1);
}

TEST_F(HubCanvas, DownloadAndUploadAreRelayedThroughASource) {
    start();
    std::unique_ptr<WsTestClient> src;
    join(src, "/ws?source=1&label=files");

    // http() blocks until the reply, so it runs on another thread while the test plays the
    // source's part in the exchange.
    auto download = std::async(std::launch::async,
                               [this] { return daemon->http("GET", "/__download__/tok1"); });
    auto pull = src->next_of_type("file_pull");
    ASSERT_TRUE(pull);
    EXPECT_EQ((*pull)["token"], "tok1");
    std::string req = (*pull)["reqId"];
    ASSERT_TRUE(src->send_json(
        {{"type", "file_meta"}, {"reqId", req}, {"ok", true}, {"filename", "a.txt"}}));
    // The content goes as a kind-6 binary frame keyed by the reqId of the pull, after the
    // file_meta.
    ASSERT_TRUE(src->send_binary(binary_frame(6, req, "hello file")));
    ASSERT_EQ(download.wait_for(20s), std::future_status::ready);
    auto reply = download.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "hello file");
    // The filename given in file_meta becomes the attachment name.
    EXPECT_EQ(reply.header("Content-Disposition"), "attachment; filename=\"a.txt\"");

    auto upload = std::async(std::launch::async, [this] {
        return daemon->http("POST", "/__upload__/tok2?name=dir/x.bin",
                            {{"Content-Type", "application/x-thing"}}, "DATA");
    });
    auto push = src->next_of_type("file_push");
    ASSERT_TRUE(push);
    // The upload's name "dir/x.bin" reaches the source as "x.bin", without its directory part.
    EXPECT_EQ((*push)["name"], "x.bin");
    EXPECT_EQ((*push)["token"], "tok2");
    EXPECT_EQ((*push)["content_type"], "application/x-thing");
    req = (*push)["reqId"];
    auto body = src->next_binary();
    ASSERT_TRUE(body);
    // The upload body reaches the source as a kind-6 frame keyed by the push's reqId.
    EXPECT_EQ(*body, binary_frame(6, req, "DATA"));
    ASSERT_TRUE(src->send_json(
        {{"type", "file_ack"}, {"reqId", req}, {"ok", true}, {"name", "x.bin"}, {"size", 4}}));
    ASSERT_EQ(upload.wait_for(20s), std::future_status::ready);
    auto up = upload.get();
    EXPECT_EQ(up.status, 200);
    // The HTTP reply to the upload is JSON carrying the source's ok.
    auto ack = parse_json(up.body);
    ASSERT_TRUE(ack) << up.body;
    EXPECT_EQ((*ack)["ok"], true);
}

TEST_F(HubCanvas, HeartbeatTimeOutDisconnectsASilentViewer) {
    // A heartbeat timeout of 0.5: the quiet viewer never sends anything, while the watcher pings
    // on each round to stay connected.
    start({{"KORVEL_HEARTBEAT_TIMEOUT", "0.5"}});
    std::unique_ptr<WsTestClient> quiet, watcher;
    join(quiet, "/ws");
    join(watcher, "/ws");
    bool gone = false;
    for (int i = 0; i < 50 && !gone; ++i) {
        ASSERT_TRUE(watcher->send_ping("hb"));
        auto f = watcher->next_frame(2s);
        // Every round must bring some frame within 2 s; none at all means the pinging watcher was
        // dropped as well.
        ASSERT_TRUE(f) << "the pinging viewer was dropped";
        if (f->type == WsFrame::Type::Text) {
            auto j = parse_json(f->payload);
            gone = j && (*j)["type"] == "presence" && (*j)["count"] == 1u;
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(gone);
    bool saw_close = false;
    // The silent viewer is sent a close frame before its connection ends.
    EXPECT_TRUE(quiet->wait_disconnect(5s, &saw_close));
    EXPECT_TRUE(saw_close);
}

TEST_F(HubCanvas, DisconnectedSourceIsGreyedAndReattachedUnderItsSid) {
    start();
    std::unique_ptr<WsTestClient> v, src;
    join(v, "/ws");
    join(src, "/ws?source=1&label=cam");
    auto ms = v->next_of_type("merge_sources");
    ASSERT_TRUE(ms);
    std::string sid = sid_of(*ms, "cam");
    ASSERT_TRUE(src->send_json({{"type", "register"}, {"id", "btn"}}));
    ASSERT_TRUE(v->next_of_type("register"));

    // A closed source's panels are not removed but greyed (opacity 0.45, not operable), and the
    // source is listed as offline.
    src->send_close();
    EXPECT_TRUE(src->wait_disconnect(5s));
    auto grey = v->next_of_type("update");
    ASSERT_TRUE(grey);
    EXPECT_EQ(to_text(*grey), "{\"id\":\"" + sid +
                                  ":btn\",\"payload\":{\"opacity\":0.45,\"operable\":false},"
                                  "\"type\":\"update\"}");
    ms = v->next_of_type("merge_sources");
    ASSERT_TRUE(ms);
    EXPECT_EQ((*ms)["sources"][0]["status"], "offline");

    // Coming back under the same label keeps the same sid: the old panel is removed and the source
    // is listed as live again.
    join(src, "/ws?source=1&label=cam");
    auto removed = v->next_of_type("remove");
    ASSERT_TRUE(removed);
    EXPECT_EQ((*removed)["id"], sid + ":btn");
    ms = v->next_of_type("merge_sources");
    ASSERT_TRUE(ms);
    EXPECT_EQ((*ms)["sources"][0]["status"], "live");
    EXPECT_EQ(sid_of(*ms, "cam"), sid);
}

}  // namespace
}  // namespace rz
