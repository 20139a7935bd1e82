#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../support/hub_fixture.hpp"
#include "hub/canvas.hpp"
#include "hub/source_dispatch.hpp"
#include "hub/viewer_dispatch.hpp"

using namespace rz;
using namespace rz::test;

namespace {

IdMap qualify(const std::string& sid) {
    return [sid](const std::string& id) { return sid + ":" + id; };
}

// One record as a diff's "added" section remaps it.
Json remap_record(const Json& record, const IdMap& map) {
    Json diff = Json::object();
    diff["added"]["k"] = record;
    return remap_diff(diff, map)["added"][map("k")];
}

// The order among the messages of one split carries no meaning.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

void draw(HubFixture& f, uint64_t sender, const char* diff) {
    handle_client_message(f.sp, sender, parse_json(std::string(R"({"type":"draw","diff":)") + diff + "}").value());
}

}  // namespace

TEST(Canvas, AfterColon) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"s0:rect1", "rect1"}, {"s1:s0:x", "s0:x"}, {"rect1", "rect1"}, {"x:", ""}, {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(after_colon(c.in), c.out) << c.in;
}

TEST(Canvas, RemapRecordTouchesOnlyIdAndBindings) {
    Json rec = parse_json(
        R"({"id":"a","props":{"bindStart":"b","bindEnd":7,"other":"c"},"start":"d","kids":[{"id":"e"}]})")
                   .value();
    EXPECT_EQ(to_text(remap_record(rec, qualify("s2"))),
              R"({"id":"s2:a","kids":[{"id":"e"}],"props":{"bindEnd":7,"bindStart":"s2:b","other":"c"},"start":"d"})");
    // Not an object, or "props" not an object: a plain copy.
    EXPECT_EQ(to_text(remap_record(Json("a"), qualify("s2"))), R"("a")");
    EXPECT_EQ(to_text(remap_record(parse_json(R"({"id":1,"props":"x"})").value(), qualify("s2"))),
              R"({"id":1,"props":"x"})");
}

TEST(Canvas, RemapDiffSectionsAndPairs) {
    Json diff = parse_json(R"({"added":{"a":{"id":"a"}},"updated":{"u":[{"id":"u"},{"id":"u","x":1}],)"
                           R"("w":[{"id":"w"}]},"removed":{"r":{}},"extra":1})")
                    .value();
    EXPECT_EQ(to_text(remap_diff(diff, qualify("s0"))),
              R"({"added":{"s0:a":{"id":"s0:a"}},"removed":{"s0:r":{}},)"
              R"("updated":{"s0:u":[{"id":"s0:u"},{"id":"s0:u","x":1}],"s0:w":[{"id":"w"}]}})");
    for (const char* bad : {R"([])", R"({})", R"({"added":[],"updated":"x"})"}) {
        EXPECT_EQ(to_text(remap_diff(parse_json(bad).value(), qualify("s0"))),
                  R"({"added":{},"removed":{},"updated":{}})")
            << bad;
    }
}

TEST(Canvas, DrawSplitsBetweenSourceAndHost) {
    HubFixture f;
    auto sender = f.add_viewer(1);
    auto other = f.add_viewer(2);
    auto s0 = f.add_source(10, "cam");
    drop_queued({sender, other, s0});

    draw(f, 1, R"({"added":{"s0:rect1":{"id":"s0:rect1","props":{"bindStart":"s0:b","bindEnd":"s1:c"}},"p":{"id":"p"}}})");

    const std::string host_relay = R"({"diff":{"added":{"p":{"id":"p"}},"removed":{},"updated":{}},"type":"draw"})";
    EXPECT_TRUE(texts(sender).empty());
    EXPECT_EQ(texts(other), std::vector<std::string>{host_relay});
    // Its own part in its own ids, and the host relay.
    EXPECT_EQ(sorted(texts(s0)),
              sorted({R"({"diff":{"added":{"rect1":{"id":"rect1","props":{"bindEnd":"c","bindStart":"b"}}},"removed":{},"updated":{}},"type":"draw"})",
                      host_relay}));
    ASSERT_EQ(f.st().canvas.size(), 1u);
    EXPECT_EQ(to_text(f.st().canvas.at("p")), R"({"id":"p"})");
}

TEST(Canvas, HostCanvasApplication) {
    HubFixture f;
    f.add_viewer(1);
    f.st().canvas.put("gone", Json{{"id", "gone"}});
    draw(f, 1, R"({"added":{"a":1,"both":2,"x:a":3},"updated":{"pair":[{"v":0},{"v":1}],"three":[1,2,3],"obj":{"v":4},"both":[0,5]},)"
               R"("removed":{"gone":{},"never":{},"both":{}}})");
    struct Case {
        const char* id;
        const char* value;  // nullptr: absent
    } cases[] = {
        {"a", "1"}, {"x:a", "3"}, {"pair", R"({"v":1})"}, {"three", "[1,2,3]"}, {"obj", R"({"v":4})"},
        {"both", nullptr}, {"gone", nullptr}, {"never", nullptr},
    };
    for (const auto& c : cases) {
        if (c.value == nullptr) {
            EXPECT_FALSE(f.st().canvas.contains(c.id)) << c.id;
        } else {
            ASSERT_TRUE(f.st().canvas.contains(c.id)) << c.id;
            EXPECT_EQ(to_text(f.st().canvas.at(c.id)), c.value) << c.id;
        }
    }
}

TEST(Canvas, NothingToSendSendsNothing) {
    HubFixture f;
    f.add_viewer(1);
    auto other = f.add_viewer(2);
    auto s0 = f.add_source(10, "cam");
    drop_queued({other, s0});
    for (const char* msg : {R"({"type":"draw"})", R"({"type":"draw","diff":{}})",
                            R"({"type":"draw","diff":{"added":{}}})", R"({"type":"draw","diff":[1]})",
                            R"({"type":"draw","diff":{"added":[1],"removed":"a"}})"}) {
        handle_client_message(f.sp, 1, parse_json(msg).value());
        EXPECT_TRUE(texts(other).empty()) << msg;
        EXPECT_TRUE(texts(s0).empty()) << msg;
    }
    EXPECT_TRUE(f.st().canvas.empty());
}

TEST(Canvas, OfflineSourcePartVanishes) {
    HubFixture f;
    f.add_viewer(1);
    auto other = f.add_viewer(2);
    auto s0 = f.add_source(10, "cam");
    f.drop_source(10, "cam", s0);
    drop_queued({other, s0});
    draw(f, 1, R"({"added":{"s0:r":{"id":"s0:r"}},"removed":{"s0:q":{}}})");
    EXPECT_TRUE(texts(other).empty());
    EXPECT_TRUE(texts(s0).empty());
    EXPECT_TRUE(f.st().canvas.empty());
}

TEST(Canvas, ThreeDestinationsGiveThreeKindsOfMessage) {
    HubFixture f;
    f.add_viewer(1);
    auto other = f.add_viewer(2);
    auto s0 = f.add_source(10, "cam");
    auto s1 = f.add_source(11, "mic");
    drop_queued({other, s0, s1});
    draw(f, 1, R"({"added":{"s0:a":{}},"updated":{"s1:b":[{},{"id":"s1:b"}]},"removed":{"h":{}}})");

    const std::string host_relay = R"({"diff":{"added":{},"removed":{"h":{}},"updated":{}},"type":"draw"})";
    EXPECT_EQ(texts(other), std::vector<std::string>{host_relay});
    EXPECT_EQ(sorted(texts(s0)),
              sorted({R"({"diff":{"added":{"a":{}},"removed":{},"updated":{}},"type":"draw"})", host_relay}));
    EXPECT_EQ(sorted(texts(s1)),
              sorted({R"({"diff":{"added":{},"removed":{},"updated":{"b":[{},{"id":"b"}]}},"type":"draw"})", host_relay}));
}

TEST(Canvas, DrawCarryingAnIdIsStillADraw) {
    HubFixture f;
    f.add_viewer(1);
    auto other = f.add_viewer(2);
    handle_client_message(f.sp, 1, parse_json(R"({"type":"draw","id":"x","diff":{"added":{"a":{}}}})").value());
    EXPECT_EQ(types(other), std::vector<std::string>{"draw"});
}

namespace {

// A layer's size as the initial sync sends it, worked out afresh from its
// message: the records between the head and the tail, and a comma each.
size_t serialised_size(DrawLayer& layer) {
    auto frame = layer.sync_frame();
    if (!frame) return 0;
    const size_t head = std::string_view(R"({"diff":{"added":{)").size();
    const size_t tail = std::string_view(R"(},"removed":{},"updated":{}},"type":"draw"})").size();
    return frame->payload().size() - head - tail + 1;
}
size_t serialised_size(State& st) { return serialised_size(st.canvas); }

}  // namespace

// The running count of the canvas's size follows every kind of change.
TEST(Canvas, SizeIsKeptAsRecordsComeAndGo) {
    HubFixture f;
    f.add_viewer(1);
    const char* diffs[] = {
        R"({"added":{"a":{"id":"a","w":"xxxxxxxx"},"b":{"id":"b"},"c":[1,2,3]}})",
        R"({"updated":{"a":[{"id":"a"},{"id":"a","w":"y"}],"new":{"id":"new","z":"zzzzzzzzzz"}}})",
        R"({"added":{"b":{"id":"b","grown":"gggggggggggggggggggg"}},"removed":{"c":{},"never":{}}})",
        R"({"added":{"d":{"id":"d"}},"updated":{"d":{"id":"d","k":1}},"removed":{"d":{}}})",
    };
    for (const char* d : diffs) {
        draw(f, 1, d);
        EXPECT_EQ(f.st().canvas.bytes(), serialised_size(f.st())) << d;
    }
    EXPECT_EQ(f.st().canvas.size(), 3u);  // a, b, new
}

// A draw that would take the canvas past its bound is neither kept nor
// relayed; its sender gets a draw that undoes it: the records it added named
// in "removed", what it changed or removed back as the canvas keeps them.
TEST(Canvas, DrawPastTheBoundIsRefusedAndUndoneForItsSender) {
    HubFixture f;
    auto sender = f.add_viewer(1);
    auto other = f.add_viewer(2);
    auto s0 = f.add_source(10, "cam");
    draw(f, 1, R"({"added":{"a":{"id":"a"},"b":{"id":"b"}}})");
    const size_t base = f.st().canvas.bytes();
    ASSERT_EQ(base, serialised_size(f.st()));
    drop_queued({sender, other, s0});

    // "p" as stored takes 1 + 4 + len({"id":"p","t":"..."}) = 22 + n bytes.
    auto record = [](const char* id, size_t n) {
        return std::string(R"({"id":")") + id + R"(","t":")" + std::string(n, 'x') + R"("})";
    };
    f.st().canvas.set_max_bytes(base + 22 + 100);

    // One byte over: refused, though it also changes and removes records.
    std::string over = R"({"added":{"p":)" + record("p", 101) +
                       R"(,"s0:r":{"id":"s0:r"}},"updated":{"a":[{"id":"a"},{"id":"a","v":1}],"q":{"id":"q"}},)"
                       R"("removed":{"b":{},"never":{}}})";
    draw(f, 1, over.c_str());
    EXPECT_EQ(texts(sender),
              std::vector<std::string>{R"({"diff":{"added":{"b":{"id":"b"}},"removed":{"p":{},"q":{}},)"
                                       R"("updated":{"a":{"id":"a"}}},"reason":"canvas_full","type":"draw"})"});
    EXPECT_TRUE(texts(other).empty());
    // The source's own part is not the host canvas's: it still goes.
    EXPECT_EQ(texts(s0), std::vector<std::string>{
                             R"({"diff":{"added":{"r":{"id":"r"}},"removed":{},"updated":{}},"type":"draw"})"});
    EXPECT_EQ(f.st().canvas.size(), 2u);
    EXPECT_EQ(to_text(f.st().canvas.at("a")), R"({"id":"a"})");
    EXPECT_EQ(f.st().canvas.bytes(), base);

    // Exactly at the bound: kept and relayed.
    std::string at = R"({"added":{"p":)" + record("p", 100) + "}}";
    draw(f, 1, at.c_str());
    EXPECT_TRUE(texts(sender).empty());
    EXPECT_EQ(texts(other).size(), 1u);
    EXPECT_EQ(f.st().canvas.bytes(), f.st().canvas.max_bytes());
    EXPECT_EQ(f.st().canvas.bytes(), serialised_size(f.st()));

    // Full: a new record is refused, a change that frees room is not, and
    // then the record fits.
    draw(f, 1, R"({"added":{"n":{"id":"n"}}})");
    EXPECT_EQ(texts(sender), std::vector<std::string>{R"({"diff":{"added":{},"removed":{"n":{}},"updated":{}},)"
                                                      R"("reason":"canvas_full","type":"draw"})"});
    EXPECT_TRUE(texts(other).empty());
    draw(f, 1, R"({"removed":{"a":{}}})");
    draw(f, 1, R"({"added":{"n":{"id":"n"}}})");
    EXPECT_TRUE(texts(sender).empty());
    EXPECT_EQ(texts(other).size(), 2u);
    EXPECT_TRUE(f.st().canvas.contains("n"));
    EXPECT_EQ(f.st().canvas.bytes(), serialised_size(f.st()));
}

// What a record counts toward its layer's bound is what it takes in the
// newcomer's message, escaped: a control character in an id is six bytes.
TEST(Canvas, SizesCountTheBytesAsSent) {
    const std::string ids[] = {"plain", std::string(100, '\x01'), "tab\there", R"(quote"and\back)",
                               "caf\xc3\xa9", std::string("nul\0in", 6)};
    DrawLayer layer;
    for (const auto& id : ids) {
        layer.put(id, Json{{"id", id}, {"t", "\x1f\n"}});
        EXPECT_EQ(layer.bytes(), serialised_size(layer)) << to_text(Json(id));
    }
    // 100 control characters: 600 bytes as sent, twice (the id is in the
    // record too).
    EXPECT_GT(layer.bytes(), 1200u);

    // A draw whose ids fit the bound unescaped but not escaped is refused.
    HubFixture f;
    auto sender = f.add_viewer(1);
    f.st().canvas.set_max_bytes(400);
    const std::string id(100, '\x02');
    draw(f, 1, (R"({"added":{)" + to_text(Json(id)) + ":{}}}").c_str());
    EXPECT_TRUE(f.st().canvas.empty());
    ASSERT_EQ(texts(sender).size(), 1u);
    draw(f, 1, R"({"added":{"small":{}}})");
    EXPECT_TRUE(f.st().canvas.contains("small"));
}

// A source's own layer is bounded as the host canvas is: a draw past it is
// neither kept nor relayed, and the source gets back the draw that undoes
// it in its own ids. Viewers still draw on the host canvas.
TEST(Canvas, SourceLayerPastItsBoundRefusesTheSource) {
    HubFixture f;
    auto viewer = f.add_viewer(1);
    auto other = f.add_viewer(2);
    auto src = f.add_source(10, "cam");
    auto source_draw = [&](const char* diff) {
        handle_source_message(f.sp, "cam", 10, parse_json(std::string(R"({"type":"draw","diff":)") + diff + "}").value());
    };
    source_draw(R"({"added":{"a":{"id":"a"},"b":{"id":"b"}}})");
    DrawLayer& layer = f.st().source_registry.at("cam").drawn_shapes;
    ASSERT_EQ(layer.size(), 2u);
    EXPECT_EQ(layer.bytes(), serialised_size(layer));
    const size_t base = layer.bytes();
    layer.set_max_bytes(base + 20);
    drop_queued({viewer, other, src});

    source_draw(R"({"added":{"big":{"id":"big","t":"xxxxxxxxxxxxxxxxxxxx"}},"updated":{"a":{"id":"a","v":1}},"removed":{"b":{}}})");
    EXPECT_EQ(texts(src), std::vector<std::string>{R"({"diff":{"added":{"b":{"id":"b"}},"removed":{"big":{}},)"
                                                   R"("updated":{"a":{"id":"a"}}},"reason":"canvas_full","type":"draw"})"});
    EXPECT_TRUE(texts(viewer).empty());
    EXPECT_EQ(layer.bytes(), base);
    EXPECT_FALSE(layer.contains("s0:big"));

    // What fits is kept and relayed; viewers still draw on the host canvas.
    source_draw(R"({"added":{"c":{}}})");
    EXPECT_TRUE(layer.contains("s0:c"));
    EXPECT_EQ(texts(viewer).size(), 1u);
    draw(f, 1, R"({"added":{"host":{"id":"host"}}})");
    EXPECT_EQ(texts(other).size(), 2u);
    EXPECT_TRUE(f.st().canvas.contains("host"));
}
