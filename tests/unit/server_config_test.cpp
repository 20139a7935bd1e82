/*
 * Tests how parse_config turns an argument list and an environment lookup into a ServerConfig,
 * with a map standing in for the environment so every case is self-contained. The cases show that
 * a rejected value leaves the earlier or default setting in place, and that an option always
 * consumes the next argument as its value, even one that looks like another option. The
 * environment supplies role passwords, the ledger path and the heartbeat timeout. process_env is
 * checked on its own against the real process environment.
 */
#include <gtest/gtest.h>

#include <map>

#include "server/config.hpp"

namespace rz {
namespace {

using Env = std::map<std::string, std::string>;

// A name missing from the map reads as unset, but an entry with an empty value is still returned;
// the ledger test relies on that difference.
ServerConfig parse(const std::vector<std::string>& args, const Env& env = {}) {
    return parse_config(args, [&env](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
}

// With nothing given, every optional setting is unset and only the banner is on.
TEST(ServerConfig, DefaultsWithNothingGiven) {
    ServerConfig c = parse({});
    EXPECT_EQ(c.port, 8080);
    EXPECT_EQ(c.host.to_string(), "127.0.0.1");
    EXPECT_FALSE(c.password);
    EXPECT_FALSE(c.merge_server);
    EXPECT_FALSE(c.self_url);
    EXPECT_FALSE(c.ledger_path);
    EXPECT_TRUE(c.role_passwords.empty());
    EXPECT_TRUE(c.print_banner);
    EXPECT_FALSE(c.cursors);
    EXPECT_FALSE(c.ui_hosting);
    EXPECT_FALSE(c.ui_inspector);
    EXPECT_FALSE(c.ui_graveyard);
}

struct PortCase {
    std::vector<std::string> args;
    uint16_t port;
};

// 8080 in a case means the value was rejected. Accepted values are plain decimal digits,
// optionally after a single plus, with leading zeros allowed, up to 65535. The "--port=9" form is
// not recognised. In "--password --port 9000", "--port" is eaten as the password.
TEST(ServerConfig, PortAcceptance) {
    const PortCase cases[] = {
        {{"--port=9"}, 8080},
        {{"--port", "+0080"}, 80},
        {{"--port", "0009"}, 9},
        {{"--port", "65535"}, 65535},
        {{"--port", "65536"}, 8080},
        {{"--port", "99999999999999999999"}, 8080},
        {{"--port", "-1"}, 8080},
        {{"--port", "80 "}, 8080},
        {{"--port", " 80"}, 8080},
        {{"--port", "8o"}, 8080},
        {{"--port", "++80"}, 8080},
        {{"--port", "+"}, 8080},
        {{"--port", ""}, 8080},
        {{"--port", "0"}, 0},
        {{"--port", "81", "--port", "x"}, 81},
        {{"--port", "81", "--port"}, 81},
        {{"--port", "81", "--port", "82"}, 82},
        {{"--password", "--port", "9000"}, 8080},
        {{"--unknown", "--port", "9001"}, 9001},
    };
    // Each argument is bracketed so that empty or space-padded arguments stay visible in failure
    // output.
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += "[" + a + "]";
        EXPECT_EQ(parse(c.args).port, c.port) << label;
    }
}

// Only unbracketed IPv4 dotted quads without leading zeros and bare IPv6 literals are accepted.
// Host names, ports and zone suffixes all leave the default, and so does "localhost".
TEST(ServerConfig, HostAcceptance) {
    const std::pair<const char*, const char*> cases[] = {
        {"localhost", "127.0.0.1"},
        {"LOCALHOST", "127.0.0.1"},  // ignored: default stays
        {"example.com", "127.0.0.1"},
        {"[::1]", "127.0.0.1"},
        {"1.2.3.4:80", "127.0.0.1"},
        {"01.2.3.4", "127.0.0.1"},
        {"1.2.3", "127.0.0.1"},
        {"1.2.3.256", "127.0.0.1"},
        {"1.2.3.4.", "127.0.0.1"},
        {"::1%lo", "127.0.0.1"},
        {"", "127.0.0.1"},
        {"::1", "::1"},
        {"0.0.0.0", "0.0.0.0"},
        {"::", "::"},
        {"10.20.30.40", "10.20.30.40"},
        {"255.255.255.255", "255.255.255.255"},
        {"fe80::1:2", "fe80::1:2"},
        {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(parse({"--host", value}).host.to_string(), expected) << value;
    // A later invalid host does not undo an earlier accepted one.
    EXPECT_EQ(parse({"--host", "::1", "--host", "bad"}).host.to_string(), "::1");
}

// Only exactly "true" or "1" turns a flag on, and any other value turns it off. A trailing flag
// with no value resets it to unset.
TEST(ServerConfig, FlagValues) {
    const std::pair<std::vector<std::string>, std::optional<bool>> cases[] = {
        {{"--cursors", "true"}, true},
        {{"--cursors", "1"}, true},
        {{"--cursors", "TRUE"}, false},
        {{"--cursors", "yes"}, false},
        {{"--cursors", ""}, false},
        {{"--cursors", "0"}, false},
        {{"--cursors", "true", "--cursors"}, std::nullopt},
        {{"--cursors", "--ui-hosting"}, false},
    };
    for (const auto& [args, expected] : cases) EXPECT_EQ(parse(args).cursors, expected) << args.back();
    // The value is consumed: "--ui-hosting" above was the value, not an option.
    EXPECT_FALSE(parse({"--cursors", "--ui-hosting", "1"}).ui_hosting);

    ServerConfig all = parse({"--ui-hosting", "1", "--ui-inspector", "true", "--ui-graveyard", "no"});
    EXPECT_EQ(all.ui_hosting, true);
    EXPECT_EQ(all.ui_inspector, true);
    EXPECT_EQ(all.ui_graveyard, false);
}

// An empty value, or a trailing option with no value, clears a text option that was set earlier.
// Any other value is kept verbatim.
TEST(ServerConfig, TextOptions) {
    EXPECT_EQ(parse({"--password", "--port", "9000"}).password, "--port");
    EXPECT_FALSE(parse({"--password", ""}).password);
    EXPECT_FALSE(parse({"--password", "pw", "--password", ""}).password);
    EXPECT_FALSE(parse({"--password", "pw", "--password"}).password);
    EXPECT_EQ(parse({"--password", "a b"}).password, "a b");
    EXPECT_EQ(parse({"--self-url", "http://x"}).self_url, "http://x");
    EXPECT_FALSE(parse({"--self-url", ""}).self_url);
    EXPECT_EQ(parse({"--merge-server", "peer:1"}).merge_server, "peer:1");
    EXPECT_FALSE(parse({"--merge-server"}).merge_server);
    EXPECT_FALSE(parse({"--Password", "x"}).password);  // case matters
}

// An argument that is not valid UTF-8 is dropped without shifting how the arguments after it pair
// up.
TEST(ServerConfig, NonUtf8ArgumentIsSkipped) {
    ServerConfig c = parse({"\xff\xfe", "--port", "81", "--password", "ok"});
    EXPECT_EQ(c.port, 81);
    EXPECT_EQ(c.password, "ok");
}

// The value is split on commas and then at the first "=". Pieces without "=" and empty pieces are
// skipped, and duplicate roles are kept in order. The role name is trimmed of whitespace, Unicode
// spaces included, but the password is not.
TEST(ServerConfig, RolePasswords) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    const std::pair<const char*, Pairs> cases[] = {
        {"admin=a1,viewer=v1", {{"admin", "a1"}, {"viewer", "v1"}}},
        {"nopiece,ok=1", {{"ok", "1"}}},
        {" \t admin \xc2\xa0= pw ", {{"admin", " pw "}}},
        {"\xe3\x80\x80role\xe2\x80\xa8=x", {{"role", "x"}}},
        {"=pw", {{"", "pw"}}},
        {"role=", {{"role", ""}}},
        {"a=1,", {{"a", "1"}}},
        {",a=1,,", {{"a", "1"}}},
        {"a=1,a=2", {{"a", "1"}, {"a", "2"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"", {}},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(parse({}, {{"KORVEL_ROLE_PASSWORDS", value}}).role_passwords, expected) << value;
}

// An empty but set variable gives an empty path, not an unset one.
TEST(ServerConfig, LedgerPathTakenAsIs) {
    EXPECT_EQ(parse({}, {{"KORVEL_LEDGER", ""}}).ledger_path, "");
    EXPECT_EQ(parse({}, {{"KORVEL_LEDGER", " /tmp/x.db "}}).ledger_path, " /tmp/x.db ");
    EXPECT_FALSE(parse({}).ledger_path);
}

// The value is read as fractional seconds, so "0.5" gives 500ms. Unparseable text falls back to
// the 30s default.
TEST(ServerConfig, HeartbeatTimeoutFromTheEnvironment) {
    using namespace std::chrono_literals;
    EXPECT_EQ(parse({}).heartbeat_timeout, 30s);
    EXPECT_EQ(parse({}, {{"KORVEL_HEARTBEAT_TIMEOUT", "0.5"}}).heartbeat_timeout, 500ms);
    EXPECT_EQ(parse({}, {{"KORVEL_HEARTBEAT_TIMEOUT", "soon"}}).heartbeat_timeout, 30s);
}

// This test uses the real environment, and the variables are removed afterwards so later tests do
// not see them. A value that is not valid UTF-8 reads the same as a missing variable.
TEST(ServerConfig, ProcessEnvTreatsInvalidUtf8AsUnset) {
    ::setenv("RZ_TEST_ENV_BAD", "\xff", 1);
    ::setenv("RZ_TEST_ENV_GOOD", "caf\xc3\xa9", 1);
    EXPECT_FALSE(process_env("RZ_TEST_ENV_BAD"));
    EXPECT_EQ(process_env("RZ_TEST_ENV_GOOD"), "caf\xc3\xa9");
    EXPECT_FALSE(process_env("RZ_TEST_ENV_SURELY_UNSET"));
    ::unsetenv("RZ_TEST_ENV_BAD");
    ::unsetenv("RZ_TEST_ENV_GOOD");
}

}  // namespace
}  // namespace rz
