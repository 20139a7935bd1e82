/*
 * Tests how the hub handles viewer messages aimed at source-owned components. It covers role
 * checks against a panel's stored registration, forwarding to the owning source under the local id
 * with layout coordinates shifted, echoes to other viewers, ledger rows, and the pending-request
 * table that routes a source's response back to its requester. The ComponentHub fixture builds one
 * source "cam" with prefix s2 and two viewers, and opens an in-memory ledger. Each test sends
 * messages through `from` and then reads the outboxes, the ledger rows and the hub state.
 * Responses only find a requester after a request has made an entry.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "hub/components.hpp"
#include "hub/pending_requests.hpp"
#include "hub/presence.hpp"
#include "hub/registry.hpp"
#include "hub/viewer_dispatch.hpp"
#include "../support/hub_sources.hpp"

using namespace rz;
using namespace rz::test;

namespace {

// Connection id of the source "cam"; it is kept apart from the viewer ids 1, 2, 3 and 9 that the
// tests use.
constexpr uint64_t kSourceConn = 50;

// Source "cam" (s2) owning the panel s2:p; two viewers; an open ledger.
struct ComponentHub : ::testing::Test {
    // Declared before the outboxes below because members are initialised in declaration order and
    // each of them is made from fx.
    HubFixture fx;
    // The 30.0 and 20.0 are the amounts the layout tests see subtracted from x and y on the way to
    // this source.
    std::shared_ptr<Outbox> src = put_source(fx, "cam", "s2", kSourceConn, 30.0, 20.0);
    std::shared_ptr<Outbox> v1 = fx.add_viewer(1);
    std::shared_ptr<Outbox> v2 = fx.add_viewer(2);

    // The ledger is opened after every member is built, so each test starts with an empty table
    // that rows() reads back in full.
    ComponentHub() { fx.st().ledger = open_ledger(":memory:"); }

    // Dereferences the string "type" and "id" at once, so every text sent this way must carry both
    // as strings; tests needing other ids call handle_component_message directly.
    void from(uint64_t sender, const std::string& text) {
        Json msg = j(text);
        handle_component_message(fx.sp, sender, msg, *get_string(msg, "type"), *get_string(msg, "id"));
    }
    // Replaces the stored registration of s2:p, which is the record the role check reads.
    void register_panel(const std::string& record) { entry(fx, "cam").components["s2:p"] = j(record); }
    std::vector<std::string> rows() { return ledger_rows(*fx.st().ledger); }
};

struct RoleCase {
    const char* name;
    const char* record;  // the panel's stored registration
    std::optional<std::string> role;
    bool allowed;
};

// Lets gtest print a failing case by its name rather than by its bytes.
void PrintTo(const RoleCase& c, std::ostream* os) { *os << c.name; }

class ComponentRoles : public ComponentHub, public ::testing::WithParamInterface<RoleCase> {};

// An allowed input reaches the source under the local id "p" and leaves one ledger row holding the
// type, the full id and the whole message as sent.
TEST_P(ComponentRoles, RefusedMessagesLeaveNoTrace) {
    const auto& c = GetParam();
    register_panel(c.record);
    fx.add_viewer(9, c.role);
    from(9, R"({"type":"input","id":"s2:p","payload":1})");
    if (c.allowed) {
        EXPECT_EQ(texts(src), std::vector<std::string>{R"({"id":"p","payload":1,"type":"input"})"});
        EXPECT_EQ(rows(), std::vector<std::string>{R"(input|s2:p|{"id":"s2:p","payload":1,"type":"input"})"});
    } else {
        EXPECT_TRUE(texts(src).empty());
        EXPECT_TRUE(rows().empty());
    }
}

// In these cases a roles value that is absent, empty, not an array or holds no strings admits
// anyone, even a viewer without a role. A list of strings admits only an exact, case-sensitive
// match.
INSTANTIATE_TEST_SUITE_P(
    Table, ComponentRoles,
    ::testing::Values(
        RoleCase{"NoRolesNoRole", R"({"id":"s2:p"})", std::nullopt, true},
        RoleCase{"EmptyRolesAnyRole", R"({"roles":[]})", "x", true},
        RoleCase{"NumericRolesOnly", R"({"roles":[1,2]})", std::nullopt, true},
        RoleCase{"RolesNotAnArray", R"({"roles":"admin"})", std::nullopt, true},
        RoleCase{"MatchingRole", R"({"roles":["viewer","admin"]})", "admin", true},
        RoleCase{"OtherCase", R"({"roles":["admin"]})", "Admin", false},
        RoleCase{"OtherRole", R"({"roles":["admin"]})", "guest", false},
        RoleCase{"NoRoleRefused", R"({"roles":["admin"]})", std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The role that counts is the session's, as its record keeps it: neither a
// role its presence entry claims nor a sender no longer connected passes.
TEST_F(ComponentHub, OnlyTheSessionsRoleOpensARestrictedPanel) {
    register_panel(R"({"roles":["admin"]})");
    // A role claimed in the presence entry is not the session's role, so viewer 1 is still
    // refused.
    fx.st().connections.at(1).presence = j(R"({"role":"admin"})");
    from(1, R"({"type":"input","id":"s2:p","payload":1})");
    // Connection 99 was never added, so it has no session to take a role from.
    from(99, R"({"type":"input","id":"s2:p","payload":2})");
    EXPECT_TRUE(texts(src).empty());
    EXPECT_TRUE(rows().empty());
    fx.add_viewer(3, "admin");
    from(3, R"({"type":"input","id":"s2:p","payload":3})");
    EXPECT_EQ(texts(src), std::vector<std::string>{R"({"id":"p","payload":3,"type":"input"})"});
}

TEST_F(ComponentHub, IdWithoutColonIsDroppedBeforeAnything) {
    // A subscriber to "p" would show any echo on v2 if the colonless id got past the first check.
    fx.st().subscribers["p"] = {2};
    from(1, R"({"type":"input","id":"p"})");
    from(1, R"({"type":"request","id":"p","reqId":"q"})");
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(fx.st().pending_requests.empty());
    EXPECT_TRUE(texts(v2).empty());
    EXPECT_TRUE(texts(src).empty());
}

// A request that reaches no source is logged and dropped at once: nobody
// will answer it, so nothing waits for an answer.
TEST_F(ComponentHub, RequestToNoLiveSourceWritesRowOnly) {
    // No source has prefix s9, yet the request still gets a ledger row.
    from(1, R"({"type":"request","id":"s9:p","reqId":"q"})");
    EXPECT_EQ(rows(), std::vector<std::string>{R"(request|s9:p|{"id":"s9:p","reqId":"q","type":"request"})"});
    // Dropping the owner outbox leaves "cam" registered but offline.
    entry(fx, "cam").owner_outbox.reset();
    from(1, R"({"type":"request","id":"s2:p","reqId":"r"})");
    EXPECT_EQ(rows().size(), 2u);
    EXPECT_TRUE(fx.st().pending_requests.empty());
    EXPECT_TRUE(fx.st().connections.at(1).pending_requests.empty());
    EXPECT_TRUE(texts(src).empty());
}

TEST_F(ComponentHub, LayoutShiftsBackForSourceAndEchoesUnshifted) {
    register_panel(R"({"id":"s2:p","x":0,"y":0})");
    // x 100 − 30 gives 70.0 and y 50 − 20 gives 30.0 for the source. The sender gets no echo, v2's
    // update holds only x and y, and the stored registration keeps the unshifted values.
    from(1, R"({"type":"layout","id":"s2:p","x":100,"y":50,"w":null,"extra":true})");
    EXPECT_EQ(texts(src), std::vector<std::string>{
                              R"({"extra":true,"id":"p","type":"layout","w":null,"x":70.0,"y":30.0})"});
    EXPECT_TRUE(texts(v1).empty());
    EXPECT_EQ(texts(v2), std::vector<std::string>{
                             R"({"id":"s2:p","payload":{"x":100,"y":50},"type":"update"})"});
    EXPECT_EQ(to_text(entry(fx, "cam").components.at("s2:p")), R"({"id":"s2:p","x":100,"y":50})");
    EXPECT_EQ(rows().size(), 1u);
}

TEST_F(ComponentHub, LayoutSizeGoesToUpdateState) {
    register_panel(R"({"id":"s2:p"})");
    // Size members go to update_states and not to the registration. The null rotation is dropped,
    // and the string "5" is kept as it came.
    from(1, R"({"type":"layout","id":"s2:p","w":10,"h":"5","rotation":null})");
    EXPECT_EQ(texts(v2), std::vector<std::string>{R"({"id":"s2:p","payload":{"h":"5","w":10},"type":"update"})"});
    EXPECT_EQ(to_text(entry(fx, "cam").update_states.at("s2:p")), R"({"h":"5","w":10})");
}

TEST_F(ComponentHub, LayoutWithoutMembersSendsNoEcho) {
    // A layout whose only member is null is still forwarded, but it has nothing to echo or store.
    from(1, R"({"type":"layout","id":"s2:p","w":null})");
    EXPECT_EQ(texts(src).size(), 1u);
    EXPECT_TRUE(texts(v2).empty());
    EXPECT_EQ(entry(fx, "cam").update_states.count("s2:p"), 0u);
}

TEST_F(ComponentHub, LayoutForOfflineSourceStillMovesAndEchoes) {
    entry(fx, "cam").owner_outbox.reset();
    register_panel(R"({"id":"s2:p"})");
    from(1, R"({"type":"layout","id":"s2:p","x":1})");
    EXPECT_TRUE(texts(src).empty());
    EXPECT_EQ(texts(v2).size(), 1u);
    EXPECT_EQ(to_text(entry(fx, "cam").components.at("s2:p")), R"({"id":"s2:p","x":1})");
}

TEST_F(ComponentHub, SetPropsShiftsOnlyProps) {
    // Only the members inside props are shifted; the top-level x reaches the source as 100, and no
    // viewer is sent an echo.
    from(1, R"({"type":"set_props","id":"s2:p","x":100,"props":{"x":100,"y":50,"c":1}})");
    EXPECT_EQ(texts(src), std::vector<std::string>{
                              R"({"id":"p","props":{"c":1,"x":70.0,"y":30.0},"type":"set_props","x":100})"});
    EXPECT_TRUE(texts(v2).empty());
}

TEST_F(ComponentHub, LocalIdIsEverythingAfterTheFirstColon) {
    // Cutting at the first colon turns "s2:s0:btn" into "s0:btn" and "s2:" into an empty id.
    from(1, R"({"type":"graveyard","id":"s2:s0:btn"})");
    from(1, R"({"type":"restore","id":"s2:"})");
    EXPECT_EQ(texts(src), (std::vector<std::string>{R"({"id":"s0:btn","type":"graveyard"})",
                                                    R"({"id":"","type":"restore"})"}));
}

// A viewer that leaves with requests unanswered leaves nothing of itself
// behind; the other viewer's request is still answered.
TEST_F(ComponentHub, ALeavingViewerTakesItsUnansweredRequestsAlong) {
    for (uint64_t viewer : {1, 2}) handle_client_message(fx.sp, viewer, j(R"({"type":"subscribe","id":"s2:p"})"));
    fx.st().connections.at(1).relay = true;
    from(1, R"({"type":"request","id":"s2:p","reqId":"a"})");
    from(1, R"({"type":"request","id":"s2:p","reqId":"b"})");
    from(2, R"({"type":"request","id":"s2:p","reqId":"c"})");
    // Leaving removes requests a and b, the connection, its presence and its subscription; request
    // c from viewer 2 survives.
    fx.leave(1);
    const State& st = fx.st();
    EXPECT_EQ(st.pending_requests.size(), 1u);
    EXPECT_EQ(st.pending_requests.count("c"), 1u);
    EXPECT_EQ(st.connections.count(1), 0u);
    EXPECT_EQ(presence_message(st)["count"], 1);
    EXPECT_EQ(st.subscribers.at("s2:p"), (std::unordered_set<uint64_t>{2}));
    handle_response(fx.sp, j(R"({"type":"response","reqId":"c","result":1})"));
    EXPECT_EQ(texts(v2), std::vector<std::string>{R"({"reqId":"c","result":1,"type":"response"})"});
}

// A request whose id passes 256 bytes is dropped whole: not passed on,
// not logged, not kept for an answer.
TEST_F(ComponentHub, RequestIdsOverTwoHundredFiftySixBytesAreDropped) {
    // The first pass sends 256 bytes and is kept; the second sends 257 and is dropped. The source
    // count starts again each pass, while the ledger is read whole, so its single row is the one
    // from the first pass.
    for (size_t len : {256, 257}) {
        const std::string rid(len, 'r');
        Json msg = {{"type", "request"}, {"id", "s2:p"}, {"reqId", rid}};
        handle_component_message(fx.sp, 1, msg, "request", "s2:p");
        const bool kept = len <= 256;
        EXPECT_EQ(texts(src).size(), kept ? 1u : 0u) << len;
        EXPECT_EQ(fx.st().pending_requests.count(rid), kept ? 1u : 0u) << len;
        EXPECT_EQ(rows().size(), 1u) << len;  // the one of the request kept
    }
}

TEST_F(ComponentHub, InputIsCopiedToOtherSubscribers) {
    // The sender is skipped and 77 has no connection. v2's copy carries the full id and an added
    // null payload, and the source's copy has neither.
    fx.st().subscribers["s2:p"] = {1, 2, 77};  // 77 has gone away
    from(1, R"({"type":"input","id":"s2:p"})");
    EXPECT_TRUE(texts(v1).empty());
    EXPECT_EQ(texts(v2), std::vector<std::string>{R"({"id":"s2:p","payload":null,"type":"input"})"});
    EXPECT_EQ(texts(src), std::vector<std::string>{R"({"id":"p","type":"input"})"});
}

TEST_F(ComponentHub, GraveyardOfOfflineSourceIsLoggedAndLost) {
    entry(fx, "cam").owner_outbox.reset();
    from(1, R"({"type":"graveyard","id":"s2:p"})");
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_TRUE(texts(src).empty());
    EXPECT_TRUE(texts(v2).empty());
}

TEST_F(ComponentHub, WithoutLedgerMessagesStillFlow) {
    // With no ledger there is nothing to log to, but forwarding goes on.
    fx.st().ledger.reset();
    from(1, R"({"type":"input","id":"s2:p"})");
    EXPECT_EQ(texts(src).size(), 1u);
}

TEST_F(ComponentHub, ResponseIsDeliveredOnceToTheRequester) {
    from(1, R"({"type":"request","id":"s2:p","reqId":"q"})");
    EXPECT_EQ(texts(src), std::vector<std::string>{R"({"id":"p","reqId":"q","type":"request"})"});
    auto deadline = fx.st().pending_requests.at("q").deadline;
    // The deadline lies between 29 and 30 seconds ahead of the request.
    EXPECT_GT(deadline, SteadyClock::now() + std::chrono::seconds(29));
    EXPECT_LE(deadline, SteadyClock::now() + std::chrono::seconds(30));

    handle_response(fx.sp, j(R"({"type":"response","reqId":"q","error":"x","more":1})"));
    // The first response removed the entry, so this second one finds no requester and is dropped.
    handle_response(fx.sp, j(R"({"type":"response","reqId":"q","result":2})"));
    EXPECT_EQ(texts(v1), std::vector<std::string>{R"({"error":"x","more":1,"reqId":"q","type":"response"})"});
    EXPECT_TRUE(texts(v2).empty());
    EXPECT_TRUE(fx.st().pending_requests.empty());
}

TEST_F(ComponentHub, ResponseAfterDeadlineOrToGoneRequesterIsDropped) {
    from(1, R"({"type":"request","id":"s2:p","reqId":"late"})");
    from(2, R"({"type":"request","id":"s2:p","reqId":"gone"})");
    // Moving the deadline into the past makes "late" expired; erasing connection 2 leaves "gone"
    // with no one to deliver to.
    fx.st().pending_requests.at("late").deadline = SteadyClock::now() - std::chrono::seconds(1);
    fx.st().connections.erase(2);
    handle_response(fx.sp, j(R"({"type":"response","reqId":"late"})"));
    handle_response(fx.sp, j(R"({"type":"response","reqId":"gone"})"));
    // A numeric reqId matches no entry. The expectations show that both dropped responses still
    // cleared their entries.
    handle_response(fx.sp, j(R"({"type":"response","reqId":5})"));
    EXPECT_TRUE(texts(v1).empty());
    EXPECT_TRUE(texts(v2).empty());
    EXPECT_TRUE(fx.st().pending_requests.empty());
}

TEST_F(ComponentHub, SameReqIdIsTakenOverByTheLaterRequester) {
    from(1, R"({"type":"request","id":"s2:p","reqId":"q"})");
    // The later request with the same reqId replaces viewer 1's entry, so only v2 receives the
    // response.
    from(2, R"({"type":"request","id":"s2:p","reqId":"q"})");
    handle_response(fx.sp, j(R"({"type":"response","reqId":"q"})"));
    EXPECT_TRUE(texts(v1).empty());
    EXPECT_EQ(texts(v2).size(), 1u);
}

// A connection's next request forgets its own expired requests, and
// nobody else's.
TEST_F(ComponentHub, ARequestForgetsOnlyItsOwnExpiredRequests) {
    auto& pending = fx.st().pending_requests;
    for (int i = 0; i < 3; ++i) from(1, R"({"type":"request","id":"s2:p","reqId":"old)" + std::to_string(i) + R"("})");
    from(2, R"({"type":"request","id":"s2:p","reqId":"other"})");
    from(1, R"({"type":"request","id":"s2:p","reqId":"live"})");
    const auto past = SteadyClock::now() - std::chrono::seconds(1);
    for (const char* id : {"old0", "old1", "old2", "other"}) pending.at(id).deadline = past;

    // Connection 1's new request purges old0 to old2 but not connection 2's expired "other". That
    // leaves other, live and new, with two entries for 1 and one for 2.
    from(1, R"({"type":"request","id":"s2:p","reqId":"new"})");
    EXPECT_EQ(pending.size(), 3u);
    for (const char* id : {"other", "live", "new"}) EXPECT_EQ(pending.count(id), 1u) << id;
    EXPECT_EQ(fx.st().connections.at(1).pending_requests.size(), 2u);
    EXPECT_EQ(fx.st().connections.at(2).pending_requests.size(), 1u);
}

// A connection keeps at most 1,024 requests waiting: a newer one is still
// passed on, and its oldest is forgotten; the others' are left alone.
TEST_F(ComponentHub, PendingRequestsAreBoundedPerConnection) {
    from(2, R"({"type":"request","id":"s2:p","reqId":"other"})");
    // Runs for i from 0 to kMaxPendingRequests, one more request than the bound. Every request
    // reaches the source, adding one to the source count beside "other". q0 is evicted, so
    // connection 1 holds exactly the bound.
    for (size_t i = 0; i <= kMaxPendingRequests; ++i)
        from(1, R"({"type":"request","id":"s2:p","reqId":"q)" + std::to_string(i) + R"("})");
    const State& st = fx.st();
    EXPECT_EQ(texts(src).size(), kMaxPendingRequests + 2);
    EXPECT_EQ(st.connections.at(1).pending_requests.size(), kMaxPendingRequests);
    EXPECT_EQ(st.pending_requests.size(), kMaxPendingRequests + 1);
    EXPECT_EQ(st.pending_requests.count("q0"), 0u);
    EXPECT_EQ(st.pending_requests.count("q1"), 1u);
    EXPECT_EQ(st.pending_requests.count("q1024"), 1u);
    EXPECT_EQ(st.pending_requests.count("other"), 1u);

    // q0 was evicted, so its response goes nowhere; q1024's reaches v1 and shortens connection 1's
    // list by one.
    handle_response(fx.sp, j(R"({"type":"response","reqId":"q0"})"));
    handle_response(fx.sp, j(R"({"type":"response","reqId":"q1024"})"));
    EXPECT_EQ(texts(v1), std::vector<std::string>{R"({"reqId":"q1024","type":"response"})"});
    EXPECT_EQ(st.connections.at(1).pending_requests.size(), kMaxPendingRequests - 1);
}

// Each connection's list holds exactly the ids the table keeps for it,
// through answers, take-overs and departures.
TEST_F(ComponentHub, EachConnectionListsExactlyItsOwnRequests) {
    auto own = [&](uint64_t conn) {
        std::vector<std::string> ids;
        // The list holds pointers to id strings, and each one must name a table entry whose
        // requester is this connection.
        for (const std::string* id : fx.st().connections.at(conn).pending_requests) {
            ids.push_back(*id);
            EXPECT_EQ(fx.st().pending_requests.at(*id).requester, conn) << *id;
        }
        return ids;
    };
    for (const char* id : {"a", "b", "c"}) {
        Json msg = {{"type", "request"}, {"id", "s2:p"}, {"reqId", id}};
        handle_component_message(fx.sp, 1, msg, "request", "s2:p");
    }
    // Viewer 2 takes over "b"; then "a" is answered, which leaves "c" for viewer 1 and "b" and "d"
    // for viewer 2.
    from(2, R"({"type":"request","id":"s2:p","reqId":"b"})");
    handle_response(fx.sp, j(R"({"type":"response","reqId":"a"})"));
    from(2, R"({"type":"request","id":"s2:p","reqId":"d"})");
    EXPECT_EQ(own(1), std::vector<std::string>{"c"});
    EXPECT_EQ(own(2), (std::vector<std::string>{"b", "d"}));
    fx.leave(2);
    EXPECT_EQ(own(1), std::vector<std::string>{"c"});
    EXPECT_EQ(fx.st().pending_requests.size(), 1u);
}

TEST_F(ComponentHub, RequestWithoutStringReqIdIsForwardedUnrouted) {
    // A numeric reqId is still forwarded, but it makes no entry, so its response could not be
    // routed.
    from(1, R"({"type":"request","id":"s2:p","reqId":7})");
    EXPECT_TRUE(fx.st().pending_requests.empty());
    EXPECT_EQ(texts(src).size(), 1u);
}

}  // namespace
