/*
 * Tests handle_source_message, which takes a message from a labelled source connection, rewrites
 * its ids into the source's sid namespace and shifts coordinates by the source's merge offset,
 * stores what the hub keeps on the entry and relays the rewritten message to viewers. The
 * SourceHub fixture registers "cam" as s2 with offset (100, 0) and two viewers, one holding the
 * role "admin". A parameterized suite checks the relayed form of each message type; the other
 * tests inspect the stored entry, role filtering, behaviour for an unregistered label and the id
 * helpers qualify_id, prefix_shape_ids and prefix_shape_refs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub/pending_requests.hpp"
#include "hub/source_dispatch.hpp"
#include "../support/hub_sources.hpp"

using namespace rz;
using namespace rz::test;

namespace {

// The same connection id is given to put_source and to every send, so messages come from the
// registered connection.
constexpr uint64_t kSourceConn = 50;

// Source "cam" (s2, merge offset (100, 0)) and two viewers, one with the role
// "admin".
struct SourceHub : ::testing::Test {
    HubFixture fx;
    // Members are initialized in declaration order, so fx must be declared before src, which
    // registers the source on it.
    std::shared_ptr<Outbox> src = put_source(fx, "cam", "s2", kSourceConn, 100.0, 0.0);
    std::shared_ptr<Outbox> v1 = fx.add_viewer(1);
    // v2's role "admin" is what the role tests filter on; v1 has no role.
    std::shared_ptr<Outbox> v2 = fx.add_viewer(2, "admin");

    // Every message is sent as label "cam" from kSourceConn.
    void send(const std::string& text) { handle_source_message(fx.sp, "cam", kSourceConn, j(text)); }
    // Reference into the fixture's registry, so tests see the entry as stored after each send.
    SourceEntry& e() { return entry(fx, "cam"); }
};

// One relay case: the message sent by cam and the single text each viewer should receive.
struct RelayCase {
    const char* name;
    const char* in;
    const char* out;  // what each viewer receives; nullptr: nothing
};

// Prints only the case name for failures.
void PrintTo(const RelayCase& c, std::ostream* os) { *os << c.name; }

class SourceRelay : public SourceHub, public ::testing::WithParamInterface<RelayCase> {};

// Both viewers must receive the same single message and nothing must echo back to the source. In
// the Shape case x 10 plus offset 100 gives 110.0 and y 20 plus 0 gives 20.0, both written as
// floats.
TEST_P(SourceRelay, ViewersReceiveRewrittenMessageAndSourceNothing) {
    const auto& c = GetParam();
    send(c.in);
    std::vector<std::string> want;
    if (c.out) want.push_back(c.out);
    EXPECT_EQ(texts(v1), want);
    EXPECT_EQ(texts(v2), want);
    EXPECT_TRUE(texts(src).empty());
}

// Draw prefixes diff keys, ids and bindStart, drops extra members and fills missing diff parts
// with empty objects. Arrow ends already naming s2 stay, order ids are always prefixed (so
// "s2:btn" becomes "s2:s2:btn"), a non-object update payload becomes {} and register's owner
// becomes the label. get_image swaps a leading "shape:" for "shape:s2:" and keeps non-strings.
// Graveyard items get prefixed ids and a non-array becomes []. Acks, file meta, unmatched
// responses, wrongly cased, empty or numeric types and non-objects reach nobody.
INSTANTIATE_TEST_SUITE_P(
    AllTypes, SourceRelay,
    ::testing::Values(
        RelayCase{"Draw",
                  R"({"type":"draw","extra":1,"diff":{"added":{"r1":{"id":"r1","x":1,"props":{"bindStart":"a"}}},"updated":{"r2":[{"id":"r2"},{"id":"r2","x":5}]},"removed":{"r3":{"id":"r3"}}}})",
                  R"({"diff":{"added":{"s2:r1":{"id":"s2:r1","props":{"bindStart":"s2:a"},"x":1}},"removed":{"s2:r3":{"id":"s2:r3"}},"updated":{"s2:r2":[{"id":"s2:r2"},{"id":"s2:r2","x":5}]}},"type":"draw"})"},
        RelayCase{"DrawWithoutDiff", R"({"type":"draw"})",
                  R"({"diff":{"added":{},"removed":{},"updated":{}},"type":"draw"})"},
        RelayCase{"View", R"({"type":"view","view":{"zoom":2},"k":1})",
                  R"({"k":1,"type":"view","view":{"zoom":2}})"},
        RelayCase{"Shared", R"({"type":"shared","a":1})", R"({"a":1,"type":"shared"})"},
        RelayCase{"Shape", R"({"type":"shape","id":"b","x":10,"y":20})",
                  R"({"id":"s2:b","type":"shape","x":110.0,"y":20.0})"},
        RelayCase{"Arrow", R"({"type":"arrow","id":"a1","start":"box","end":"s2:box","x":5})",
                  R"({"end":"s2:box","id":"s2:a1","start":"s2:box","type":"arrow","x":5})"},
        RelayCase{"Order", R"({"type":"order","id":"b","op":"front"})",
                  R"({"id":"s2:b","op":"front","type":"order"})"},
        RelayCase{"OrderWithoutId", R"({"type":"order"})", R"({"id":"s2:","type":"order"})"},
        RelayCase{"OrderIdNests", R"({"type":"order","id":"s2:btn"})",
                  R"({"id":"s2:s2:btn","type":"order"})"},
        RelayCase{"Update", R"({"type":"update","id":"p","payload":{"x":1,"v":2}})",
                  R"({"id":"s2:p","payload":{"v":2,"x":101.0},"type":"update"})"},
        RelayCase{"UpdateWithoutPayload", R"({"type":"update","id":"p","payload":3})",
                  R"({"id":"s2:p","payload":{},"type":"update"})"},
        RelayCase{"Remove", R"({"type":"remove","id":"p"})", R"({"id":"s2:p","type":"remove"})"},
        RelayCase{"Register", R"({"type":"register","id":"btn","x":10,"y":20,"owner":"x"})",
                  R"({"id":"s2:btn","owner":"cam","type":"register","x":110.0,"y":20.0})"},
        RelayCase{"ShapeUpdate", R"({"type":"shape_update","id":"b","x":1})",
                  R"({"id":"s2:b","type":"shape_update","x":101.0})"},
        RelayCase{"FileAck", R"({"type":"file_ack","reqId":"r","ok":true})", nullptr},
        RelayCase{"FileMeta", R"({"type":"file_meta","reqId":"r","ok":true})", nullptr},
        RelayCase{"ResponseWithoutRequest", R"({"type":"response","reqId":"r"})", nullptr},
        RelayCase{"GetImage", R"({"type":"get_image","shapeIds":["shape:r1","r2",5],"reqId":"q"})",
                  R"({"reqId":"q","shapeIds":["shape:s2:r1","shape:s2:r2",5],"type":"get_image"})"},
        RelayCase{"GetSnapshot", R"({"type":"get_snapshot","shapeIds":["x"],"panelIds":["p"]})",
                  R"({"panelIds":["p"],"shapeIds":["shape:s2:x"],"type":"get_snapshot"})"},
        RelayCase{"ServeConfig", R"({"type":"serve_config","cursors":true,"uiHosting":"yes"})",
                  R"({"cursors":true,"type":"serve_config","uiHosting":"yes"})"},
        RelayCase{"GraveyardUpdate",
                  R"({"type":"graveyard_update","items":[{"id":"p1","k":1},"x"],"more":1})",
                  R"({"items":[{"id":"s2:p1","k":1},"x"],"type":"graveyard_update"})"},
        RelayCase{"GraveyardUpdateWithoutItems", R"({"type":"graveyard_update","items":{}})",
                  R"({"items":[],"type":"graveyard_update"})"},
        RelayCase{"TypeIsCaseSensitive", R"({"type":"Register","id":"b"})", nullptr},
        RelayCase{"EmptyType", R"({"type":"","id":"b"})", nullptr},
        RelayCase{"NumericType", R"({"type":5})", nullptr},
        RelayCase{"NotAnObject", R"([1,2])", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Re-registering "a" keeps its first place in component_order but replaces the whole record: y
// disappears and x becomes 1 + 100 = 101.0.
TEST_F(SourceHub, RegisterKeepsPlaceOnReRegistrationAndRemoveDeletesIt) {
    send(R"({"type":"register","id":"a","x":10,"y":20})");
    send(R"({"type":"register","id":"b"})");
    send(R"({"type":"register","id":"a","x":1,"label":"again"})");
    EXPECT_EQ(e().component_order, (std::vector<std::string>{"s2:a", "s2:b"}));
    EXPECT_EQ(to_text(e().components.at("s2:a")),
              R"({"id":"s2:a","label":"again","owner":"cam","type":"register","x":101.0})");

    // Storing an update state, arrow and shape under the same id lets the removal check cover
    // every map.
    send(R"({"type":"update","id":"a","payload":{"v":1}})");
    send(R"({"type":"arrow","id":"a"})");
    send(R"({"type":"shape","id":"a"})");
    ASSERT_EQ(e().update_states.count("s2:a"), 1u);
    // Remove deletes the id from order, records, update states, arrows and api shapes.
    send(R"({"type":"remove","id":"a"})");
    EXPECT_EQ(e().component_order, (std::vector<std::string>{"s2:b"}));
    EXPECT_EQ(e().components.count("s2:a"), 0u);
    EXPECT_EQ(e().update_states.count("s2:a"), 0u);
    EXPECT_EQ(e().arrows.count("s2:a"), 0u);
    EXPECT_EQ(e().api_shapes.count("s2:a"), 0u);
}

// With a zero offset x and y are still written as floats.
TEST_F(SourceHub, ZeroOffsetStillWritesFloats) {
    e().offset_x = 0;
    send(R"({"type":"register","id":"btn","x":10,"y":20})");
    EXPECT_EQ(texts(v1), std::vector<std::string>{
                             R"({"id":"s2:btn","owner":"cam","type":"register","x":10.0,"y":20.0})"});
}

// The register stores x 0 + 100; the update's x 5 is shifted to 105 and taken into the record,
// while value stays in the update state because the record has no props.
TEST_F(SourceHub, UpdateGoesThroughRecordUpdate) {
    send(R"({"type":"register","id":"s","x":0})");
    send(R"({"type":"update","id":"s","payload":{"x":5,"value":7}})");
    EXPECT_EQ(to_text(e().components.at("s2:s")["x"]), "105.0");
    EXPECT_EQ(to_text(e().update_states.at("s2:s")), R"({"value":7})");
}

// Added shapes are stored; an updated entry given as a pair stores its second element, a plain
// object is stored as is; removal of r0 deletes it and removal of the unknown "never" is ignored.
TEST_F(SourceHub, DrawStoresAfterRecordsAndRemovals) {
    send(R"({"type":"draw","diff":{"added":{"r0":{"id":"r0"},"r1":{"id":"r1","x":1}}}})");
    send(R"({"type":"draw","diff":{"updated":{"r1":[{"id":"r1","x":1},{"id":"r1","x":2}],"r5":{"id":"r5"}},"removed":{"r0":{},"never":{}}}})");
    ASSERT_EQ(e().drawn_shapes.size(), 2u);
    EXPECT_EQ(to_text(e().drawn_shapes.at("s2:r1")), R"({"id":"s2:r1","x":2})");
    EXPECT_EQ(to_text(e().drawn_shapes.at("s2:r5")), R"({"id":"s2:r5"})");
}

// Each view's top-level members replace the hub view, so pan is replaced whole rather than merged;
// a non-object view leaves it unchanged but is still relayed, giving three messages.
TEST_F(SourceHub, ViewMergesShallowly) {
    fx.st().view = j(R"({"pan":{"x":1,"y":2},"keep":true})");
    send(R"({"type":"view","view":{"zoom":2}})");
    send(R"({"type":"view","view":{"pan":{"x":5}}})");
    send(R"({"type":"view","view":"not an object"})");
    EXPECT_EQ(to_text(fx.st().view), R"({"keep":true,"pan":{"x":5},"zoom":2})");
    EXPECT_EQ(texts(v1).size(), 3u);
}

// Only boolean values change the flags: uiHosting "no" leaves true, uiGraveyard 1 leaves it false,
// uiInspector false clears it and cursors true sets it.
TEST_F(SourceHub, ServeConfigSetsOnlyBooleanFlags) {
    fx.st().ui_hosting = true;
    fx.st().ui_inspector = true;
    send(R"({"type":"serve_config","uiHosting":"no","cursors":true,"uiGraveyard":1,"uiInspector":false})");
    EXPECT_TRUE(fx.st().cursors);
    EXPECT_TRUE(fx.st().ui_hosting);
    EXPECT_FALSE(fx.st().ui_graveyard);
    EXPECT_FALSE(fx.st().ui_inspector);
}

// shape_update overwrites top-level members, merges props one level deep and shifts x by the
// offset to 105.0; id and type stay as stored.
TEST_F(SourceHub, ShapeUpdateMergesIntoStoredShape) {
    send(R"({"type":"shape","id":"b","x":0,"props":{"color":"red","w":1},"kind":"geo"})");
    send(R"({"type":"shape_update","id":"b","x":5,"props":{"color":"blue"},"kind":"note","extra":[1]})");
    EXPECT_EQ(to_text(e().api_shapes.at("s2:b")),
              R"({"extra":[1],"id":"s2:b","kind":"note","props":{"color":"blue","w":1},"type":"shape","x":105.0})");

    // Without stored props the update's props are ignored; for an unknown
    // shape nothing is stored, but it is still relayed.
    send(R"({"type":"shape","id":"c"})");
    send(R"({"type":"shape_update","id":"c","props":{"a":1}})");
    EXPECT_EQ(to_text(e().api_shapes.at("s2:c")), R"({"id":"s2:c","type":"shape"})");
    // Clears earlier relays so only the next shape_update is counted.
    texts(v1);
    // An update for an unknown shape stores nothing but is still relayed once.
    send(R"({"type":"shape_update","id":"zzz","x":1})");
    EXPECT_EQ(e().api_shapes.count("s2:zzz"), 0u);
    EXPECT_EQ(texts(v1).size(), 1u);
}

// An end is kept when its text before the first colon is a registered sid and something follows:
// "s1:box" stays, while "s9:box" and "s1:" get the s2 prefix. A non-string start is left as is.
TEST_F(SourceHub, ArrowEndsKeepOtherSourcesIds) {
    put_source(fx, "other", "s1", 60);
    send(R"({"type":"arrow","id":"a","start":"box","end":"s1:box"})");
    send(R"({"type":"arrow","id":"b","start":"s9:box","end":"s1:","x":3})");
    send(R"({"type":"arrow","id":"c","start":5})");
    EXPECT_EQ(to_text(e().arrows.at("s2:a")), R"({"end":"s1:box","id":"s2:a","start":"s2:box","type":"arrow"})");
    EXPECT_EQ(to_text(e().arrows.at("s2:b")),
              R"({"end":"s2:s1:","id":"s2:b","start":"s2:s9:box","type":"arrow","x":3})");
    EXPECT_EQ(to_text(e().arrows.at("s2:c")), R"({"id":"s2:c","start":5,"type":"arrow"})");
}

// The graveyard message is stored rewritten without its extra member x; the shared message is
// stored whole.
TEST_F(SourceHub, GraveyardAndSharedAreStored) {
    send(R"({"type":"graveyard_update","items":[{"id":"p1"}],"x":1})");
    send(R"({"type":"shared","a":[1]})");
    EXPECT_EQ(to_text(*e().graveyard_items), R"({"items":[{"id":"s2:p1"}],"type":"graveyard_update"})");
    EXPECT_EQ(to_text(*e().shared_message), R"({"a":[1],"type":"shared"})");
}

// For a label with no registry entry the entry-bound types are dropped, the rest are relayed,
// get_image is rewritten with an empty sid ("shape::r1"), and no entry is created.
TEST_F(SourceHub, UnknownLabelDropsEntryBoundTypesAndRelaysTheRest) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {R"({"type":"draw","diff":{}})", nullptr},
        {R"({"type":"graveyard_update","items":[]})", nullptr},
        {R"({"type":"register","id":"b"})", nullptr},
        {R"({"type":"update","id":"b","payload":{}})", nullptr},
        {R"({"type":"shared","a":1})", R"({"a":1,"type":"shared"})"},
        {R"({"type":"view","view":{}})", R"({"type":"view","view":{}})"},
        {R"({"type":"serve_config"})", R"({"type":"serve_config"})"},
        {R"({"type":"get_image","shapeIds":["shape:r1","r2"]})",
         R"({"shapeIds":["shape::r1","shape::r2"],"type":"get_image"})"},
    };
    for (const auto& c : cases) {
        handle_source_message(fx.sp, "gone", 70, j(c.in));
        std::vector<std::string> want;
        if (c.out) want.push_back(c.out);
        EXPECT_EQ(texts(v1), want) << c.in;
    }
    EXPECT_EQ(fx.st().source_registry.count("gone"), 0u);
}

// Role names match case-sensitively, so v3 with "Admin" misses a panel restricted to "admin".
TEST_F(SourceHub, RolesInTheMessageFilterTheRelay) {
    auto v3 = fx.add_viewer(3, "Admin");
    send(R"({"type":"register","id":"p","roles":["admin"]})");
    EXPECT_TRUE(texts(v1).empty());
    EXPECT_EQ(texts(v2), std::vector<std::string>{
                             R"({"id":"s2:p","owner":"cam","roles":["admin"],"type":"register"})"});
    EXPECT_TRUE(texts(v3).empty());

    // A later message without roles of its own takes the registration's.
    send(R"({"type":"update","id":"p","payload":{"v":1}})");
    EXPECT_TRUE(texts(v1).empty());
    EXPECT_EQ(texts(v2), std::vector<std::string>{R"({"id":"s2:p","payload":{"v":1},"type":"update"})"});
    EXPECT_TRUE(texts(v3).empty());

    // Non-string roles are skipped; with no string left the message names
    // none: nobody is filtered for an open panel, the registration's roles
    // hold for the restricted one.
    send(R"({"type":"order","id":"p","roles":[5,"Admin"]})");
    EXPECT_TRUE(texts(v1).empty());
    EXPECT_TRUE(texts(v2).empty());
    EXPECT_EQ(texts(v3).size(), 1u);
    // Each value gives no string role: the open panel "o" reaches v1, while the restricted "p"
    // falls back to admin, so v1 gets one message and v2 gets both.
    for (const char* roles : {"[5]", "\"admin\"", "[]"}) {
        send(std::string(R"({"type":"order","id":"o","roles":)") + roles + "}");
        EXPECT_EQ(texts(v1).size(), 1u) << roles;
        send(std::string(R"({"type":"order","id":"p","roles":)") + roles + "}");
        EXPECT_TRUE(texts(v1).empty()) << roles;
        EXPECT_EQ(texts(v2).size(), 2u) << roles;
    }
    EXPECT_TRUE(texts(src).empty());
}

// The message reaches the source with the s2 prefix stripped from the panel id, and no viewer sees
// it.
TEST_F(SourceHub, OtherTypesReachTheViewerDispatcherAsTheSource) {
    // A component message from the source itself goes the viewers' way: to
    // the owner of the panel, which here is the sender.
    send(R"({"type":"input","id":"s2:btn","payload":1})");
    EXPECT_EQ(texts(src), std::vector<std::string>{R"({"id":"btn","payload":1,"type":"input"})"});
    EXPECT_TRUE(texts(v1).empty());
}

// remember_request ties "q1" to viewer connection 1, so only v1 receives the response.
TEST_F(SourceHub, ResponseReachesOnlyTheRequester) {
    remember_request(fx.st(), 1, "q1");
    send(R"({"type":"response","reqId":"q1","result":[1]})");
    EXPECT_EQ(texts(v1), std::vector<std::string>{R"({"reqId":"q1","result":[1],"type":"response"})"});
    EXPECT_TRUE(texts(v2).empty());
    EXPECT_TRUE(texts(src).empty());
}

// Only s1 is registered, so "s1:box" and "s1:a:b" stay while "s9:box", the empty "s1:" and ":x"
// get s0 in front.
TEST(QualifyId, KeepsReferencesToRegisteredSources) {
    HubFixture fx;
    fx.st().source_labels["s1"] = "other";
    struct Case {
        const char* ref;
        const char* out;
    };
    const Case cases[] = {
        {"box", "s0:box"},     {"s1:box", "s1:box"}, {"s9:box", "s0:s9:box"},
        {"s1:", "s0:s1:"},     {":x", "s0::x"},      {"", "s0:"},
        {"s1:a:b", "s1:a:b"},
    };
    for (const auto& c : cases) EXPECT_EQ(qualify_id(fx.st(), "s0", c.ref), c.out) << c.ref;
}

// Only objects whose id is a string get the prefix, even when it already names a source; strings,
// numbers and numeric ids are kept.
TEST(PrefixShapeIds, PrefixesObjectIdsOnly) {
    EXPECT_EQ(to_text(prefix_shape_ids(j(R"([{"id":"p1","a":1},"x",{"id":5},3,{"id":"s1:q"}])"), "s0")),
              R"([{"a":1,"id":"s0:p1"},"x",{"id":5},3,{"id":"s0:s1:q"}])");
}

// At most one leading "shape:" is stripped before "shape:s4:" is added, so "shape:shape:x" keeps
// one inner "shape:"; "shap" is not a match and the number 5 is kept.
TEST(PrefixShapeRefs, StripsOneShapePrefixAndAddsTheSource) {
    EXPECT_EQ(to_text(prefix_shape_refs(j(R"(["shape:r1","r2",5,"shape:","shap","shape:shape:x"])"), "s4")),
              R"(["shape:s4:r1","shape:s4:r2",5,"shape:s4:","shape:s4:shap","shape:s4:shape:x"])");
}

}  // namespace
