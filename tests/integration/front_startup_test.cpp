/*
 * Starts a fresh daemon per test or case with chosen arguments and environment, then checks its
 * startup banner, exit code, stdout and stderr text, and health endpoint. The cases cover the
 * address the banner shows for each --host, failure on a port already taken, a ledger path given
 * through KORVEL_LEDGER, and a run id that changes on every start. IPv6 cases are skipped when the
 * loopback ::1 cannot be bound.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/daemon_process.hpp"

namespace rz::test {
namespace {

// Binds a stream socket to ::1 with the zero port left by value-initialisation; failure to create
// or bind means IPv6 loopback is unavailable.
bool ipv6_loopback_available() {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

TEST(FrontStartup, BannerThroughPipeByHost) {
    struct Case {
        std::vector<std::string> args;
        const char* shown;
    };
    const Case cases[] = {
        {{}, "127.0.0.1"},
        {{"--host", "localhost"}, "127.0.0.1"},
        {{"--host", "0.0.0.0"}, "127.0.0.1"},
        {{"--host", "::1"}, "[::1]"},
        {{"--host", "::"}, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        // Skips any case whose host contains a colon ("::1" and "::") when IPv6 loopback cannot be
        // bound.
        if (c.args.size() == 2 && c.args[1].find(':') != std::string::npos && !ipv6_loopback_available())
            continue;
        DaemonProcess d(c.args);
        // Read while the daemon still runs: the line was flushed into the pipe.
        EXPECT_EQ(d.banner(), "[korveld] canvas at http://" + std::string(c.shown) + ":" +
                                  std::to_string(d.port()))
            << c.shown;
        // wait_exit(0) returning false shows the daemon has not exited after printing the banner.
        EXPECT_FALSE(d.wait_exit(0)) << c.shown;
        if (std::string(c.shown) != "[::1]") {  // the client speaks IPv4 only
            EXPECT_EQ(d.http("GET", "/__health__").status, 200) << c.shown;
        }
    }
}

TEST(FrontStartup, PortInUseIsOneLineAndExitOne) {
    DaemonProcess first;
    ASSERT_FALSE(first.banner().empty());
    // A second daemon on the same port must exit with 1, print nothing to stdout and exactly one
    // line to stderr.
    DaemonProcess second({"--port", std::to_string(first.port())});
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_EQ(second.stdout_text(), "");
    EXPECT_EQ(second.stderr_text(), "[korveld] Address already in use (os error 98)\n");
    // The first one is unaffected.
    EXPECT_EQ(first.http("GET", "/__health__").status, 200);
}

TEST(FrontStartup, PortZeroIsShownAsZero) {
    DaemonProcess d({"--port", "0"});
    // With --port 0 the banner shows ":0" as given, not a port chosen at bind time.
    EXPECT_EQ(d.banner(), "[korveld] canvas at http://127.0.0.1:0");
    EXPECT_FALSE(d.wait_exit(0));
}

TEST(FrontStartup, LedgerInMissingDirectoryStillServes) {
    // The process id in the name keeps paths apart when test runs overlap.
    auto dir = std::filesystem::temp_directory_path() / ("rz-front-missing-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    DaemonProcess d({}, {{"KORVEL_LEDGER", (dir / "sub" / "ledger.db").string()}});
    EXPECT_EQ(d.banner(), "[korveld] canvas at http://127.0.0.1:" + std::to_string(d.port()));
    EXPECT_EQ(d.http("GET", "/__health__").status, 200);
    // The missing directory is not created, yet the daemon serves and writes nothing to stderr.
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_EQ(d.stderr_text(), "");
}

TEST(FrontStartup, LedgerFileIsCreatedBeforeListening) {
    auto path = std::filesystem::temp_directory_path() / ("rz-front-ledger-" + std::to_string(::getpid()) + ".db");
    std::filesystem::remove(path);
    DaemonProcess d({}, {{"KORVEL_LEDGER", path.string()}});
    // Once the banner is out the ledger file must already exist.
    ASSERT_FALSE(d.banner().empty());
    EXPECT_TRUE(std::filesystem::exists(path));
    std::filesystem::remove(path);
    // The companion -wal and -shm files are removed as well if they were made.
    std::filesystem::remove(path.string() + "-wal");
    std::filesystem::remove(path.string() + "-shm");
}

// Two starts each report a run id; it must hold steady within one run and differ between the two.
TEST(FrontStartup, RunIdIsFreshHexPerStart) {
    std::string ids[2];
    for (auto& id : ids) {
        DaemonProcess d;
        std::string body = d.http("GET", "/__health__").body;
        const std::string prefix = "{\"rezozud\":\"0.1.0\",\"run_id\":\"";
        ASSERT_EQ(body.substr(0, prefix.size()), prefix);
        ASSERT_EQ(body.substr(body.size() - 2), "\"}");
        // The id is the text between the fixed prefix and the closing two characters "\"}", so its
        // length is size minus prefix minus 2.
        id = body.substr(prefix.size(), body.size() - prefix.size() - 2);
        EXPECT_EQ(id.size(), 16u) << id;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        EXPECT_EQ(d.http("GET", "/__health__").body, body);  // same within one run
    }
    EXPECT_NE(ids[0], ids[1]);
}

}  // namespace
}  // namespace rz::test
