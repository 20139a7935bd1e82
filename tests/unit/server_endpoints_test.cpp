/*
 * Checks the JSON text that describe_text builds from a State's source registry and the reply of
 * health_handler. Components come in each source's component_order, ids without a stored component
 * are skipped, absent fields become null, and a source's status follows whether it has an owner
 * outbox.
 */
#include <gtest/gtest.h>

#include "server/endpoints.hpp"

namespace rz {
namespace {

TEST(Describe, EmptyRegistry) {
    State st;
    EXPECT_EQ(describe_text(st), "{\"components\":[]}");
}

TEST(Describe, ListsComponentsInFirstRegistrationOrder) {
    State st;
    SourceEntry e;
    e.sid = "s1";
    e.component_order = {"s1:b", "s1:a", "s1:gone"};
    // Full component with every field set; its x and y pass through unchanged as 1.5 and 2.
    e.components["s1:a"] = Json::parse(R"({"component":"slider","name":"A","owner":"cam","x":1.5,"y":2})");
    // Component without its own fields: the output below shows null for each, and owner "cam", the
    // registry key.
    e.components["s1:b"] = Json::parse(R"({"type":"register"})");
    st.source_registry["cam"] = e;
    SourceEntry empty;
    empty.owner_outbox = new_outbox();
    // With no owner outbox this entry would also read offline.
    empty.component_order = {"s2:x"};  // no components: the source is skipped
    st.source_registry["other"] = empty;

    EXPECT_EQ(describe_text(st),
              "{\"components\":["
              "{\"component\":null,\"id\":\"s1:b\",\"name\":null,\"owner\":\"cam\",\"source\":\"cam\","
              "\"status\":\"offline\",\"x\":null,\"y\":null},"
              "{\"component\":\"slider\",\"id\":\"s1:a\",\"name\":\"A\",\"owner\":\"cam\",\"source\":\"cam\","
              "\"status\":\"offline\",\"x\":1.5,\"y\":2}]}");

    // Giving the source an outbox turns every one of its components from "offline" to "live".
    st.source_registry["cam"].owner_outbox = new_outbox();
    st.source_registry["cam"].components["s1:b"]["owner"] = nullptr;  // present but null stays null
    std::string text = describe_text(st);
    EXPECT_NE(text.find("\"owner\":null,\"source\":\"cam\",\"status\":\"live\""), std::string::npos) << text;
}

TEST(Health, CarriesRunId) {
    auto sp = make_shared_state();
    // The run id is copied into the body as it stands, next to the fixed version string.
    sp->st.run_id = "18f0a";
    HttpRequest req;
    HttpResponse r = health_handler(sp, req);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body_view(), "{\"rezozud\":\"0.1.0\",\"run_id\":\"18f0a\"}");
    EXPECT_EQ(r.headers[http::field::content_type], "application/json");
}

}  // namespace
}  // namespace rz
