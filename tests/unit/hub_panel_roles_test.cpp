// A panel registered with roles: every message about it, whichever
// dispatcher sends it, reaches only sessions holding one of those roles.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "hub/binary_relay.hpp"
#include "hub/components.hpp"
#include "hub/merge_commands.hpp"
#include "hub/source_dispatch.hpp"
#include "../support/hub_sources.hpp"

using namespace rz;
using namespace rz::test;

namespace {

// kAdminSender is a second admin, so the viewer who acts is never the admin whose queue is
// counted.
constexpr uint64_t kSourceConn = 50;
constexpr uint64_t kGuest = 1, kAdmin = 2, kNoRole = 3, kAdminSender = 4;

// Source "cam" (s2) with the panel "p" for admins only and the panel "q"
// for everybody; viewers with the roles guest, admin, none, and a second
// admin who operates the panels.
struct RolesHub {
    HubFixture fx;
    // Members are initialised in declaration order, so fx exists before the source and viewers are
    // added; the source cam is given the sid s2.
    std::shared_ptr<Outbox> src = put_source(fx, "cam", "s2", kSourceConn);
    std::shared_ptr<Outbox> guest = fx.add_viewer(kGuest, "guest");
    std::shared_ptr<Outbox> admin = fx.add_viewer(kAdmin, "admin");
    std::shared_ptr<Outbox> norole = fx.add_viewer(kNoRole);
    std::shared_ptr<Outbox> sender = fx.add_viewer(kAdminSender, "admin");

    // The registrations arrive from the source as the hub would receive them, then every queue is
    // emptied so that each test counts only its own step.
    RolesHub() {
        from_source(R"({"type":"register","id":"p","x":1,"y":2,"roles":["admin"]})");
        from_source(R"({"type":"register","id":"q","x":1,"y":2})");
        drop_queued({src, guest, admin, norole, sender});
    }
    void from_source(const std::string& text) { handle_source_message(fx.sp, "cam", kSourceConn, j(text)); }
    void from_viewer(uint64_t id, const std::string& text) {
        Json msg = j(text);
        // Type and id are read from the message itself; every message built here carries both as
        // strings.
        handle_component_message(fx.sp, id, msg, *get_string(msg, "type"), *get_string(msg, "id"));
    }
    // What a viewer connecting now would be sent, queued on `ob`.
    void newcomer_sync(uint64_t id, const std::shared_ptr<Outbox>& ob) {
        // Holds the mutex while reading the stored role and building the sync, then queues each
        // text on ob as a joining session would receive it; id must be a known connection.
        std::lock_guard lk(fx.sp->mu);
        auto role = find_connection(fx.st(), id)->role;
        for (const auto& t : initial_sync_messages(fx.st(), HubFixture::session(id, ConnKind::Viewer, {}, role)))
            push_outbox(ob, OutMsg::text(t));
    }
};

// How many queued messages (text or binary) name `qid` and hold `marker`. Drains.
size_t count_about(const std::shared_ptr<Outbox>& ob, const std::string& qid, const std::string& marker) {
    // A message counts only if it holds both the prefixed id and the marker, so messages about the
    // other panel are not counted.
    size_t n = 0;
    for (auto& m : ob->drain()) {
        std::string_view p = m.payload();
        if (p.find(qid) != std::string_view::npos && p.find(marker) != std::string_view::npos) ++n;
    }
    return n;
}

struct KindCase {
    const char* name;
    // Makes the hub send one kind of message about the panel `local`.
    std::function<void(RolesHub&, const std::string& local)> act;
    // A part of that message that no other message of the step holds.
    const char* marker;
};

// Each entry drives one way a message about a panel leaves the hub. The two parameterised tests
// run every entry against the admin-only p and the open q. A binary frame names the panel by its
// local id, and the hub adds the s2: prefix.
const KindCase kKinds[] = {
    {"LiveUpdateWithoutRoles",
     [](RolesHub& h, const std::string& id) {
         h.from_source(R"({"type":"update","id":")" + id + R"(","payload":{"v":"secret"}})");
     },
     R"("v":"secret")"},
    {"OrderWithoutRoles",
     [](RolesHub& h, const std::string& id) { h.from_source(R"({"type":"order","id":")" + id + R"(","op":"front"})"); },
     R"("type":"order")"},
    {"StoredStateInALaterSync",
     [](RolesHub& h, const std::string& id) {
         h.from_source(R"({"type":"update","id":")" + id + R"(","payload":{"v":"secret"}})");
         // The live update is dropped so only what the later sync replays is counted; the sender's
         // queue is never counted and is left alone.
         drop_queued({h.guest, h.admin, h.norole});
         h.newcomer_sync(kGuest, h.guest);
         h.newcomer_sync(kAdmin, h.admin);
         h.newcomer_sync(kNoRole, h.norole);
     },
     R"("v":"secret")"},
    {"GreyedUpdateWhenTheSourceGoes",
     [](RolesHub& h, const std::string&) {
         std::lock_guard lk(h.fx.sp->mu);
         // Releasing the owning outbox takes cam offline, which greys its panels with operable
         // false.
         release_source_owner(h.fx.st(), "cam", h.src);
     },
     R"("operable":false)"},
    {"GreyedUpdateInALaterSync",
     [](RolesHub& h, const std::string&) {
         {
             std::lock_guard lk(h.fx.sp->mu);
             release_source_owner(h.fx.st(), "cam", h.src);
         }
         drop_queued({h.guest, h.admin, h.norole});
         h.newcomer_sync(kGuest, h.guest);
         h.newcomer_sync(kAdmin, h.admin);
         h.newcomer_sync(kNoRole, h.norole);
     },
     R"("operable":false)"},
    {"PositionEcho",
     [](RolesHub& h, const std::string& id) {
         // A viewer names a panel with the sid prefix s2:, unlike the source, which uses its own
         // ids.
         h.from_viewer(kAdminSender, R"({"type":"layout","id":"s2:)" + id + R"(","x":7,"y":8})");
     },
     R"("payload":{"x":7,"y":8})"},
    {"MergeOffsetMove",
     [](RolesHub& h, const std::string&) {
         // Shifting s2 by 100 moves both panels, since each was registered with an x.
         handle_merge_command(h.fx.sp, kAdminSender, j(R"({"type":"merge_offset","sid":"s2","x":100,"y":0})"),
                              "merge_offset");
     },
     R"("type":"update")"},
    {"BinaryFrameNamedAfterThePanel",
     [](RolesHub& h, const std::string& id) { relay_binary_frame(h.fx.sp, true, "cam", frame(1, id, "JPEG")); },
     "JPEG"},
    {"SubscribeCopy",
     [](RolesHub& h, const std::string& id) {
         // Every plain viewer subscribes to the panel, so only the role filter decides who gets
         // the copy of the input.
         h.fx.st().subscribers["s2:" + id] = {kGuest, kAdmin, kNoRole};
         h.from_viewer(kAdminSender, R"({"type":"input","id":"s2:)" + id + R"(","payload":"secret"})");
     },
     R"("type":"input")"},
};

// Lets gtest print a case by its name.
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class PanelRoles : public ::testing::TestWithParam<KindCase> {};

TEST_P(PanelRoles, AdminOnlyPanelReachesAdminsOnly) {
    const auto& c = GetParam();
    RolesHub h;
    c.act(h, "p");
    // The admin must get at least one such message; the guest and the viewer with no role get
    // none.
    EXPECT_GE(count_about(h.admin, "s2:p", c.marker), 1u);
    EXPECT_EQ(count_about(h.guest, "s2:p", c.marker), 0u);
    EXPECT_EQ(count_about(h.norole, "s2:p", c.marker), 0u);
}

TEST_P(PanelRoles, OpenPanelReachesEverybody) {
    const auto& c = GetParam();
    RolesHub h;
    c.act(h, "q");
    EXPECT_GE(count_about(h.admin, "s2:q", c.marker), 1u);
    EXPECT_GE(count_about(h.guest, "s2:q", c.marker), 1u);
    EXPECT_GE(count_about(h.norole, "s2:q", c.marker), 1u);
}

// Each instance is named after its KindCase.
INSTANTIATE_TEST_SUITE_P(Kinds, PanelRoles, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PanelRolesOwn, AMessageNamingRolesKeepsThem) {
    RolesHub h;
    // Wider than the registration, and narrower than an open panel's.
    h.from_source(R"({"type":"update","id":"p","payload":{"v":1},"roles":["guest"]})");
    h.from_source(R"({"type":"update","id":"q","payload":{"v":2},"roles":["admin"]})");
    // A message's own roles replace the registration's: only the guest gets p's update, only the
    // admin gets q's, and the viewer with no role gets neither.
    EXPECT_EQ(texts(h.guest), std::vector<std::string>{R"({"id":"s2:p","payload":{"v":1},"roles":["guest"],"type":"update"})"});
    EXPECT_EQ(texts(h.admin), std::vector<std::string>{R"({"id":"s2:q","payload":{"v":2},"roles":["admin"],"type":"update"})"});
    EXPECT_TRUE(texts(h.norole).empty());
}

TEST(PanelRolesOwn, RemoveReachesEverybodyAndARegistrationWithoutRolesOpensThePanel) {
    RolesHub h;
    // A viewer may hold the panel from an earlier, open registration.
    h.from_source(R"({"type":"remove","id":"p"})");
    EXPECT_EQ(texts(h.guest), std::vector<std::string>{R"({"id":"s2:p","type":"remove"})"});
    // Registering p again without roles opens it, so the guest's two texts are this registration
    // and the update after it.
    h.from_source(R"({"type":"register","id":"p"})");
    h.from_source(R"({"type":"update","id":"p","payload":{"v":1}})");
    EXPECT_EQ(texts(h.guest).size(), 2u);
}

TEST(PanelRolesOwn, BinaryFramesNotNamedAfterARestrictedPanelReachEverybody) {
    RolesHub h;
    // p:extra is not exactly p, and an empty name matches no panel, so both frames reach the
    // guest, each named with the s2: prefix.
    relay_binary_frame(h.fx.sp, true, "cam", frame(1, "p:extra", "X"));
    relay_binary_frame(h.fx.sp, true, "cam", frame(1, "", "Y"));
    EXPECT_EQ(binaries(h.guest), (std::vector<std::string>{frame(1, "s2:p:extra", "X"), frame(1, "s2:", "Y")}));
}

}  // namespace
