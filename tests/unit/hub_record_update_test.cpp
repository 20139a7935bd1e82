/*
 * Tests the record-update rules: offset_xy shifting numeric x and y members, apply_update
 * splitting a payload between a panel's stored record and its update state, and update states kept
 * per role. Two table-driven suites feed each case through one call and compare serialized JSON.
 * The ApplyUpdate fixture builds a SourceEntry from optional record and state texts under the id
 * "s0:p" before applying a single payload. The last test chains several apply_update calls on one
 * entry, so each expectation there depends on the calls before it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "hub/record_update.hpp"
#include "../support/hub_sources.hpp"

using namespace rz;
using rz::test::j;

namespace {

// One offset_xy case: the input JSON text, the two offsets and the serialization expected
// afterwards; name doubles as the generated test suffix.
struct OffsetCase {
    const char* name;
    const char* in;
    double dx, dy;
    const char* out;
};

// Lets gtest print only the case name in failure output instead of the raw char pointers.
void PrintTo(const OffsetCase& c, std::ostream* os) { *os << c.name; }

class OffsetXy : public ::testing::TestWithParam<OffsetCase> {};

// Compares text so the check also covers number formatting: a shifted member must come out as a
// float literal such as 10.0, not 10.
TEST_P(OffsetXy, ShiftsNumericMembersAsFloats) {
    const auto& c = GetParam();
    Json v = j(c.in);
    offset_xy(v, c.dx, c.dy);
    EXPECT_EQ(to_text(v), c.out);
}

// A numeric x or y is written back as a float even at zero offset (10 becomes 10.0) while other
// members such as z keep their form. The largest uint64 turns into 1.8446744073709552e+19. 1e308
// plus 1e308 overflows to infinity, which serializes as null. Booleans, nulls, missing members and
// a non-object value are left unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, OffsetXy,
    ::testing::Values(
        OffsetCase{"ZeroOffsetStillWritesFloat", R"({"x":10,"y":"a"})", 0, 0, R"({"x":10.0,"y":"a"})"},
        OffsetCase{"BothShifted", R"({"x":1.5,"y":-2,"z":1})", 1, 1, R"({"x":2.5,"y":-1.0,"z":1})"},
        OffsetCase{"NegativeOffset", R"({"x":100,"y":50})", -30, -20, R"({"x":70.0,"y":30.0})"},
        OffsetCase{"LargeUnsigned", R"({"x":18446744073709551615})", 0, 0, R"({"x":1.8446744073709552e+19})"},
        OffsetCase{"OverflowBecomesNull", R"({"x":1e308,"y":1})", 1e308, 0, R"({"x":null,"y":1.0})"},
        OffsetCase{"NonNumbersUntouched", R"({"x":true,"y":null})", 5, 5, R"({"x":true,"y":null})"},
        OffsetCase{"MissingMembers", R"({"w":3})", 5, 5, R"({"w":3})"},
        OffsetCase{"NotAnObject", R"([1,2])", 5, 5, R"([1,2])"}),
    [](const auto& info) { return std::string(info.param.name); });

// One apply_update case; the nullptr fields let a case distinguish "no entry" from "empty entry"
// in both maps.
struct UpdateCase {
    const char* name;
    const char* record;  // stored under "s0:p"; nullptr: not registered
    const char* state;   // update state before; nullptr: none
    // Applied in a single apply_update call under the id "s0:p".
    const char* payload;
    const char* record_after;  // nullptr when not registered
    const char* state_after;   // nullptr: still no update state
};

// Prints only the case name for failures.
void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class ApplyUpdate : public ::testing::TestWithParam<UpdateCase> {};

// Only the members the case provides are put into the entry, so the count checks below can tell
// whether apply_update created a record or a state it should not have.
TEST_P(ApplyUpdate, SplitsPayloadBetweenRecordAndState) {
    const auto& c = GetParam();
    SourceEntry e;
    if (c.record) e.components["s0:p"] = j(c.record);
    if (c.state) e.update_states["s0:p"] = j(c.state);

    // For PlotExtendWithMax the stored trace x [1,2,3] gets [4,5] appended to [1,2,3,4,5] and
    // "max":3 keeps the last three, [3,4,5]; y [1,2,3] plus [7,8] likewise becomes [3,7,8]. Only
    // the state changes, since no record is registered.
    apply_update(e, "s0:p", j(c.payload));

    if (c.record_after) {
        EXPECT_EQ(to_text(e.components.at("s0:p")), c.record_after);
    } else {
        // An unregistered id must stay unregistered after the update.
        EXPECT_EQ(e.components.count("s0:p"), 0u);
    }
    if (c.state_after) {
        // ASSERT stops the test before at() below could throw on a missing state.
        ASSERT_EQ(e.update_states.count("s0:p"), 1u);
        EXPECT_EQ(to_text(e.update_states.at("s0:p")), c.state_after);
    } else {
        // A payload fully absorbed by the record, or an empty one, must leave no state behind, not
        // an empty object.
        EXPECT_EQ(e.update_states.count("s0:p"), 0u);
    }
}

// A figure with one trace whose points are 1, 2, 3.
constexpr const char* kPlot = R"({"plot":{"data":[{"x":[1,2,3],"y":[1,2,3]}]}})";

// In RecordMembersPostAndRest x 5 replaces the record's x, post 3 replaces "value" inside the JSON
// text in props.data (re-serialized with sorted keys), and color stays in the state. Post goes to
// text before src, and stays in the state when data is not an object, lacks a target or props is
// missing. A string x stays in the payload. Bad extension indices (9, -1, "0") are skipped yet the
// x and y lists stay aligned by position. A fractional or negative max means no limit, max 0
// empties the trace, and a new plot replaces the stored plot and drops its stored extension.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyUpdate,
    ::testing::Values(
        UpdateCase{"RecordMembersPostAndRest",
                   R"({"props":{"data":"{\"value\":1,\"text\":\"t\"}"},"x":0})", nullptr,
                   R"({"x":5,"post":3,"color":"red"})",
                   R"({"props":{"data":"{\"text\":\"t\",\"value\":3}"},"x":5})",
                   R"({"color":"red"})"},
        UpdateCase{"AllFourRecordMembersLeaveNoState", R"({"id":"s0:p"})", nullptr,
                   R"({"x":1,"y":2.5,"rotation":90,"opacity":0.5})",
                   R"({"id":"s0:p","opacity":0.5,"rotation":90,"x":1,"y":2.5})", nullptr},
        UpdateCase{"PostPrefersTextOverSrc", R"({"props":{"data":"{\"src\":\"a\",\"text\":\"b\"}"}})",
                   nullptr, R"({"post":{"k":[1]}})",
                   R"({"props":{"data":"{\"src\":\"a\",\"text\":{\"k\":[1]}}"}})", nullptr},
        UpdateCase{"PostIntoSrc", R"({"props":{"data":"{\"src\":\"a\",\"w\":1}"}})", nullptr,
                   R"({"post":"b"})", R"({"props":{"data":"{\"src\":\"b\",\"w\":1}"}})", nullptr},
        UpdateCase{"PostIntoDataThatIsNotJson", R"({"props":{"data":"{oops"}})", nullptr,
                   R"({"post":3})", R"({"props":{"data":"{oops"}})", R"({"post":3})"},
        UpdateCase{"PostIntoEmptyObject", R"({"props":{"data":"{}"}})", nullptr, R"({"post":3})",
                   R"({"props":{"data":"{}"}})", R"({"post":3})"},
        UpdateCase{"PostIntoArray", R"({"props":{"data":"[1]"}})", nullptr, R"({"post":3})",
                   R"({"props":{"data":"[1]"}})", R"({"post":3})"},
        UpdateCase{"PostWithoutTargetMember", R"({"props":{"data":"{\"other\":1}"}})", nullptr,
                   R"({"post":3})", R"({"props":{"data":"{\"other\":1}"}})", R"({"post":3})"},
        UpdateCase{"PostWithoutProps", R"({"x":1})", nullptr, R"({"post":3})", R"({"x":1})",
                   R"({"post":3})"},
        UpdateCase{"StringXStaysInPayload", R"({"x":1})", nullptr, R"({"x":"a"})", R"({"x":1})",
                   R"({"x":"a"})"},
        UpdateCase{"UnregisteredIdKeepsWholePayload", nullptr, nullptr, R"({"x":5,"v":1})", nullptr,
                   R"({"v":1,"x":5})"},
        UpdateCase{"RecordNotAnObject", R"([1])", nullptr, R"({"x":5})", R"([1])", R"({"x":5})"},
        UpdateCase{"StateMergesLatestValue", nullptr, R"({"a":1,"b":2})", R"({"b":3,"c":4})",
                   nullptr, R"({"a":1,"b":3,"c":4})"},
        UpdateCase{"EmptyPayloadCreatesNoState", nullptr, nullptr, R"({})", nullptr, nullptr},
        UpdateCase{"PlotExtendWithMax", nullptr, kPlot,
                   R"({"plot_extend":{"indices":[0],"x":[[4,5]],"y":[[7,8]],"max":3}})", nullptr,
                   R"({"plot":{"data":[{"x":[3,4,5],"y":[3,7,8]}]}})"},
        UpdateCase{"PlotExtendWithoutStoredPlot", nullptr, nullptr,
                   R"({"plot_extend":{"indices":[0],"x":[[4]],"y":[[7]]}})", nullptr,
                   R"({"plot_extend":{"indices":[0],"x":[[4]],"y":[[7]]}})"},
        UpdateCase{"PlotExtendMalformedIsStored", nullptr, kPlot,
                   R"({"plot_extend":{"indices":0,"x":[],"y":[]}})", nullptr,
                   R"({"plot":{"data":[{"x":[1,2,3],"y":[1,2,3]}]},"plot_extend":{"indices":0,"x":[],"y":[]}})"},
        UpdateCase{"PlotExtendSkipsBadIndicesKeepsAlignment", nullptr,
                   R"({"plot":{"data":[{"x":[1]},{"x":[],"y":"s"}]}})",
                   R"({"plot_extend":{"indices":[9,-1,"0",1,0],"x":[[90],[91],[92],[93],[94]],"y":[[0],[1],[2],[3]]}})",
                   nullptr, R"({"plot":{"data":[{"x":[1,94],"y":[]},{"x":[93],"y":"s"}]}})"},
        UpdateCase{"PlotExtendFractionalOrNegativeMaxMeansNoLimit", nullptr, kPlot,
                   R"({"plot_extend":{"indices":[0,0],"x":[[4],[5]],"y":[[4],[5]],"max":2.5}})",
                   nullptr, R"({"plot":{"data":[{"x":[1,2,3,4,5],"y":[1,2,3,4,5]}]}})"},
        UpdateCase{"PlotExtendNegativeMax", nullptr, kPlot,
                   R"({"plot_extend":{"indices":[0],"x":[[4]],"y":[[4]],"max":-1}})", nullptr,
                   R"({"plot":{"data":[{"x":[1,2,3,4],"y":[1,2,3,4]}]}})"},
        UpdateCase{"PlotExtendMaxZeroEmpties", nullptr, kPlot,
                   R"({"plot_extend":{"indices":[0],"x":[[4]],"y":[[4]],"max":0}})", nullptr,
                   R"({"plot":{"data":[{"x":[],"y":[]}]}})"},
        UpdateCase{"NewPlotWinsOverExtension", nullptr,
                   R"({"plot":{"data":[{"x":[1]}]},"plot_extend":{"old":1}})",
                   R"({"plot":{"data":[{"x":[9]}]},"plot_extend":{"indices":[0],"x":[[4]],"y":[[4]]}})",
                   nullptr,
                   R"({"plot":{"data":[{"x":[9]}]},"plot_extend":{"indices":[0],"x":[[4]],"y":[[4]]}})"},
        UpdateCase{"NewPlotDropsStoredExtension", nullptr,
                   R"({"plot":{"data":[]},"plot_extend":{"old":1}})", R"({"plot":{"data":[[]]}})",
                   nullptr, R"({"plot":{"data":[[]]}})"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// An update naming roles keeps what it sets for those roles, apart from the
// panel's record and from what everyone is given; an update for everyone
// then takes those members back.
TEST(ApplyRoleUpdate, KeptPerRoleUntilEveryoneIsGivenTheMembers) {
    // The record starts with value 1 inside props.data and x 0, so any leak of the role update
    // into the record would show in the check below.
    SourceEntry e;
    e.components["s0:p"] = j(R"({"props":{"data":"{\"value\":1}"},"x":0})");
    // A plot-only payload for everyone goes wholly into the shared update state.
    apply_update(e, "s0:p", j(kPlot));
    // "admin" is listed twice yet only two role entries are expected, so duplicate roles collapse.
    // Every member here, including x and post, stays in the role state; the extension is applied
    // to a copy of everyone's plot, giving admin [1,2,3,4].
    apply_update(e, "s0:p", j(R"({"x":9,"post":7,"rows":"secret","plot_extend":{"indices":[0],"x":[[4]],"y":[[4]]}})"),
                 {"admin", "auditor", "admin"});
    // The record and everyone's state are as they were.
    EXPECT_EQ(to_text(e.components.at("s0:p")), R"({"props":{"data":"{\"value\":1}"},"x":0})");
    EXPECT_EQ(to_text(e.update_states.at("s0:p")), R"({"plot":{"data":[{"x":[1,2,3],"y":[1,2,3]}]}})");
    const std::string admin_state =
        R"({"plot":{"data":[{"x":[1,2,3,4],"y":[1,2,3,4]}]},"post":7,"rows":"secret","x":9})";
    // Two entries, for admin and auditor, despite three listed roles.
    ASSERT_EQ(e.role_update_states.at("s0:p").size(), 2u);
    EXPECT_EQ(to_text(e.role_update_states.at("s0:p").at("admin")), admin_state);
    EXPECT_EQ(to_text(e.role_update_states.at("s0:p").at("auditor")), admin_state);

    // Serializes the stored messages a viewer with the given role would receive; std::nullopt
    // stands for a viewer without a role.
    auto texts = [&](std::optional<std::string> role) {
        std::vector<std::string> out;
        for (const auto& m : stored_update_messages(e, role)) out.push_back(to_text(m));
        return out;
    };
    const std::string everyone = R"({"id":"s0:p","payload":{"plot":{"data":[{"x":[1,2,3],"y":[1,2,3]}]}},"type":"update"})";
    // Without a role, or with one no update named, only everyone's message is returned.
    EXPECT_EQ(texts(std::nullopt), std::vector<std::string>{everyone});
    EXPECT_EQ(texts("guest"), std::vector<std::string>{everyone});
    // Admin gets everyone's message first and then its own, tagged with "roles":["admin"].
    EXPECT_EQ(texts("admin"), (std::vector<std::string>{
                                  everyone, R"({"id":"s0:p","payload":)" + admin_state +
                                                R"(,"roles":["admin"],"type":"update"})"}));

    // For everyone: the members it sets are nobody's own any more, and the
    // extension grows each role's figure as it grows everyone's.
    apply_update(e, "s0:p", j(R"({"x":1,"rows":"public","plot_extend":{"indices":[0],"x":[[5]],"y":[[5]]}})"));
    // rows moves to everyone's state and the [5] extension appends there to [1,2,3,5]; x goes to
    // the record, not to the state.
    EXPECT_EQ(to_text(e.update_states.at("s0:p")),
              R"({"plot":{"data":[{"x":[1,2,3,5],"y":[1,2,3,5]}]},"rows":"public"})");
    // Admin loses x and rows, which everyone now sets, keeps post 7, and its own figure grows from
    // [1,2,3,4] to [1,2,3,4,5].
    EXPECT_EQ(to_text(e.role_update_states.at("s0:p").at("admin")),
              R"({"plot":{"data":[{"x":[1,2,3,4,5],"y":[1,2,3,4,5]}]},"post":7})");
    // This sets the plot and post, the last two members admin still held alone; once no role keeps
    // anything, the id's whole role map is removed.
    apply_update(e, "s0:p", j(R"({"plot":{"data":[]},"post":8})"));
    EXPECT_EQ(e.role_update_states.count("s0:p"), 0u);

    // A guest state is created first so forget_update_state is seen to clear the role map as well
    // as everyone's state.
    apply_update(e, "s0:p", j(R"({"v":1})"), {"guest"});
    forget_update_state(e, "s0:p");
    EXPECT_TRUE(e.update_states.empty());
    EXPECT_TRUE(e.role_update_states.empty());
}
