// Access and input-handling guarantees of the running daemon: every guarded
// route wants a login session, panel roles hold for every component message,
// file names and content types cannot inject headers, no request path
// reaches a file outside the embedded client, a "proxy" chat gets a viewer's
// checks, and the ledger's files are their user's alone.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "support/canvas_clients.hpp"
#include "support/daemon_process.hpp"
#include "support/ws_test_client.hpp"

namespace rz {
namespace {

using namespace std::chrono_literals;
using test::DaemonProcess;
using test::join;
using test::HttpReply;
using test::WsTestClient;

std::string sid_of(WsTestClient& viewer, const std::string& label) {
    for (int i = 0; i < 10; ++i) {
        auto ms = viewer.next_of_type("merge_sources");
        if (!ms) return {};
        for (const auto& s : (*ms)["sources"])
            if (s["label"] == label) return s["sid"];
    }
    return {};
}

TEST(ReliabilitySecurity, EveryGuardedRouteWantsALoginSession) {
    DaemonProcess d({"--password", "pw"}, {{"KORVEL_ROLE_PASSWORDS", "admin=ad"}});
    ASSERT_FALSE(d.banner().empty()) << d.stderr_text();
    const std::string token = d.login("pw");
    ASSERT_FALSE(token.empty());

    struct Case {
        const char* method;
        const char* target;
        int status_with_session;  // no source is connected: the relays answer 404
    };
    const Case guarded[] = {
        {"GET", "/__describe__", 200},
        {"GET", "/__download__/tok", 404},
        {"POST", "/__upload__/tok?name=a.bin", 404},
        {"HEAD", "/__describe__", 200},
    };
    for (const Case& c : guarded) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        for (const test::Headers& h : {test::Headers{}, test::Headers{{"Cookie", "pc_session=guess"}},
                                       test::Headers{{"Cookie", "pc_session=" + token + "x"}}}) {
            HttpReply r = d.http(c.method, c.target, h, std::string_view(c.method) == "POST" ? "body" : "");
            EXPECT_EQ(r.status, 401);
            if (std::string_view(c.method) != "HEAD") {
                EXPECT_EQ(r.body, "login required");
            }
        }
        HttpReply ok = d.http(c.method, c.target, {{"Cookie", "pc_session=" + token}},
                              std::string_view(c.method) == "POST" ? "body" : "");
        EXPECT_EQ(ok.status, c.status_with_session);
    }
    // The client's files: the login page instead, whatever the path.
    for (const char* target : {"/", "/index.html", "/assets/app.js", "/some/deep/route"}) {
        SCOPED_TRACE(target);
        HttpReply r = d.http("GET", target);
        EXPECT_EQ(r.status, 401);
        EXPECT_NE(r.body.find("/__auth__"), std::string::npos);
        EXPECT_NE(d.http("GET", target, {{"Cookie", "pc_session=" + token}}).status, 401);
    }
    // The WebSocket upgrade, for viewers and sources alike.
    for (const char* target : {"/ws", "/ws?source=1&label=x"}) {
        SCOPED_TRACE(target);
        int status = 0;
        EXPECT_FALSE(join(d, target, std::nullopt, &status));
        EXPECT_EQ(status, 401);
        EXPECT_TRUE(join(d, target, token));
    }
    // Open to everyone.
    EXPECT_EQ(d.http("GET", "/__health__").status, 200);
    EXPECT_EQ(d.http("GET", "/__templates__").status, 200);
}

TEST(ReliabilitySecurity, PanelRolesHoldForEveryComponentMessage) {
    DaemonProcess d({"--password", "pw"}, {{"KORVEL_ROLE_PASSWORDS", "admin=ad,guest=gu"}});
    ASSERT_FALSE(d.banner().empty()) << d.stderr_text();
    const std::string admin_token = d.login("ad"), guest_token = d.login("gu"), plain_token = d.login("pw");
    ASSERT_FALSE(admin_token.empty() || guest_token.empty() || plain_token.empty());

    auto admin = join(d, "/ws?name=admin", admin_token);
    auto src = join(d, "/ws?source=1&label=plant", plain_token);
    ASSERT_TRUE(admin && src);
    ASSERT_TRUE(src->send_json({{"type", "register"}, {"id", "locked"}, {"kind", "button"},
                                {"roles", {"admin"}}, {"x", 0}, {"y", 0}}));
    ASSERT_TRUE(src->send_json({{"type", "register"}, {"id", "open"}, {"kind", "button"}, {"x", 0}, {"y", 0}}));
    const std::string sid = sid_of(*admin, "plant");
    ASSERT_FALSE(sid.empty());
    // The source list comes before the registrations are taken: the
    // operations below must meet both panels registered, roles and all.
    bool open_registered = false;
    for (int i = 0; i < 10 && !open_registered; ++i) {
        auto reg = admin->next_of_type("register");
        ASSERT_TRUE(reg) << "the panels were never registered";
        open_registered = (*reg)["id"] == sid + ":open";
    }
    ASSERT_TRUE(open_registered);
    auto guest = join(d, "/ws?name=guest", guest_token);
    auto plain = join(d, "/ws?name=plain", plain_token);
    ASSERT_TRUE(guest && plain);

    const char* types[] = {"input", "set_props", "layout", "request", "graveyard", "restore"};
    std::pair<WsTestClient*, const char*> senders[] = {
        {guest.get(), "guest"}, {plain.get(), "plain"}, {admin.get(), "admin"}};
    for (auto [who, name] : senders)
        for (const char* type : types)
            ASSERT_TRUE(who->send_json({{"type", type}, {"id", sid + ":locked"}, {"who", name},
                                        {"reqId", std::string(name) + type}, {"x", 1}, {"y", 1}}));
    // Each sender's own session handles its messages in order, so a marker
    // sent last by each one comes after all of its own.
    for (auto [who, name] : senders)
        ASSERT_TRUE(who->send_json({{"type", "input"}, {"id", sid + ":open"}, {"who", name}, {"end", true}}));

    std::set<std::string> ends;
    std::multiset<std::string> locked;
    while (ends.size() < 3) {
        auto m = src->next_json(10s);
        ASSERT_TRUE(m) << "markers seen: " << ends.size();
        if (!m->is_object() || !m->contains("who")) continue;
        if ((*m)["id"] == "open" && m->contains("end")) ends.insert((*m)["who"].get<std::string>());
        if ((*m)["id"] == "locked")
            locked.insert((*m)["who"].get<std::string>() + " " + (*m)["type"].get<std::string>());
    }
    std::multiset<std::string> want;
    for (const char* type : types) want.insert(std::string("admin ") + type);
    EXPECT_EQ(locked, want);

    // Binary input frames carry no role check: a guest's kind 5 frame for
    // the locked panel reaches its source.
    std::string f = "\x05";
    std::string name = sid + ":locked";
    f.push_back(static_cast<char>(name.size()));
    f += name + "raw";
    ASSERT_TRUE(guest->send_binary(f));
    auto b = src->next_binary(5s);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->substr(2), "lockedraw");
}

// A source that answers every file_pull with `filename` and a body, and
// records what each file_push announced.
class FileSource {
public:
    FileSource(const DaemonProcess& d) : ws_(join(d, "/ws?source=1&label=files")) {}
    bool ok() const { return ws_ != nullptr; }

    void serve_download(const Json& filename) {
        thread_ = std::thread([this, filename] {
            auto pull = ws_->next_of_type("file_pull", 10s);
            if (!pull) return;
            std::string req = (*pull)["reqId"];
            ws_->send_json({{"type", "file_meta"}, {"reqId", req}, {"ok", true}, {"filename", filename}});
            std::string f = "\x06";
            f.push_back(static_cast<char>(req.size()));
            ws_->send_binary(f + req + "data");
        });
    }
    void serve_upload() {
        thread_ = std::thread([this] {
            auto push = ws_->next_of_type("file_push", 10s);
            if (!push) return;
            announced_ = *push;
            ws_->next_binary(5s);
            ws_->send_json({{"type", "file_ack"}, {"reqId", (*push)["reqId"]}, {"ok", true}});
        });
    }
    Json finish() {
        if (thread_.joinable()) thread_.join();
        return announced_;
    }

private:
    std::unique_ptr<WsTestClient> ws_;
    std::thread thread_;
    Json announced_;
};

TEST(ReliabilitySecurity, FileNamesAndContentTypesCannotInjectHeaders) {
    DaemonProcess d;
    ASSERT_FALSE(d.banner().empty()) << d.stderr_text();
    FileSource src(d);
    ASSERT_TRUE(src.ok());

    struct Case {
        const char* name;
        std::string filename;
        int status;
        std::string disposition;
    };
    const Case downloads[] = {
        {"CR LF and a header", "a.txt\r\nSet-Cookie: pc_session=evil", 500, ""},
        {"bare LF", "a\nX-Evil: 1", 500, ""},
        {"bare CR", "a\rb", 500, ""},
        {"NUL", std::string("a\0b", 3), 500, ""},
        {"DEL", "a\x7f" "b", 500, ""},
        {"quotes are escaped, not ending the value", "my \"report\"; x=\".pdf", 200,
         "attachment; filename=\"my \\\"report\\\"; x=\\\".pdf\"; "
         "filename*=UTF-8''my%20%22report%22%3B%20x%3D%22.pdf"},
        {"a right-to-left override is dropped", "invoice\xe2\x80\xaetxt.exe", 200,
         "attachment; filename=\"invoicetxt.exe\""},
        {"UTF-8 travels in filename*", "r\xc3\xa9sum\xc3\xa9.pdf", 200,
         "attachment; filename=\"r_sum_.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf"},
    };
    for (const Case& c : downloads) {
        SCOPED_TRACE(c.name);
        src.serve_download(c.filename);
        HttpReply r = d.http("GET", "/__download__/t");
        src.finish();
        EXPECT_EQ(r.status, c.status);
        EXPECT_FALSE(r.has_header("Set-Cookie"));
        EXPECT_FALSE(r.has_header("X-Evil"));
        if (c.status == 500) {
            EXPECT_EQ(r.body, "failed to parse header value");
            EXPECT_FALSE(r.has_header("Content-Disposition"));
        } else {
            EXPECT_EQ(r.header("Content-Disposition"), c.disposition);
            EXPECT_EQ(r.body, "data");
        }
    }

    // Upload names travel only inside JSON; a content type that is not plain
    // visible ASCII is replaced.
    src.serve_upload();
    HttpReply up = d.http("POST", "/__upload__/t?name=x%0D%0ASet-Cookie:%20a%3Db",
                          {{"Content-Type", "text/plain\x80\xff"}}, "body");
    Json announced = src.finish();
    EXPECT_EQ(up.status, 200);
    EXPECT_FALSE(up.has_header("Set-Cookie"));
    EXPECT_EQ(up.body, "{\"name\":\"x\\r\\nSet-Cookie: a=b\",\"ok\":true,\"size\":null}");
    EXPECT_EQ(announced["content_type"], "application/octet-stream");
    EXPECT_EQ(announced["name"], "x\r\nSet-Cookie: a=b");
}

TEST(ReliabilitySecurity, NoRequestPathLeavesTheEmbeddedFiles) {
    DaemonProcess d;
    ASSERT_FALSE(d.banner().empty()) << d.stderr_text();
    const HttpReply root = d.http("GET", "/");

    const char* targets[] = {
        "/../../../../../../etc/passwd",
        "/..%2f..%2f..%2f..%2f..%2fetc%2fpasswd",
        "/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
        "/assets/../../../../../../etc/passwd",
        "/assets/..%5c..%5c..%5c..%5cetc%5cpasswd",
        "/..\\..\\..\\..\\..\\etc\\passwd",
        "//etc/passwd",
        "/etc/passwd",
        "/proc/self/environ",
        "/assets/%00/../../../etc/passwd",
        "/%c0%ae%c0%ae/%c0%ae%c0%ae/etc/passwd",
        "/assets/....//....//....//etc/passwd",
    };
    for (const char* target : targets) {
        SCOPED_TRACE(target);
        HttpReply r = d.http("GET", target);
        EXPECT_EQ(r.body.find("root:"), std::string::npos);
        EXPECT_EQ(r.body.find("PATH="), std::string::npos);
        // Either refused, or the client's own fallback page.
        if (r.status == 200) {
            EXPECT_EQ(r.body, root.body);
        } else {
            EXPECT_TRUE(r.status == 400 || r.status == 404) << r.status;
        }
    }
}

// "proxy" marks the connection a peer's link opens, whose chat keeps the
// speaker it had over there; any viewer can add it, so what such a chat
// names is held to what the daemon would give a viewer of its own.
TEST(ReliabilitySecurity, ProxyChatGetsAViewersChecks) {
    DaemonProcess d({"--password", "pw"}, {{"KORVEL_ROLE_PASSWORDS", "admin=ad,guest=gu"}});
    ASSERT_FALSE(d.banner().empty()) << d.stderr_text();
    const std::string guest_token = d.login("gu");
    ASSERT_FALSE(guest_token.empty());
    auto proxy = test::open_ws(d.port(), "/ws?proxy=1&vname=sly", guest_token);
    ASSERT_TRUE(proxy);
    auto welcome = proxy->next_of_type("welcome");
    ASSERT_TRUE(welcome);
    const std::string own_color = (*welcome)["you"]["color"];
    auto reader = join(d, "/ws?vname=reader", guest_token);
    ASSERT_TRUE(reader);

    std::string e_acute_70;
    for (int i = 0; i < 70; ++i) e_acute_70 += "\xC3\xA9";
    struct Case {
        Json name, color;
        std::string want_name, want_color;
    } cases[] = {
        // The daemon's own form: a peer's speaker keeps name and colour.
        {"Ada", "#12ab9f", "Ada", "#12ab9f"},
        {std::string(213, 'N'), "#ef4444", std::string(64, 'N'), "#ef4444"},
        {e_acute_70, "red", e_acute_70.substr(0, 128), own_color},
        {"Eve", "#12ab9f; background:url(x)", "Eve", own_color},
        {"Eve", "#12ab9", "Eve", own_color},
        {"Eve", 7, "Eve", own_color},
        {"   ", "#12ab9f", "sly", "#12ab9f"},
        {Json(), Json(), "sly", own_color},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(to_text(c.name) + " " + to_text(c.color));
        Json chat = {{"type", "chat"}, {"text", "hello " + std::to_string(i)}};
        if (!c.name.is_null()) chat["name"] = c.name;
        if (!c.color.is_null()) chat["color"] = c.color;
        ASSERT_TRUE(proxy->send_json(chat));
        auto got = reader->next_of_type("chat");
        ASSERT_TRUE(got);
        EXPECT_EQ((*got)["text"], chat["text"]);
        EXPECT_EQ((*got)["name"], c.want_name);
        EXPECT_EQ((*got)["color"], c.want_color);
    }
}

// Every panel event lands in the ledger: a file the daemon creates is its
// user's alone, and so are SQLite's files beside it; a file that is there
// already keeps the mode its owner gave it.
TEST(ReliabilitySecurity, LedgerFilesAreTheUsersAlone) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("rz-ledger-mode-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    ASSERT_TRUE(fs::create_directory(dir));
    auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };
    // Whatever umask the test runs under, the daemon's own must not decide.
    const mode_t old_umask = ::umask(022);

    const fs::path fresh = dir / "fresh.db";
    {
        DaemonProcess d({}, {{"KORVEL_LEDGER", fresh.string()}});
        ASSERT_FALSE(d.banner().empty()) << d.stderr_text();
        auto src = join(d, "/ws?source=1&label=ledgered");
        auto viewer = join(d, "/ws");
        ASSERT_TRUE(src && viewer);
        ASSERT_TRUE(viewer->send_json({{"type", "input"}, {"id", "s0:p"}, {"payload", 1}}));
        ASSERT_TRUE(viewer->send_json({{"type", "chat"}, {"text", "written"}}));
        ASSERT_TRUE(viewer->next_of_type("chat"));
        ASSERT_TRUE(fs::exists(fresh));
        EXPECT_EQ(mode(fresh), fs::perms::owner_read | fs::perms::owner_write);
        int beside = 0;
        for (const char* suffix : {"-wal", "-shm", "-journal"}) {
            const fs::path p = fresh.string() + suffix;
            if (!fs::exists(p)) continue;
            ++beside;
            EXPECT_EQ(mode(p), fs::perms::owner_read | fs::perms::owner_write) << p;
        }
        EXPECT_GT(beside, 0);  // the ledger writes ahead
    }

    const fs::path existing = dir / "existing.db";
    { std::ofstream(existing).flush(); }
    fs::permissions(existing, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    {
        DaemonProcess d({}, {{"KORVEL_LEDGER", existing.string()}});
        ASSERT_FALSE(d.banner().empty()) << d.stderr_text();
        EXPECT_EQ(mode(existing), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
    ::umask(old_umask);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace rz
